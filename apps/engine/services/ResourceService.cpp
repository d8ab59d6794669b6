/*
 * Keeps a folder of catalogued files, each offered for use only after its byte count and SHA-256
 * match its catalogue record. Construction validates the catalogue and starts a background check
 * of files already in the folder. New content comes from a local file or from an HTTPS download
 * gathered in a ".partial" file, and both routes go through verifyAndInstall(), which hashes in
 * the thread pool and commits the result. One operation runs at a time: prepare() claims the
 * service and complete() frees it. A mutex guards the entries, and signals are emitted with it
 * released.
 */
#include "services/ResourceService.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QRegularExpression>
#include <QSaveFile>
#include <QtConcurrent>

#include <atomic>

namespace {

using CancelFlag = std::shared_ptr<std::atomic_bool>;

constexpr qint64 MaxBytes = 8589934592; // 8 GiB
constexpr qint64 HashChunk = 1048576;
constexpr qint64 WriteChunk = 262144;
constexpr qint64 ReplyBuffer = 1048576;

const QString Unknown = QStringLiteral("Unknown trusted resource");
// Doubles as a result code: verifyAndInstall() compares a task's result with this text to report a
// pause instead of a failure.
const QString Cancelled = QStringLiteral("Cancelled");

// Whole texts only: an unanchored `$` would accept a trailing line feed.
bool matchesWhole(const QString &pattern, const QString &text,
    QRegularExpression::PatternOptions options = QRegularExpression::NoPatternOption)
{
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern), options).match(text).hasMatch();
}

// Ids and versions become folder names, so the first character must be a letter or digit, which
// rules out "." and "..". Windows drops a trailing dot and reserves device names even with an
// extension: "con.txt" is refused, while "console" passes.
bool safeComponent(const QString &text)
{
    return matchesWhole(QStringLiteral("[A-Za-z0-9][A-Za-z0-9._-]{0,63}"), text) && !text.endsWith(u'.')
           && !QRegularExpression(QStringLiteral("^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])(?:\\.|$)"),
               QRegularExpression::CaseInsensitiveOption)
                   .match(text)
                   .hasMatch();
}

// Refuses a path when it or any folder above it is a link, so a store path cannot be bent elsewhere.
bool safePath(const QString &path, QString *error = nullptr)
{
    QString p = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    for (;;) {
        const QFileInfo info(p);
        if (info.isSymbolicLink() || info.isJunction()) {
            if (error)
                *error = QStringLiteral("Symbolic links or junctions are not allowed: ") + p;
            return false;
        }
        // The parent of a file system root is the root itself, which is what ends the walk.
        // `error` is written only on refusal, and prepare() relies on that.
        const QString parent = QDir::cleanPath(info.absolutePath());
        if (parent == p)
            return true;
        p = parent;
    }
}

// A FIFO or device would block an open or a read forever; only regular files (or nothing) pass.
bool regularOrAbsent(const QString &path, QString *error)
{
    const QFileInfo info(path);
    if (!info.exists() || info.isFile())
        return true;
    *error = QStringLiteral("Resource path is not a regular file: ") + path;
    return false;
}

// Returns an empty string for an acceptable record, otherwise the reason for refusing it. Later
// code builds on these checks: destination() joins id and version into a path unescaped, and
// install() counts on a size of at least one byte.
QString validate(const TrustedResource &resource)
{
    if (!safeComponent(resource.id) || !safeComponent(resource.version))
        return QStringLiteral("Invalid resource id or version");
    static const QStringList kinds = {QStringLiteral("model"), QStringLiteral("ir"), QStringLiteral("data")};
    if (!kinds.contains(resource.kind))
        return QStringLiteral("Invalid resource kind");
    // The unsigned cast lets the upper bound catch negative sizes too: -1 becomes
    // 18446744073709551615, far above 8589934592. Zero fails the lower bound.
    if (quint64(resource.bytes) < 1 || quint64(resource.bytes) > quint64(MaxBytes))
        return QStringLiteral("Resource size must be within 1 byte and 8 GiB");
    if (!matchesWhole(QStringLiteral("[a-fA-F0-9]{64}"), QString::fromLatin1(resource.sha256)))
        return QStringLiteral("Invalid SHA-256");
    if (resource.license.trimmed().isEmpty())
        return QStringLiteral("Resource license is required");
    for (const QString &mirror : resource.mirrors) {
        const QUrl url(mirror, QUrl::TolerantMode);
        if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() || !url.userInfo().isEmpty())
            return QStringLiteral("Resource URL must be HTTPS without credentials");
    }
    return {};
}

