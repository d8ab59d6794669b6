#pragma once

// The private copy a decoder reads instead of the user's file: "<prefix>XXXXXX.<suffix>" in the system's
// temporary folder, created 0600 and written through the open file (a file copy would carry the source's
// permissions into a shared folder); an MP3 or MP2 loses its cover pictures. Main thread.

#include <QString>
#include <QTemporaryFile>

#include <memory>

namespace parv::engine {

// The copy (deleted with the returned object) and, in source, the file to decode: the copy when it was
// written whole, else the original.
std::unique_ptr<QTemporaryFile> makeDecodingCopy(const QString &path, const QString &prefix, QString &source);

} // namespace parv::engine
