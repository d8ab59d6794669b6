#pragma once

#include <QString>

namespace parv {

// 1 to 20 ASCII digits whose value fits in 64 bits: how an unsigned 64-bit counter travels in JSON.
inline bool unsignedDecimalText(const QString &text)
{
    if (text.isEmpty() || text.size() > 20)
        return false;
    for (const QChar c : text)
        if (c < u'0' || c > u'9')
            return false;
    bool ok = false;
    text.toULongLong(&ok);
    return ok;
}

} // namespace parv