// Streams the source through SHA-256 in 1 MiB reads; with a destination also writes the verified bytes
// there, replacing it only by an atomic commit. Runs in the thread pool on copies.
QString verifyFile(const TrustedResource &resource, const QString &source, const QString &destination,
    const CancelFlag &cancel)
{
    QString error;
    if (!safePath(source, &error) || (!destination.isEmpty() && !safePath(destination, &error)))
        return error;
    if (!regularOrAbsent(source, &error) || (!destination.isEmpty() && !regularOrAbsent(destination, &error)))
        return error;
    QFile input(source);
    if (!input.open(QIODevice::ReadOnly))
        return input.errorString();
    // A cheap early exit: a file of the wrong size is refused before anything is hashed or any
    // output is created.
    if (input.size() != resource.bytes)
        return QStringLiteral("Resource byte count does not match trusted manifest");
    QSaveFile output(destination);
    if (!destination.isEmpty()) {
        // Without this, QSaveFile may write straight into the destination when it cannot create
        // its temporary file, and a failed check would then leave a damaged file in place of the
        // old one. Any return before commit() discards the temporary file and leaves the
        // destination as it was.
        output.setDirectWriteFallback(false);
        if (!QDir().mkpath(QFileInfo(destination).absolutePath()))
            return QStringLiteral("Cannot create resource directory");
        // Checked again because the path now includes folders that mkpath() may just have created.
        // The same check runs once more before the commit, since hashing a large file takes time
        // in which the folders can change.
        if (!safePath(destination, &error))
            return error;
        if (!output.open(QIODevice::WriteOnly))
            return output.errorString();
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    qint64 sum = 0;
    QByteArray buffer(HashChunk, Qt::Uninitialized);
    while (!input.atEnd()) {
        if (cancel->load(std::memory_order_relaxed)) // only the flag is shared; nothing to order with it
            return Cancelled;
        const qint64 length = input.read(buffer.data(), HashChunk);
        if (length < 0)
            return input.errorString();
        if (length == 0) {
            if (input.error() != QFileDevice::NoError)
                return input.errorString();
            break;
        }
        sum += length;
        // The file can grow after the size check above, so the running total is tested before each
        // chunk is hashed or written. A file that shrank is caught by the equality test after the
        // loop.
        if (sum > resource.bytes)
            return QStringLiteral("Resource exceeds trusted byte count");
        hash.addData(QByteArrayView(buffer.constData(), length));
        if (!destination.isEmpty() && output.write(buffer.constData(), length) != length)
            return output.errorString();
    }
    if (sum != resource.bytes)
        return QStringLiteral("Resource byte count does not match trusted manifest");
    if (hash.result().toHex() != resource.sha256.toLower())
        return QStringLiteral("Resource SHA-256 does not match trusted manifest");
    // The last point where a cancel takes effect. Once this has passed, the commit goes ahead and
    // the resource ends up installed.
    if (cancel->load(std::memory_order_relaxed))
        return Cancelled;
    input.close();
    if (destination.isEmpty())
        return {};
    if (!safePath(destination, &error))
        return error;
    return output.commit() ? QString() : output.errorString();
}

CancelFlag freshFlag() { return std::make_shared<std::atomic_bool>(false); }

} // namespace

// State of the store and of its single running operation. `partialFile`, `reply`,
// `responseChecked` and `resumeOffset` matter only to a download.
struct ResourceService::Data
{
    QString root;
    // A fault of the root or the catalogue. It is never cleared, and while it is set prepare() and
    // remove() refuse every request.
    QString error;
    // Set by prepare() and cleared by complete(). It stays empty during the startup scan, although
    // `busy` is true then.
    QString activeId;
    // The reason the current download was stopped from this side. It is kept apart from the
    // reply's own error because abort() would leave only a general cancellation text there.
    QString operationError;
    // Not recursive, so it must be released before a signal is emitted: a slot that calls
    // snapshot() or path() would otherwise deadlock.
    mutable QMutex lock;
    QHash<QString, Entry> entries;
    QNetworkAccessManager network;
    QPointer<QNetworkReply> reply;
    QFile partialFile;
    // Shared with the pool tasks, so a task can still poll it after this object is gone.
    CancelFlag cancelRequested = freshFlag();
    bool busy = false;
    bool responseChecked = false;
    // Bytes already in the ".partial" file that the response is expected to continue from. It
    // drops to 0 when the server sends the whole file instead.
    qint64 resumeOffset = 0;
};

