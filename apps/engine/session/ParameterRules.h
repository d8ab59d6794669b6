#pragma once

#include <QJsonValue>
#include <QString>

#include <cmath>
#include <cstdint>

// The value rules shared by the strict decoders of effect parameters: a number is a JSON number
// (never a boolean or a string), finite and inside an inclusive range; integers equal their floor;
// booleans are JSON booleans. Pure functions, callable from any thread.
namespace parv::engine::rules {

inline bool number(QJsonValue const &value, double low, double high, double &out)
{
    if (!value.isDouble())
        return false;
    double const v = value.toDouble();
    if (!std::isfinite(v) || v < low || v > high)
        return false;
    out = v;
    return true;
}

// Checked in double precision, stored rounded to single precision.
inline bool number(QJsonValue const &value, double low, double high, float &out)
{
    double v = 0;
    if (!number(value, low, high, v))
        return false;
    out = static_cast<float>(v);
    return true;
}

template <typename Int>
inline bool integer(QJsonValue const &value, double low, double high, Int &out)
{
    double v = 0;
    if (!number(value, low, high, v) || std::floor(v) != v)
        return false;
    out = static_cast<Int>(v);
    return true;
}

inline bool boolean(QJsonValue const &value, bool &out)
{
    if (!value.isBool())
        return false;
    out = value.toBool();
    return true;
}

// A string of at most maxLength UTF-16 units without U+0000; unless mayBeEmpty, not blank.
inline bool text(QJsonValue const &value, qsizetype maxLength, bool mayBeEmpty, QString *out = nullptr)
{
    if (!value.isString())
        return false;
    QString const s = value.toString();
    if (s.size() > maxLength || s.contains(QChar(u'\0')))
        return false;
    if (!mayBeEmpty && s.trimmed().isEmpty())
        return false;
    if (out)
        *out = s;
    return true;
}

} // namespace parv::engine::rules
