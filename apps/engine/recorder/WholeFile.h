#pragma once

// Whole-file reads and writes of the self test and the tests. Caller's thread; not for the writer.

#include <QByteArray>
#include <QString>

namespace parv::engine {

// The file's bytes; empty when it cannot be opened.
QByteArray readWholeFile(const QString &path);
// Opens for writing (truncating); true only if every byte was written and flushed.
bool writeWholeFile(const QString &path, const QByteArray &bytes);

} // namespace parv::engine