ResourceService::ResourceService(const QString &root, const QList<TrustedResource> &catalogue, QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Data>())
{
    d->root = QDir::cleanPath(QFileInfo(root).absoluteFilePath());
    // Connects directly, whatever proxy the application or the system has configured.
    d->network.setProxy(QNetworkProxy::NoProxy);
    if (root.trimmed().isEmpty() || QDir(d->root).isRoot())
        d->error = QStringLiteral("A dedicated resource root is required");
    else if (!safePath(d->root, &d->error))
        ;
    else if (!QDir().mkpath(d->root))
        d->error = QStringLiteral("Cannot create resource root");
    for (const TrustedResource &record : catalogue) {
        QString problem = validate(record);
        if (problem.isEmpty() && d->entries.contains(record.id))
            problem = QStringLiteral("Duplicate resource id");
        if (!problem.isEmpty()) {
            // A bad record is skipped, but its error still blocks installs and removals for the
            // whole store. The valid records are entered all the same, so snapshot() can list them
            // beside the error.
            d->error = problem;
            continue;
        }
        Entry entry;
        entry.resource = record;
        entry.resource.sha256 = record.sha256.toLower();
        d->entries.insert(record.id, entry);
    }
    if (d->error.isEmpty() && !d->entries.isEmpty())
        startScan();
}

ResourceService::~ResourceService()
{
    d->cancelRequested->store(true, std::memory_order_relaxed); // the tasks only poll it
    if (d->reply) {
        // Disconnected first, because abort() makes the reply emit its closing signals, and they
        // must not reach an object that is being destroyed.
        d->reply->disconnect(this);
        d->reply->abort();
    }
}

// Builds "<root>/<id>/<version>/resource", so versions of one resource never share a file. The
// ".partial" file sits beside it under the same name plus that suffix.
QString ResourceService::destination(const TrustedResource &resource) const
{
    return d->root + u'/' + resource.id + u'/' + resource.version + QStringLiteral("/resource");
}

bool ResourceService::busy() const { return d->busy; }

// Hashes the files already in the store, so that a file left by an earlier run counts as installed
// only after a full check. `busy` stays set meanwhile, which makes prepare() and remove() refuse.
void ResourceService::startScan()
{
    d->busy = true;
    QList<std::pair<TrustedResource, QString>> work;
    // The task gets copies of the records and paths, so it never touches `entries` or needs the
    // lock.
    for (const Entry &entry : std::as_const(d->entries))
        work.append({entry.resource, destination(entry.resource)});
    const CancelFlag cancel = d->cancelRequested;
    auto *watcher = new QFutureWatcher<QHash<QString, QString>>(this);
    // Connected before setFuture(), so that even a task that ends at once is noticed.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, work] {
        const QHash<QString, QString> results = watcher->result();
        {
            QMutexLocker locker(&d->lock);
            for (const auto &[record, path] : work) {
                const auto result = results.find(record.id);
                // No result means that nothing was found at the path, and the entry keeps its
                // initial state.
                if (result == results.end())
                    continue;
                Entry &entry = d->entries[record.id];
                entry.error = *result;
                entry.state = result->isEmpty() ? QStringLiteral("installed") : QStringLiteral("failed");
                if (result->isEmpty()) {
                    entry.path = path;
                    entry.received = record.bytes;
                }
            }
        }
        d->busy = false;
        watcher->deleteLater();
        emit changed();
    });
    watcher->setFuture(QtConcurrent::run([work, cancel] {
        QHash<QString, QString> results;
        for (const auto &[record, path] : work)
            if (QFileInfo::exists(path) || QFileInfo(path).isSymbolicLink())
                results.insert(record.id, verifyFile(record, path, {}, cancel));
        return results;
    }));
}

