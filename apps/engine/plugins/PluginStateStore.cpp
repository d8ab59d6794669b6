/*
 * Turns plug-in states into session values and back: small ones become inline text, larger ones a
 * file named by its digest plus a reference record. Each public operation first obtains one of two
 * process-wide slots and passes its token to the calls it makes, so nested work uses a single
 * slot. Storing verifies the bytes before touching the folder, and loading verifies them again
 * after reading. Results are assigned only after the checks have passed, so a failed or cancelled
 * call leaves the caller's output untouched.
 */
#include "plugins/PluginStateStore.h"

#include "base/StorageLocation.h"
#include "plugins/SecureRoot.h"

#include <parv/plugins/StateValue.h>

#include <QCryptographicHash>
#include <QDir>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace parv::plugins {

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSlots = 2;
constexpr int kOwnWaitMs = 5000;
constexpr const char *kOtherClass = "插件状态记录属于另一插件类型，已拒绝恢复";
constexpr const char *kBadClass = "插件稳定类型标识无效，已拒绝操作";

// Guards admitted, the number of slots in use.
std::mutex admissionMutex;
std::condition_variable admissionChanged;
int admitted = 0;

// The caller's token, or one taken here for the operation's duration.
bool ensureAdmission(PluginStateStore::AdmissionToken *&given, PluginStateStore::Admission &own, QString &error,
                     const PluginStateStore::Cancel &cancel)
{
    if (given)
        return true;
    // The new token lives in the caller's own variable, so the slot is returned when that caller
    // ends. Passing it on matters: if two captures each held a slot and their nested imports asked
    // for another, both would wait until they timed out.
    own = PluginStateStore::admit(error, cancel, kOwnWaitMs);
    given = own.get();
    return given != nullptr;
}

bool sameClass(const QString &classId, const QJsonObject &record)
{
    // Only the given id is converted to uppercase, so a record has to hold its class id in
    // uppercase to match; capture writes it that way.
    return state::validClassId(classId) && classId.toUpper() == record.value("classId").toString();
}

} // namespace

PluginStateStore::AdmissionToken::~AdmissionToken()
{
    {
        std::lock_guard lock(admissionMutex);
        --admitted;
    }
    // One slot became free, so waking one waiter is enough. It is done after unlocking so that the
    // waiter can take the mutex at once.
    admissionChanged.notify_one();
}

PluginStateStore::PluginStateStore() : PluginStateStore(defaultRoot()) {}

PluginStateStore::PluginStateStore(QString root) : PluginStateStore(std::move(root), Limits{}) {}

PluginStateStore::PluginStateStore(QString root, Limits limits) : root_(std::move(root)), limits_(limits) {}

QString PluginStateStore::defaultRoot()
{
    const QString location = storage::writableLocation(QStandardPaths::GenericDataLocation);
    // Without this check the suffix alone would form an absolute path at the root of the file
    // system.
    if (location.isEmpty())
        return {};
    return QDir::cleanPath(location + QStringLiteral("/Parv/PluginState/v1"));
}

// Waits for a free slot and returns null with an error on cancellation or timeout. The slot is
// tested before the deadline, so a wait of 0, or a negative one clamped to 0, still gets one
// attempt.
PluginStateStore::Admission PluginStateStore::admit(QString &error, Cancel cancel, int waitMs)
{
    error.clear();
    if (secure::cancelled(cancel, error))
        return {};
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::clamp(waitMs, 0, 60000));
    for (;;) {
        if (secure::cancelled(cancel, error)) // never under the mutex
            return {};
        std::unique_lock lock(admissionMutex);
        if (admitted < kSlots) {
            ++admitted;
            return Admission(new AdmissionToken);
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            secure::fail(error, "大型插件状态等待内存额度超时，请稍后重试");
            return {};
        }
        // Sleeps at most 20 ms at a time, because a cancellation does not signal the condition. A
        // spurious wake-up is harmless, as the loop tests everything again.
        admissionChanged.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(20)));
    }
}

// Hashes the prefix, the uppercase class id, a NUL and the state, in that order. The same state
// under two class ids gets two names, while the case of the id makes no difference. Any change to
// this layout makes existing records fail verification.
QString PluginStateStore::identityDigest(const QByteArray &state, const QString &classId)
{
    if (!state::validClassId(classId))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    static const char prefix[] = "Parv.PluginState\0v1\0vst3-opaque-state"; // its own trailing NUL ends it
    // The explicit size is needed because the prefix contains NULs; read as a C string it would
    // end after the first part.
    hash.addData(QByteArrayView(prefix, sizeof prefix));
    hash.addData(classId.toUpper().toLatin1());
    hash.addData(QByteArrayView("\0", 1));
    hash.addData(state);
    return QString::fromLatin1(hash.result().toHex());
}

// Produces either a string or a reference record in out. The bytes must be valid native JSON in
// both cases.
bool PluginStateStore::capture(const QByteArray &bytes, const QString &classId, QJsonValue &out, QString &error,
                               Cancel cancel, AdmissionToken *admission) const
{
    error.clear();
    Admission own;
    if (!ensureAdmission(admission, own, error, cancel) || secure::cancelled(cancel, error))
        return false;
    if (!state::validClassId(classId)) {
        secure::fail(error, kBadClass);
        return false;
    }
    if (!state::validateNativeJson(bytes, error))
        return false;
    // A state of exactly the limit stays inline; one byte more goes to a file.
    if (bytes.size() <= state::InlineLimitBytes) {
        const QString text = QString::fromUtf8(bytes);
        // The inline form is stored as text, so the converted string is checked as well as the raw
        // bytes.
        if (!state::validateJson(text, error) || secure::cancelled(cancel, error))
            return false;
        out = text;
        return true;
    }
    const QJsonObject record{{"kind", state::ReferenceKind},
                             {"version", 1},
                             {"purpose", state::ReferencePurpose},
                             {"classId", classId.toUpper()},
                             {"sha256", identityDigest(bytes, classId)},
                             {"byteLength", double(bytes.size())}};
    // The file is stored before out is set, so the caller never receives a reference whose import
    // failed.
    if (!importBlob(record, classId, bytes, error, cancel, admission) || secure::cancelled(cancel, error))
        return false;
    out = record;
    return true;
}

