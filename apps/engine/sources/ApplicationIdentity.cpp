/*
 * Turns an application path into a normalized identity string and decides whether a string is
 * acceptable as one. windowsApplicationPath selects the rules: Windows paths get forward slashes
 * and folded case, others are only cleaned and keep their case. Validation reuses the same
 * normalization before it looks for a drive letter.
 */
#include "sources/ApplicationIdentity.h"

#include <QStringList>

namespace parv::platform {

namespace {

bool isLetter(QChar c)
{
    return c.unicode() < 128 ? ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')))
                             : c.isLetter();
}

// QDir::cleanPath as it behaves without UNC paths: slash runs collapse (a leading pair too), "." goes,
// ".." resolves, a trailing slash is dropped.
QString cleanPath(const QString &path)
{
    if (path.isEmpty())
        return path;
    const bool absolute = path.startsWith(QLatin1Char('/'));
    QStringList parts;
    for (const QString &part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            // For example, /a/../../b gives /b, since nothing lies above the root, while a/../../b
            // keeps the step up and gives ../b.
            if (!parts.isEmpty() && parts.last() != QLatin1String(".."))
                parts.removeLast();
            else if (!absolute)
                parts << part;
            continue;
        }
        parts << part;
    }
    const QString joined = parts.join(QLatin1Char('/'));
    if (absolute)
        return QLatin1Char('/') + joined;
    return joined.isEmpty() ? QStringLiteral(".") : joined;
}

} // namespace

bool windowsApplicationPath(const QString &path)
{
    if (path.startsWith(QLatin1String("//")) || path.startsWith(QLatin1String("\\\\")))
        return true;
    return path.size() >= 4 && isLetter(path.at(0)) && path.at(1) == QLatin1Char(':')
        && (path.at(2) == QLatin1Char('/') || path.at(2) == QLatin1Char('\\'));
}

QString normalizedApplicationIdentity(QString path)
{
    if (windowsApplicationPath(path)) {
        // Must come before cleanPath, which splits only at forward slashes.
        path.replace(QLatin1Char('\\'), QLatin1Char('/'));
        return cleanPath(path).toCaseFolded();
    }
    return cleanPath(path);
}

bool validApplicationIdentity(const QString &identity)
{
    if (identity.isEmpty() || identity.size() > 32768 || identity.contains(QChar(0)))
        return false;
    if (identity.startsWith(QLatin1Char('/')) && !identity.startsWith(QLatin1String("//")))
        return true;
    // Paths starting with two slashes get here and lose one in cleaning, so they fail the drive
    // test. C:/x/.. shrinks to c: and is too short.
    const QString normalized = normalizedApplicationIdentity(identity);
    return normalized.size() >= 4 && isLetter(normalized.at(0)) && normalized.at(1) == QLatin1Char(':')
        && normalized.at(2) == QLatin1Char('/');
}

} // namespace parv::platform