QJsonObject ResourceService::snapshot() const
{
    QMutexLocker locker(&d->lock);
    QStringList ids = d->entries.keys();
    // Hash order is arbitrary, so sorting gives callers a stable list.
    ids.sort(Qt::CaseSensitive);
    QJsonArray list;
    for (const QString &id : ids) {
        const Entry &entry = d->entries[id];
        // "installed" follows the path and not the state. After a failed reinstall the state is
        // "failed" while the earlier file is still in place and "installed" stays true.
        list.append(QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("version"), entry.resource.version},
            {QStringLiteral("kind"), entry.resource.kind}, {QStringLiteral("license"), entry.resource.license},
            {QStringLiteral("bytes"), double(entry.resource.bytes)}, {QStringLiteral("received"), double(entry.received)},
            {QStringLiteral("state"), entry.state}, {QStringLiteral("error"), entry.error},
            {QStringLiteral("installed"), !entry.path.isEmpty()}, {QStringLiteral("inUse"), entry.inUse > 0},
            {QStringLiteral("mirrorCount"), int(entry.resource.mirrors.size())}});
    }
    return {{QStringLiteral("root"), d->root}, {QStringLiteral("busy"), d->busy}, {QStringLiteral("error"), d->error},
        {QStringLiteral("resources"), list}};
}

// Gives the installed path, or an empty string for an unknown or uninstalled id. It takes no hold
// on the file; acquire() does.
QString ResourceService::path(const QString &id) const
{
    QMutexLocker locker(&d->lock);
    return d->entries.value(id).path;
}

// Hands out the path and counts a user, which makes prepare() and remove() refuse this id until
// the count is back to 0. Each non-empty result needs one release(); an empty result has counted
// nothing. An id with an operation under way is refused because its file may be about to be
// replaced.
QString ResourceService::acquire(const QString &id)
{
    QMutexLocker locker(&d->lock);
    const auto entry = d->entries.find(id);
    if (entry == d->entries.end() || entry->path.isEmpty() || id == d->activeId)
        return {};
    ++entry->inUse;
    return entry->path;
}

void ResourceService::release(const QString &id)
{
    QMutexLocker locker(&d->lock);
    const auto entry = d->entries.find(id);
    // A surplus release is ignored, so the count cannot go below 0.
    if (entry != d->entries.end() && entry->inUse > 0)
        --entry->inUse;
}

// Claims the service for one operation on `id`. After it returns true, every path must end in
// complete(), or `busy` stays set and later operations are refused.
bool ResourceService::prepare(const QString &id, QString *error)
{
    QMutexLocker locker(&d->lock);
    QString problem;
    const auto entry = d->entries.find(id);
    if (!d->error.isEmpty())
        problem = d->error;
    else if (d->busy)
        problem = QStringLiteral("Another resource operation is running");
    else if (entry == d->entries.end())
        problem = Unknown;
    else if (entry->inUse > 0)
        problem = QStringLiteral("Resource is in use");
    else
        safePath(destination(entry->resource), &problem);
    if (!problem.isEmpty()) {
        if (error)
            *error = problem;
        return false;
    }
    d->activeId = id;
    d->busy = true;
    // A new flag for each operation, so that an earlier cancel does not stop this one. A task that
    // still holds the old flag is unaffected.
    d->cancelRequested = freshFlag();
    d->operationError.clear();
    entry->error.clear();
    if (error)
        error->clear();
    return true;
}

// Returns true once the check has started. The outcome arrives later through finished().
bool ResourceService::importFile(const QString &id, const QString &source, QString *error)
{
    if (!prepare(id, error))
        return false;
    verifyAndInstall(id, source);
    return true;
}

// Second half of both routes; the claim from prepare() must be held. The record is copied under
// the lock so the task works without it.
void ResourceService::verifyAndInstall(const QString &id, const QString &source)
{
    TrustedResource record;
    {
        QMutexLocker locker(&d->lock);
        Entry &entry = d->entries[id];
        entry.state = QStringLiteral("verifying");
        record = entry.resource;
    }
    emit changed();
    const QString target = destination(record);
    const CancelFlag cancel = d->cancelRequested;
    auto *watcher = new QFutureWatcher<QString>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, id, source, target, record] {
        const QString result = watcher->result();
        // Path and size are filled in before complete() announces the result, so a listener that
        // takes a snapshot then sees the installed file.
        if (result.isEmpty()) {
            QMutexLocker locker(&d->lock);
            Entry &entry = d->entries[id];
            entry.path = target;
            entry.received = record.bytes;
        }
        // A ".partial" whose content proved wrong is dropped so the next download starts afresh; an
        // imported file is only ever read.
        const bool contentWrong = result.contains(QLatin1String("SHA-256")) || result.contains(QLatin1String("byte count"));
        if (source == target + QStringLiteral(".partial") && (result.isEmpty() || contentWrong) && safePath(source))
            QFile::remove(source);
        watcher->deleteLater();
        complete(id, result, result == Cancelled);
    });
    watcher->setFuture(QtConcurrent::run([record, source, target, cancel] { return verifyFile(record, source, target, cancel); }));
}