// Stores the bytes under the digest in the record. Importing the same state again finds the
// existing file and writes nothing.
bool PluginStateStore::importBlob(const QJsonObject &record, const QString &classId, const QByteArray &bytes,
                                  QString &error, Cancel cancel, AdmissionToken *admission) const
{
    error.clear();
    Admission own;
    if (!ensureAdmission(admission, own, error, cancel) || secure::cancelled(cancel, error))
        return false;
    // Checked before the folder is opened, so bytes that do not match their record never reach the
    // disk.
    if (!verify(record, classId, bytes, error) || secure::cancelled(cancel, error))
        return false;
    SecureRoot folder;
    if (!folder.open(root_, true, error) || !folder.acquire(limits_.lockWaitMs, cancel, error))
        return false;
    const QString name = record.value("sha256").toString();
    QByteArray existing;
    bool missing = false;
    bool wrongLength = false;
    const bool present = folder.read(name, bytes.size(), existing, cancel, error, &missing, true, &wrongLength);
    // The stored file is verified in full, as its name alone does not prove its content.
    if (present && verify(record, classId, existing, error))
        return !secure::cancelled(cancel, error);
    if (present || wrongLength) {
        // The user's own file under this name no longer holds what the name says: we hold the
        // verified bytes, so put them in its place rather than fail every later capture.
        error.clear();
        return folder.repair(name, bytes, cancel, error);
    }
    // Any read failure other than a missing file is returned with the error from the read; nothing
    // is written over a file that could not be judged.
    if (!missing)
        return false;
    // A missing file is the normal case for a new state, so the message from the read is dropped.
    // The quota is checked before the write.
    error.clear();
    return folder.quota(bytes.size(), limits_.maxBytes, limits_.maxFiles, cancel, error)
        && !secure::cancelled(cancel, error) && folder.write(name, bytes, cancel, error);
}

// The reverse of capture: inline text is returned as UTF-8 and a reference is loaded from the
// store. An inline string carries no class id, so a class mismatch can be detected only for
// references.
bool PluginStateStore::hydrate(const QJsonValue &value, const QString &classId, QByteArray &out, QString &error,
                               Cancel cancel, AdmissionToken *admission) const
{
    error.clear();
    Admission own;
    if (!ensureAdmission(admission, own, error, cancel) || secure::cancelled(cancel, error))
        return false;
    if (!state::validateValue(value, error))
        return false;
    if (!state::validClassId(classId)) {
        secure::fail(error, kBadClass);
        return false;
    }
    if (value.isString()) {
        if (secure::cancelled(cancel, error))
            return false;
        out = value.toString().toUtf8();
        return true;
    }
    return verifiedBlob(value.toObject(), classId, out, error, cancel, admission);
}

bool PluginStateStore::verifiedBlob(const QJsonObject &record, const QString &classId, QByteArray &out,
                                    QString &error, Cancel cancel, AdmissionToken *admission) const
{
    error.clear();
    Admission own;
    if (!ensureAdmission(admission, own, error, cancel) || secure::cancelled(cancel, error))
        return false;
    if (!state::validateReference(record, error))
        return false;
    // Refuses a reference of another class before any file is opened.
    if (!sameClass(classId, record)) {
        secure::fail(error, kOtherClass);
        return false;
    }
    SecureRoot folder;
    QByteArray bytes;
    // The chain stops at the first failure, which keeps that step's error. The file is read under
    // the folder lock and reaches out only after verification.
    if (!folder.open(root_, false, error) || !folder.acquire(limits_.lockWaitMs, cancel, error)
        || !folder.read(record.value("sha256").toString(), qint64(record.value("byteLength").toDouble()), bytes,
                        cancel, error)
        || !verify(record, classId, bytes, error) || secure::cancelled(cancel, error))
        return false;
    out = std::move(bytes);
    return true;
}

// Ties record, class and bytes together, for new bytes as well as stored ones. The cheap
// comparisons run first, so a wrong length is reported without hashing a large state.
bool PluginStateStore::verify(const QJsonObject &record, const QString &classId, const QByteArray &bytes,
                              QString &error) const
{
    if (!state::validateReference(record, error))
        return false;
    if (!sameClass(classId, record)) {
        secure::fail(error, kOtherClass);
        return false;
    }
    if (qint64(record.value("byteLength").toDouble()) != bytes.size()) {
        secure::fail(error, "插件状态文件长度与记录不一致，已拒绝恢复");
        return false;
    }
    if (identityDigest(bytes, classId) != record.value("sha256").toString()) {
        secure::fail(error, "插件状态身份摘要不匹配，文件已损坏，已拒绝恢复");
        return false;
    }
    // A matching digest shows only that the bytes belong to the record, so their format is checked
    // too.
    return state::validateNativeJson(bytes, error);
}

} // namespace parv::plugins
