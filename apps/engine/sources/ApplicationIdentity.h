#pragma once

// Application identities: the full path of a program's executable, compared only in normalised form.

#include <QString>

namespace parv::platform {

// A drive-letter path ("C:/...", "c:\...") or a double-slash path.
bool windowsApplicationPath(const QString &path);
// Backslashes to slashes, cleaned and case-folded for drive paths; only cleaned otherwise.
QString normalizedApplicationIdentity(QString path);
// An absolute path with one leading slash, or a drive path with a slash after the colon.
bool validApplicationIdentity(const QString &identity);

} // namespace parv::platform