// Ends the operation and frees the service before the signals go out, so a slot may start the next
// operation straight away. A paused operation still reports failure in finished(), with the cancel
// text as its error.
void ResourceService::complete(const QString &id, const QString &error, bool paused)
{
    {
        QMutexLocker locker(&d->lock);
        Entry &entry = d->entries[id];
        entry.state = paused ? QStringLiteral("paused") : error.isEmpty() ? QStringLiteral("installed") : QStringLiteral("failed");
        entry.error = error;
        d->activeId.clear();
        d->busy = false;
    }
    emit changed();
    emit finished(id, error.isEmpty(), error);
}

// Starts or resumes a download from the mirror at the given index. True means it is under way, or
// that a complete ".partial" file went straight to the check.
bool ResourceService::install(const QString &id, qint32 mirror, QString *error)
{
    const auto refuse = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    qsizetype mirrorCount = 0;
    {
        QMutexLocker locker(&d->lock);
        const auto entry = d->entries.constFind(id);
        if (entry == d->entries.constEnd())
            return refuse(Unknown);
        mirrorCount = entry->resource.mirrors.size();
    }
    // Tested before prepare(), so a bad index is refused without claiming the service or emitting
    // a signal.
    if (mirror < 0 || mirror >= mirrorCount)
        return refuse(QStringLiteral("No trusted download URL at that mirror index"));
    if (!prepare(id, error))
        return false;
    TrustedResource record;
    {
        QMutexLocker locker(&d->lock);
        record = d->entries[id].resource;
    }
    const QString partial = destination(record) + QStringLiteral(".partial");
    // From here on the service is claimed, so a failure has to go through complete() as well as
    // being returned to the caller.
    const auto failWith = [&](const QString &text) {
        complete(id, text, false);
        return refuse(text);
    };
    QString problem;
    if (!safePath(partial, &problem))
        return failWith(problem);
    if (!QDir().mkpath(QFileInfo(partial).absolutePath()))
        return failWith(QStringLiteral("Cannot create resource directory"));
    if (!safePath(partial, &problem) || !regularOrAbsent(partial, &problem))
        return failWith(problem);
    d->partialFile.setFileName(partial);
    // ReadWrite keeps the existing content, whereas WriteOnly alone would truncate it and lose
    // what an earlier attempt had fetched.
    if (!d->partialFile.open(QIODevice::ReadWrite))
        return failWith(d->partialFile.errorString());
    // The partial size picks the route. For a 1000-byte resource, 1200 bytes are discarded and the
    // download starts at 0, exactly 1000 go to the check without any request, and 400 are kept
    // while the rest is requested with "bytes=400-".
    d->resumeOffset = d->partialFile.size();
    if (d->resumeOffset > record.bytes) {
        if (!d->partialFile.resize(0)) {
            const QString text = d->partialFile.errorString();
            d->partialFile.close();
            return failWith(text);
        }
        d->resumeOffset = 0;
    }
    if (d->resumeOffset == record.bytes) {
        d->partialFile.close();
        verifyAndInstall(id, partial);
        if (error)
            error->clear();
        return true;
    }
    // A file opened for reading and writing starts at position 0, so without this the new bytes
    // would overwrite the ones being kept.
    if (!d->partialFile.seek(d->partialFile.size())) {
        const QString text = d->partialFile.errorString();
        d->partialFile.close();
        return failWith(text);
    }
    {
        QMutexLocker locker(&d->lock);
        Entry &entry = d->entries[id];
        entry.state = QStringLiteral("downloading");
        entry.received = d->resumeOffset;
    }
    d->responseChecked = false;

    QNetworkRequest request(QUrl(record.mirrors.at(mirror), QUrl::TolerantMode));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    // Sizes and offsets refer to the stored bytes, so a compressed body would not match them.
    // Setting the header by hand also turns off Qt's automatic decompression.
    request.setRawHeader("Accept-Encoding", "identity");
    if (d->resumeOffset > 0)
        request.setRawHeader("Range", "bytes=" + QByteArray::number(d->resumeOffset) + '-');
    QNetworkReply *reply = d->network.get(request);
    d->reply = reply;
    // Limits how much the reply holds in memory when data arrives faster than consume() writes it.
    reply->setReadBufferSize(ReplyBuffer);
    connect(reply, &QIODevice::readyRead, this, &ResourceService::consume);
    connect(reply, &QNetworkReply::redirected, this, [this, reply](const QUrl &url) {
        if (url.scheme() != QLatin1String("https")) {
            d->operationError = QStringLiteral("HTTPS downgrade redirect rejected");
            reply->abort();
        }
    });
    // Queued, so the end always runs after `install` returned and after the last data notification.
    connect(reply, &QNetworkReply::finished, this, &ResourceService::downloadFinished, Qt::QueuedConnection);
    emit changed();
    if (error)
        error->clear();
    return true;
}

