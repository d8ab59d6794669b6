/*
 * Appends JSON text without white space to a QByteArray owned by the caller. The public append
 * functions lay an Out over the array; values and objects are first turned into Qt's CBOR
 * containers, which appendValue(), appendMap() and appendArray() walk recursively down to strings
 * and numbers. While an Out exists the array is longer than its text, and the destructor cuts it,
 * so the array must not be read or changed by others before then. Number formatting is templated
 * to write either to an Out or to a fixed buffer.
 */
#include "session/CompactJsonText.h"

#include <QCborArray>
#include <QCborMap>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace parv::engine {

namespace {

// The text grows in place: the array is kept larger than what is written and cut to size at the end.
class Out
{
public:
    // Starting at the present size keeps what the array already holds; new text goes after it.
    explicit Out(QByteArray &text) : text_(text), used_(text.size()) {}
    ~Out() { text_.resize(used_); }
    Out(const Out &) = delete;
    Out &operator=(const Out &) = delete;

    // Returns n bytes for the caller to fill. The pointer is good only until the next call that
    // takes room, since growing may move the array. Doubling keeps the number of moves low: a full
    // array of 256 bytes asked for one more grows to 768.
    char *room(qsizetype n)
    {
        if (used_ + n > text_.size())
            text_.resize(std::max(used_ + n, 2 * text_.size() + 256));
        char *at = text_.data() + used_;
        used_ += n;
        return at;
    }
    Out &put(char c)
    {
        *room(1) = c;
        return *this;
    }
    Out &put(const char *s, qsizetype n)
    {
        std::memcpy(room(n), s, std::size_t(n));
        return *this;
    }
    Out &fill(qsizetype n, char c)
    {
        std::memset(room(n), c, std::size_t(n));
        return *this;
    }
    // Gives back the end of a room taken and not written.
    void unput(qsizetype n) { used_ -= n; }

private:
    QByteArray &text_;
    qsizetype used_;
};

// Read through the containers' CBOR view, which shares their storage and tells whole numbers (written as
// integers) from doubles, as the writer does.
template <typename Value>
void appendValue(Out &text, const Value &value);

template <typename Output>
void appendInteger(Output &text, qint64 value)
{
    // The longest value, -9223372036854775808, takes 20 characters. to_chars adds no terminator,
    // so the length comes from the returned pointer.
    char digits[24];
    const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, value);
    text.put(digits, written.ptr - digits);
}

// The writer's "g" form of the shortest round-trip digits: the exponent form only where it is strictly
// shorter, a two-digit exponent at least, and no sign on zero.
template <typename Output>
void formatDouble(Output &text, double value)
{
    // JSON has no text for infinities or NaN.
    if (!std::isfinite(value)) {
        text.put("null", 4);
        return;
    }
    // Negative zero compares equal to 0 and ends here too.
    if (value == 0) {
        text.put('0');
        return;
    }
    char scientific[40];
    // Without a precision, to_chars gives the fewest digits that read back as the same double:
    // 1234.5 becomes 1.2345e+03. The digits and the exponent are then taken apart and laid out
    // anew.
    const char *const end = std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific).ptr;
    const char *p = scientific;
    if (*p == '-') {
        text.put('-');
        ++p;
    }
    char digits[24];
    int count = 0;
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.')
            digits[count++] = *p;
    const bool negativeExponent = p + 1 < end && p[1] == '-';
    int magnitude = 0;
    // Skips the 'e' and the sign, which to_chars writes for positive exponents as well.
    for (p += 2; p < end; ++p)
        magnitude = magnitude * 10 + (*p - '0');
    const int exponent = negativeExponent ? -magnitude : magnitude;
    const int point = exponent + 1; // digits before the decimal point
    // Lengths without the minus sign, which both forms share. 1234.5 has 5 digits and point 4: 10
    // against 6, so fixed. 0.001 has point -2: 5 against 5, and the tie stays fixed. 0.00001 has
    // point -4: 5 against 7, so it becomes 1e-05.
    const int exponentLength = count + (count > 1 ? 1 : 0) + 2 + (magnitude >= 100 ? 3 : 2);
    const int fixedLength = point <= 0 ? 2 - point + count : point >= count ? point : count + 1;
    if (exponentLength < fixedLength) {
        text.put(digits[0]);
        if (count > 1)
            text.put('.').put(digits + 1, count - 1);
        text.put('e').put(negativeExponent ? '-' : '+');
        if (magnitude < 10)
            text.put('0');
        appendInteger(text, magnitude);
    } else if (point <= 0) {
        // For 0.001 this is "0.", two zeros, then the digit 1.
        text.put("0.", 2).fill(-point, '0').put(digits, count);
    } else if (point >= count) {
        // The digits end before the decimal point, so zeros fill the gap: 12 with point 5 gives
        // 12000.
        text.put(digits, count).fill(point - count, '0');
    } else {
        text.put(digits, point).put('.').put(digits + point, count - point);
    }
}

