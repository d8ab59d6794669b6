#pragma once

// What the plug-in run-safety journal keeps on disk: run records, bounded evidence, lock files and
// the AppleDouble companions some volumes add beside every file. Free functions without state;
// the journal calls them under its registry lock and the run folder's owner lock.

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <memory>

class QLockFile;

namespace parv::engine::journal {

inline constexpr qint64 MaxRecordBytes = 65536;

QString normalized(const QString &path);
QByteArray digest(const QByteArray &bytes);
bool startupNonce(const QString &text);
// At most 65536 bytes of a regular file (no link, no FIFO), read to at most 65537; else empty.
QByteArray read(const QString &path);
// Compact JSON of at most 65536 bytes, replaced whole and durably.
bool write(const QString &path, const QJsonObject &object);
bool valid(const QJsonObject &record, const QJsonObject &identity);
QJsonObject boundedEvidence(const QJsonObject &evidence);
bool hardCause(const QString &cause);
QString metadataPath(const QString &path);
bool appleDouble(const QString &path);
bool pairedMetadata(const QString &path, const QJsonObject &identity, const QString &runFingerprint);
bool removeRecord(const QString &recordPath, const QJsonObject &identity, const QString &runFingerprint);
void releaseOwnership(std::unique_ptr<QLockFile> &runLock, const QString &recordPath);

} // namespace parv::engine::journal