// Judges the response headers once, before any body byte is written, and then repeats that
// verdict. With no status yet it returns false and sets no error, so a later call can still
// decide.
bool ResourceService::checkResponse()
{
    if (d->responseChecked)
        return d->operationError.isEmpty();
    const QVariant statusAttribute = d->reply ? d->reply->attribute(QNetworkRequest::HttpStatusCodeAttribute) : QVariant();
    if (!statusAttribute.isValid())
        return false;
    d->responseChecked = true;
    const int status = statusAttribute.toInt();
    qint64 expected = 0;
    {
        QMutexLocker locker(&d->lock);
        expected = d->entries.value(d->activeId).resource.bytes;
    }
    if (status == 206) {
        const QRegularExpressionMatch range =
            QRegularExpression(QRegularExpression::anchoredPattern(QStringLiteral("bytes ([0-9]+)-([0-9]+)/([0-9]+)")))
                .match(QString::fromLatin1(d->reply->rawHeader("Content-Range")));
        bool firstOk = false, lastOk = false, totalOk = false;
        const qint64 first = range.captured(1).toLongLong(&firstOk);
        const qint64 last = range.captured(2).toLongLong(&lastOk);
        const qint64 total = range.captured(3).toLongLong(&totalOk);
        // The range must continue exactly where the partial file ends and run to the last byte.
        // With 400 of 1000 bytes present, only "bytes 400-999/1000" is accepted.
        if (!range.hasMatch() || !firstOk || !lastOk || !totalOk || first != d->resumeOffset || last != expected - 1
            || total != expected)
            d->operationError = QStringLiteral("Invalid Content-Range for trusted resource");
    } else if (status == 200) {
        // Status 200 means the server sends the file from the beginning, so the kept bytes are
        // dropped. resize() does not move the write position, hence the seek.
        if (d->resumeOffset > 0 && (!d->partialFile.resize(0) || !d->partialFile.seek(0)))
            d->operationError = d->partialFile.errorString();
        d->resumeOffset = 0;
        QMutexLocker locker(&d->lock);
        d->entries[d->activeId].received = 0;
    } else {
        d->operationError = QStringLiteral("Unexpected HTTP status: ") + QString::number(status);
    }
    if (d->operationError.isEmpty() && d->reply->hasRawHeader("Content-Length")) {
        bool ok = false;
        const qint64 length = d->reply->rawHeader("Content-Length").toLongLong(&ok);
        // Runs after `resumeOffset` has been settled: in the same example a 206 must announce 600
        // bytes and a 200 must announce 1000. A response without this header is accepted, because
        // consume() caps the total and downloadFinished() checks it.
        if (!ok || length != expected - d->resumeOffset)
            d->operationError = QStringLiteral("Response length does not match trusted resource");
    }
    if (d->operationError.isEmpty())
        return true;
    d->reply->abort();
    return false;
}

