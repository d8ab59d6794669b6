#pragma once

// Whether a JSON value's compact text stays within a byte limit, without writing the text when a cheap
// upper bound already says so. Pure functions.

#include <QJsonValue>

namespace parv::engine {

// At least the byte size of the value's compact JSON text: every string unit that is not plain ASCII
// counts as its longest escape, and every number as the longest number the writer makes.
qsizetype compactJsonBound(const QJsonValue &value);
// The same bound of one string, quotes included.
qsizetype compactJsonStringBound(const QString &text);

// The compact JSON text of the object is at most limit bytes. Exact: the text is written only when the
// bound exceeds the limit.
bool compactJsonWithin(const QJsonObject &object, qsizetype limit);

} // namespace parv::engine
