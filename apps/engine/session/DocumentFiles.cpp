/*
 * Moves the session document between memory and disk. loadFile reads the bytes and runs them
 * through loadBytes on a separate SessionModel, which migrates and then loads them. The document
 * of this model is replaced only as the last step, so a failed load leaves it as it was.
 */
#include "session/SessionModel.h"

#include "session/DocumentSchema.h"
#include "session/ImportedDocuments.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSaveFile>

namespace parv::engine {

namespace {

// Replaces the file all at once: the bytes go to a temporary beside it, renamed on commit, so a
// failure leaves the previous content (or no file).
bool writeAtomic(const QString &path, const QByteArray &bytes, QString &error)
{
    QSaveFile file(path);
    // A short write counts as a failure, and commit is reached only when every byte was accepted.
    const bool ok = file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
    if (!ok) {
        error = QStringLiteral("配置原子写入失败：") + file.errorString();
        file.cancelWriting();
        return false;
    }
    return true;
}

} // namespace

bool SessionModel::loadBytes(const QByteArray &bytes, QString &error)
{
    error.clear();
    if (bytes.size() > schema::kMaxDocumentBytes) {
        error = QStringLiteral("配置超过 1 MiB 上限");
        return false;
    }
    QJsonParseError parse;
    const QJsonDocument json = QJsonDocument::fromJson(bytes, &parse);
    if (parse.error != QJsonParseError::NoError || !json.isObject()) {
        error = QStringLiteral("配置 JSON 无效：") + parse.errorString();
        return false;
    }
    QJsonObject document = json.object();
    if (!migrateRemovedVoiceModes(document, error))
        return false;
    return load(document, error);
}

bool SessionModel::saveFile(const QString &path, QString &error) const
{
    error.clear();
    return writeAtomic(path, QJsonDocument(document_).toJson(QJsonDocument::Compact), error);
}

bool SessionModel::loadFile(const QString &path, QString &error)
{
    error.clear();
    QFile file(path);
    // The size is tested before readAll, so an oversized file is never pulled into memory.
    if (!file.open(QIODevice::ReadOnly) || file.size() > schema::kMaxDocumentBytes) {
        error = QStringLiteral("无法读取配置或配置过大：") + file.errorString();
        return false;
    }
    const QByteArray bytes = file.readAll();
    file.close();
    SessionModel fresh;
    if (!fresh.loadBytes(bytes, error))
        return false;
    // The schema number is taken from the raw bytes, because the document in fresh has already
    // been through migration and loading.
    if (QJsonDocument::fromJson(bytes).object().value(QLatin1String("schema")) != QJsonValue(4)) {
        document_ = fresh.document_;
        return true;
    }
    // A schema-4 file is rewritten as schema 5 only once an identical backup of its bytes exists.
    const QString backup = path + QStringLiteral(".v4.bak");
    if (QFile::exists(backup)) {
        QFile existing(backup);
        // An identical backup is accepted, so a load that wrote the backup but then failed to
        // rewrite the file can simply be repeated.
        if (!existing.open(QIODevice::ReadOnly) || existing.readAll() != bytes) {
            error = QStringLiteral("迁移备份已存在且内容不同，原配置保持不变");
            return false;
        }
    } else if (!writeAtomic(backup, bytes, error)) {
        return false;
    }
    if (!fresh.saveFile(path, error))
        return false;
    document_ = fresh.document_;
    return true;
}

} // namespace parv::engine