// A number's text in a fixed buffer.
struct Chars
{
    // Neither owned nor checked for its end: the caller has to provide room for the longest
    // number, as appendDouble() does with kNumberRoom.
    char *at;
    std::size_t used = 0;

    Chars &put(char c)
    {
        at[used++] = c;
        return *this;
    }
    Chars &put(const char *s, qsizetype n)
    {
        std::memcpy(at + used, s, std::size_t(n));
        used += std::size_t(n);
        return *this;
    }
    Chars &fill(qsizetype n, char c)
    {
        std::memset(at + used, c, std::size_t(n));
        used += std::size_t(n);
        return *this;
    }
};

void appendDouble(Out &text, double value)
{
    // Takes room for the longest number once and gives the rest back, so the array is not checked
    // for growth at each character.
    Chars chars{text.room(kNumberRoom)};
    formatDouble(chars, value);
    text.unput(kNumberRoom - qsizetype(chars.used));
}

// Expects 0 to 15 and gives lower-case letters.
char hexDigit(unsigned value)
{
    return char(value < 10 ? '0' + value : 'a' + value - 10);
}

void appendEscape(Out &text, char16_t unit)
{
    const char escape[] = {'\\', 'u', hexDigit(unit >> 12), hexDigit((unit >> 8) & 0xf), hexDigit((unit >> 4) & 0xf),
                           hexDigit(unit & 0xf)};
    text.put(escape, sizeof escape);
}

// Quotes, backslashes and control characters escaped; everything else as UTF-8, a lone surrogate as its
// \u escape.
void appendString(Out &text, const QString &string)
{
    text.put('"');
    const char16_t *units = reinterpret_cast<const char16_t *>(string.utf16());
    const qsizetype size = string.size();
    qsizetype plain = 0; // start of the run of plain ASCII not yet copied
    // Copies the waiting run up to, but not including, at. Units in the run are below 0x80, so
    // narrowing them to char loses nothing.
    const auto flush = [&](qsizetype at) {
        char *to = text.room(at - plain);
        for (; plain < at; ++plain)
            *to++ = char(units[plain]);
    };
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t u = units[i];
        if (u >= 0x20 && u < 0x80 && u != u'"' && u != u'\\')
            continue;
        flush(i);
        // The unit at i is written below in another form, so the next plain run starts after it.
        plain = i + 1;
        const char *shortEscape = u == u'"' ? "\\\"" : u == u'\\' ? "\\\\" : u == u'\b' ? "\\b" : u == u'\f' ? "\\f"
                                  : u == u'\n' ? "\\n" : u == u'\r' ? "\\r" : u == u'\t' ? "\\t" : nullptr;
        if (shortEscape) {
            text.put(shortEscape, 2);
        } else if (u < 0x80) {
            appendEscape(text, u);
        } else if (u < 0x800) {
            // Two bytes: é (0xe9) gives 0xc3 0xa9.
            text.put(char(0xc0 | (u >> 6))).put(char(0x80 | (u & 0x3f)));
        } else if (u >= 0xd800 && u < 0xdc00 && i + 1 < size && units[i + 1] >= 0xdc00 && units[i + 1] < 0xe000) {
            // Joins a surrogate pair: 0xd83d 0xde00 gives 0x10000 + 0xf400 + 0x200 = 0x1f600,
            // written as four bytes.
            const char32_t c = 0x10000 + ((char32_t(u) - 0xd800) << 10) + (char32_t(units[i + 1]) - 0xdc00);
            text.put(char(0xf0 | (c >> 18)))
                .put(char(0x80 | ((c >> 12) & 0x3f)))
                .put(char(0x80 | ((c >> 6) & 0x3f)))
                .put(char(0x80 | (c & 0x3f)));
            // Steps over the low half as well; otherwise the next round would take it for a lone
            // surrogate and escape it.
            plain = ++i + 1;
        } else if (u >= 0xd800 && u < 0xe000) {
            appendEscape(text, u);
        } else {
            text.put(char(0xe0 | (u >> 12))).put(char(0x80 | ((u >> 6) & 0x3f))).put(char(0x80 | (u & 0x3f)));
        }
    }
    // Copies the tail after the last special unit; for a wholly plain string this is the entire
    // text in one go.
    flush(size);
    text.put('"');
}