void ResourceService::consume()
{
    if (!d->reply || d->cancelRequested->load(std::memory_order_relaxed) || !checkResponse())
        return;
    for (;;) {
        if (d->reply->bytesAvailable() <= 0) {
            emit changed();
            return;
        }
        const QByteArray bytes = d->reply->read(WriteChunk);
        if (bytes.isEmpty()) {
            emit changed();
            return;
        }
        {
            QMutexLocker locker(&d->lock);
            Entry &entry = d->entries[d->activeId];
            // Tested before the write, so the partial file never grows past the catalogued size
            // through this loop.
            if (entry.received + bytes.size() > entry.resource.bytes)
                d->operationError = QStringLiteral("Response exceeds trusted byte count");
            else if (d->partialFile.write(bytes) == bytes.size())
                entry.received += bytes.size();
            else
                d->operationError = d->partialFile.errorString();
        }
        if (!d->operationError.isEmpty()) {
            // Called after the locker's scope has closed, since abort() emits signals at once.
            // downloadFinished() then runs from the event loop and reports `operationError`.
            d->reply->abort();
            return;
        }
    }
}

void ResourceService::downloadFinished()
{
    // Picks up data still buffered in the reply. After a cancel it writes nothing.
    consume();
    QString error = d->operationError;
    if (error.isEmpty() && d->reply && d->reply->error() != QNetworkReply::NoError)
        error = d->reply->errorString();
    if (error.isEmpty() && !checkResponse())
        error = d->operationError;
    const QString id = d->activeId;
    {
        QMutexLocker locker(&d->lock);
        const Entry &entry = d->entries[id];
        // Also catches a reply that ended without a usable status: checkResponse() then leaves no
        // error text, but the received count is still short.
        if (error.isEmpty() && entry.received != entry.resource.bytes)
            error = QStringLiteral("Incomplete resource response");
    }
    // Pushes buffered bytes out while a write error, such as a full disk, can still be reported;
    // the check that follows reads the file by its path.
    if (error.isEmpty() && !d->partialFile.flush())
        error = d->partialFile.errorString();
    const QString partial = d->partialFile.fileName();
    d->partialFile.close();
    if (d->reply)
        d->reply->deleteLater();
    // Cleared so that a cancel during the check only sets the flag and does not abort a finished
    // reply.
    d->reply = nullptr;
    // A cancel takes precedence over the error that its own abort() caused. The ".partial" file is
    // kept, and the next install() resumes from it.
    if (d->cancelRequested->load(std::memory_order_relaxed))
        complete(id, Cancelled, true);
    else if (!error.isEmpty())
        complete(id, error, false);
    else
        verifyAndInstall(id, partial);
}

// Only asks for the stop: true means an operation was running, and its end is announced later.
// During a check there is no reply to abort, and the task sees the flag at its next chunk.
bool ResourceService::cancel()
{
    if (!d->busy)
        return false;
    d->cancelRequested->store(true, std::memory_order_relaxed); // the tasks only poll it
    if (d->reply)
        d->reply->abort();
    return true;
}

// Deletes the installed file and any partial download. The lock is held throughout, so acquire()
// cannot hand out the path while the file is being deleted. Files that are already absent are no
// error.
bool ResourceService::remove(const QString &id, QString *error)
{
    QString problem;
    {
        QMutexLocker locker(&d->lock);
        const auto entry = d->entries.find(id);
        if (!d->error.isEmpty())
            problem = d->error;
        else if (entry == d->entries.end())
            problem = Unknown;
        else if (id == d->activeId || d->busy)
            problem = QStringLiteral("A resource operation is running");
        else if (entry->inUse > 0)
            problem = QStringLiteral("Resource is in use");
        if (problem.isEmpty()) {
            const QString target = destination(entry->resource);
            const QString partial = target + QStringLiteral(".partial");
            if (!safePath(target, &problem) || !safePath(partial, &problem))
                ;
            else if (QFileInfo::exists(partial) && !QFile::remove(partial))
                problem = QStringLiteral("Cannot remove resource file: ") + partial;
            else if (QFileInfo::exists(target) && !QFile::remove(target))
                problem = QStringLiteral("Cannot remove resource file: ") + target;
        }
        // The entry is reset only when both deletions went through. If the second one fails, the
        // partial file is already gone but the entry still describes the installed file.
        if (problem.isEmpty()) {
            entry->path.clear();
            entry->error.clear();
            entry->state = QStringLiteral("missing");
            entry->received = 0;
        }
    }
    if (!problem.isEmpty()) {
        if (error)
            *error = problem;
        return false;
    }
    if (error)
        error->clear();
    emit changed();
    return true;
}
