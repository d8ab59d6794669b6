/*
 * Checks, stores and removes the JSON records that describe plug-in runs, together with the "._"
 * companion files beside them. Bytes come in through a size-bounded read and are parsed into an
 * object that is empty on malformed input; the record then counts if valid accepts it for the
 * expected identity. Evidence is rebuilt key by key, which drops unknown keys, and one bad value
 * empties the whole result. A companion is deleted after its contents, and for a record also its
 * link to that record, have been verified.
 */
#include "plugins/RunRecordFiles.h"

#include "plugins/DurableFile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLockFile>

#include <cmath>

namespace parv::engine::journal {

namespace {

// Spelling and case must match exactly. A status missing from this list makes boundedEvidence
// reject the evidence that carries it.
constexpr const char *kStatuses[] = {"starting",         "ready",     "paused",      "late",
                                     "crashed",          "protocol-error", "processing-error", "restart-required",
                                     "cancelled",        "unsupported", "history-invalidated", "transport-held",
                                     "deadline-overload", "control-unresponsive", "teardown-fault"};
// A subset of kStatuses; a name added here has to be there too, or evidence with that cause is
// rejected.
constexpr const char *kHardCauses[] = {"deadline-overload", "crashed", "protocol-error", "processing-error",
                                       "teardown-fault"};

bool lowerHex(const QString &text, int length)
{
    if (text.size() != length)
        return false;
    for (QChar c : text) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

bool status(const QJsonValue &value)
{
    for (const char *name : kStatuses) {
        if (value == QJsonValue(QLatin1String(name)))
            return true;
    }
    return false;
}

bool number(const QJsonValue &value)
{
    if (!value.isDouble())
        return false;
    const double x = value.toDouble();
    // Accepts whole numbers in the unsigned 32-bit range: 0 and 4294967295 pass, while -1, 3.5 and
    // 4294967296 fail.
    return std::isfinite(x) && x >= 0 && std::floor(x) == x && x <= 4294967295.0;
}

// 64-bit counts travel as decimal text, because a JSON number held as a double is exact only up to
// 2^53. The largest, 18446744073709551615, has 20 digits.
bool counter(const QJsonValue &value)
{
    if (!value.isString())
        return false;
    const QString text = value.toString();
    bool ok = false;
    const qulonglong parsed = text.toULongLong(&ok, 10);
    // Converting back and comparing leaves one spelling per value: "7" passes, but "007" and "+7"
    // parse to 7 and are refused.
    return text.size() >= 1 && text.size() <= 20 && ok && QString::number(parsed) == text;
}

// The caller must make sure that at + 3 lies inside the array. The uchar casts keep a byte such as
// 0x80 from being sign-extended into the higher bits.
quint32 be32(const QByteArray &b, int at)
{
    return quint32(uchar(b[at])) << 24 | quint32(uchar(b[at + 1])) << 16 | quint32(uchar(b[at + 2])) << 8
        | uchar(b[at + 3]);
}

QJsonObject parse(const QByteArray &bytes)
{
    return QJsonDocument::fromJson(bytes).object();
}

} // namespace

QString normalized(const QString &path)
{
    const QFileInfo info(path);
    // Links are resolved for a path that exists; otherwise the absolute path is merely tidied. The
    // same path can thus give another result once it has been created.
    const QString canonical = info.exists() ? info.canonicalFilePath() : QString();
    return QDir::cleanPath(canonical.isEmpty() ? info.absoluteFilePath() : canonical);
}

QByteArray digest(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

bool startupNonce(const QString &text)
{
    return lowerHex(text, 32);
}

QByteArray read(const QString &path)
{
    QByteArray bytes;
    return plugins::readBounded(path, MaxRecordBytes, bytes) ? bytes : QByteArray();
}

bool write(const QString &path, const QJsonObject &object)
{
    const QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Compact);
    // The size is tested first, so an oversized object leaves the record on disk untouched.
    return text.size() <= MaxRecordBytes && plugins::replaceDurably(path, text);
}

bool valid(const QJsonObject &record, const QJsonObject &identity)
{
    // The key may be absent, but if present it must be 1, so a record claiming a second automatic
    // attempt is invalid.
    if (record.contains("automaticRecoveryAttempts") && record.value("automaticRecoveryAttempts") != QJsonValue(1))
        return false;
    if (record.contains("startupRecoveryToken") && !startupNonce(record.value("startupRecoveryToken").toString()))
        return false;
    const QString token = record.value("token").toString();
    const QJsonValue phase = record.value("phase");
    return record.value("version") == QJsonValue(1) && record.value("identity").isObject()
        && record.value("identity").toObject() == identity && record.value("priorFailure").isBool()
        && (phase == QJsonValue("active") || phase == QJsonValue("failed")) && lowerHex(token, 32)
        && record.value("fingerprint").isString() && lowerHex(record.value("fingerprint").toString(), 64);
}

QJsonObject boundedEvidence(const QJsonObject &e)
{
    QJsonObject out{{"version", 1}};
    if (e.value("version") != QJsonValue(1) || !status(e.value("cause")) || !status(e.value("observedStatus")))
        return {};
    out.insert("cause", e.value("cause"));
    out.insert("observedStatus", e.value("observedStatus"));
    for (const char *key : {"sampleRate", "maxBurstFrames", "quantumFrames", "transportLatencyFrames"}) {
        if (!number(e.value(key)))
            return {};
        out.insert(key, e.value(key));
    }
    for (const char *key : {"streamGeneration", "dueBlocks", "lateBlocks", "missedCallbacks", "staleBlocks", "callbackCount"}) {
        if (!counter(e.value(key)))
            return {};
        out.insert(key, e.value(key));
    }
    if (!e.value("lastCallbackGap").isBool())
        return {};
    out.insert("lastCallbackGap", e.value("lastCallbackGap"));
    // One of the two keys makes both mandatory, and a termination cannot be confirmed without
    // having been requested.
    if (e.contains("terminationRequested") || e.contains("terminationConfirmed")) {
        const QJsonValue requested = e.value("terminationRequested"), confirmed = e.value("terminationConfirmed");
        if (!requested.isBool() || !confirmed.isBool() || (confirmed.toBool() && !requested.toBool()))
            return {};
        out.insert("terminationRequested", requested);
        out.insert("terminationConfirmed", confirmed);
    }
    // These four keys also stand or fall together: one of them present means the others must be
    // present and well formed.
    if (e.contains("workerPid") || e.contains("workerExitObserved") || e.contains("workerExitCode")
        || e.contains("workerExitSignal")) {
        if (!e.value("workerExitObserved").isBool())
            return {};
        for (const char *key : {"workerPid", "workerExitCode", "workerExitSignal"}) {
            if (!number(e.value(key)))
                return {};
            out.insert(key, e.value(key));
        }
        const double code = e.value("workerExitCode").toDouble(), signal = e.value("workerExitSignal").toDouble();
        const bool observed = e.value("workerExitObserved").toBool();
        // A signal must agree with the exit code in the shell's way: signal 9 needs code 137 (128
        // + 9). An observed exit needs a nonzero pid, and an unobserved one must leave both code
        // and signal at 0.
        if (signal > 127 || (signal != 0 && code != 128 + signal) || (observed && e.value("workerPid").toDouble() == 0)
            || (!observed && (code != 0 || signal != 0)))
            return {};
        out.insert("workerExitObserved", observed);
    }
    return out;
}

bool hardCause(const QString &cause)
{
    for (const char *name : kHardCauses) {
        if (cause == QLatin1String(name))
            return true;
    }
    return false;
}

QString metadataPath(const QString &path)
{
    const QFileInfo info(path);
    // For example, "/runs/a.json" becomes "/runs/._a.json".
    return info.path() + QStringLiteral("/._") + info.fileName();
}

bool appleDouble(const QString &path)
{
    const QByteArray b = read(path);
    // The header takes 26 bytes: magic, version, filler, then a two-byte entry count at offset 24.
    // The size test comes first because be32 does no bounds checking.
    if (b.size() < 26 || be32(b, 0) != 0x00051607 || be32(b, 4) != 0x00020000)
        return false;
    const int n = uchar(b[24]) << 8 | uchar(b[25]);
    // Each entry descriptor takes 12 bytes, so two entries put the end of the table at 26 + 24 =
    // 50, the lowest offset at which data may start.
    const qint64 table = 26 + 12 * qint64(n);
    if (n < 1 || n > 64 || b.size() < table)
        return false;
    for (int i = 0; i < n; ++i) {
        // Held in 64 bits so that offset + length cannot wrap; in 32 bits 0xFFFFFFFF + 1 would be
        // 0 and pass the size test.
        const quint64 offset = be32(b, 26 + 12 * i + 4), length = be32(b, 26 + 12 * i + 8);
        if (offset < quint64(table) || offset + length > quint64(b.size()))
            return false;
    }
    return true;
}

bool pairedMetadata(const QString &path, const QJsonObject &identity, const QString &runFingerprint)
{
    const QFileInfo info(path);
    const QString name = info.fileName();
    // 39 characters are "._" (2), a 32-digit token and ".json" (5).
    if (!name.startsWith(QLatin1String("._")) || name.size() != 39 || !name.endsWith(QLatin1String(".json"))
        || !appleDouble(path))
        return false;
    const QString sibling = name.mid(2);
    const QJsonObject record = parse(read(info.path() + u'/' + sibling));
    // The file name alone proves little, so the sibling record must be valid, belong to this run's
    // fingerprint and carry the token it is named after.
    return valid(record, identity) && record.value("fingerprint").toString() == runFingerprint
        && record.value("token").toString() == sibling.section(u'.', 0, 0);
}

bool removeRecord(const QString &recordPath, const QJsonObject &identity, const QString &runFingerprint)
{
    const QString companion = metadataPath(recordPath);
    // Must come before the removal, since the pairing is proved by reading the record itself.
    const bool paired = pairedMetadata(companion, identity, runFingerprint);
    if (!plugins::removeDurably(recordPath))
        return false;
    // The companion may have disappeared along with the record, which is not a failure. If it
    // exists and cannot be removed, the result is false although the record is gone.
    if (paired && QFileInfo::exists(companion))
        return plugins::removeDurably(companion);
    return true;
}

void releaseOwnership(std::unique_ptr<QLockFile> &runLock, const QString &recordPath)
{
    if (!runLock)
        return;
    const QString lockPath = recordPath + QStringLiteral(".lock");
    const QString companion = metadataPath(lockPath);
    const QFileInfo lockInfo(lockPath);
    if (runLock->isLocked() && lockInfo.isFile() && !lockInfo.isSymLink()) {
        // The companion is examined while the lock is still held and deleted after the lock has
        // been released. Its removal is best effort, as the result is not used.
        const bool genuine = appleDouble(companion);
        runLock.reset();
        if (genuine)
            plugins::removeDurably(companion);
        return;
    }
    runLock.reset();
}

} // namespace parv::engine::journal