void appendMap(Out &text, const QCborMap &map)
{
    text.put('{');
    bool first = true;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        if (!first)
            text.put(',');
        first = false;
        appendString(text, it.key().toString());
        text.put(':');
        appendValue(text, it.value());
    }
    text.put('}');
}

void appendArray(Out &text, const QCborArray &array)
{
    text.put('[');
    bool first = true;
    for (const QCborValueConstRef &value : array) {
        if (!first)
            text.put(',');
        first = false;
        appendValue(text, value);
    }
    text.put(']');
}

// A template because iterating a map or an array yields reference types, while
// appendCompactJsonValue() passes a QCborValue.
template <typename Value>
void appendValue(Out &text, const Value &value)
{
    switch (value.type()) {
    case QCborValue::True:
        text.put("true", 4);
        break;
    case QCborValue::False:
        text.put("false", 5);
        break;
    case QCborValue::Integer:
        appendInteger(text, value.toInteger());
        break;
    case QCborValue::Double:
        appendDouble(text, value.toDouble());
        break;
    case QCborValue::String:
        appendString(text, value.toString());
        break;
    case QCborValue::Array:
        appendArray(text, value.toArray());
        break;
    case QCborValue::Map:
        appendMap(text, value.toMap());
        break;
    // Null, undefined and types not listed above are written as null.
    default:
        text.put("null", 4);
    }
}

} // namespace

// Returns the end of the text and adds no terminator. The buffer must have room for the longest
// number.
char *writeCompactJsonNumber(char *at, double value)
{
    Chars chars{at};
    // A stored double becomes an integer where that loses nothing: whole and within the double's integers.
    if (std::isfinite(value) && std::abs(value) <= 9007199254740992.0 && std::trunc(value) == value)
        appendInteger(chars, qint64(value));
    else
        formatDouble(chars, value);
    return at + chars.used;
}

void appendCompactJsonNumber(QByteArray &text, double value)
{
    Out out(text);
    // The pointer has to be used before any further call on out that could move the array.
    char *at = out.room(kNumberRoom);
    out.unput(kNumberRoom - (writeCompactJsonNumber(at, value) - at));
}

void appendCompactJsonValue(QByteArray &text, const QJsonValue &value)
{
    Out out(text);
    appendValue(out, QCborValue::fromJsonValue(value));
}

void appendCompactJsonInteger(QByteArray &text, qint64 value)
{
    Out out(text);
    appendInteger(out, value);
}

void appendCompactJsonString(QByteArray &text, const QString &string)
{
    Out out(text);
    appendString(out, string);
}

void appendCompactJson(QByteArray &text, const QJsonObject &object)
{
    Out out(text);
    appendMap(out, QCborMap::fromJsonObject(object));
}

// Writes "name":value without braces or commas, which are left to the caller. An undefined value
// is not stored in a QJsonObject, so the map is then empty and nothing is written.
void appendCompactJsonMember(QByteArray &text, const QString &name, const QJsonValue &value)
{
    // Held in an object, the value is stored as the writer sees it (a whole number as an integer).
    const QCborMap member = QCborMap::fromJsonObject(QJsonObject{{name, value}});
    Out out(text);
    for (auto it = member.constBegin(); it != member.constEnd(); ++it) {
        appendString(out, it.key().toString());
        out.put(':');
        appendValue(out, it.value());
    }
}

} // namespace parv::engine
