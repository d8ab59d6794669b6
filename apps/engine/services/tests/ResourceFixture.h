/*
 * Helpers for resource tests: they build a manifest entry from its content, put files on disk and
 * read back what the service reports.
 */
#pragma once

#include "services/ResourceService.h"
#include "services/tests/HttpsTestServer.h"
#include "services/tests/TestPrinters.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

namespace parv::testing {

inline TrustedResource trusted(const QString &id, const QByteArray &content, const QStringList &mirrors = {})
{
    // Digest and size come from the same bytes, so the entry always matches its content.
    return {id, "1.0", "model", mirrors, QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex(),
        content.size(), "CC0-1.0"};
}

inline bool writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    // The marker keeps a file that cannot be opened distinct from an empty one.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<absent>");
}

inline QJsonObject entryOf(const ResourceService &service, const QString &id)
{
    for (const QJsonValue &entry : service.snapshot().value("resources").toArray())
        if (entry["id"] == id)
            return entry.toObject();
    // An unknown id gives an empty object, so comparing its fields with expected values fails.
    return {};
}

// Waits for the service to go idle (scan or operation ended).
inline bool idle(const ResourceService &service, int ms = 20000)
{
    return waitUntil([&] { return !service.busy(); }, ms);
}

} // namespace parv::testing
