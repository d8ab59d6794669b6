// Preparing sound-effect clips: the 32 preparation records, the first-in, first-out queue, one decode at a
// time into memory or the disk spool, the budgets it asks, and the abort of all preparation. Main thread;
// the decoder reports through its handlers from the event loop. A new decoder is made only from a request
// or from a zero-delay single shot, never inside an old decoder's handler.

#include "runtime/Runtime.h"

#include "base/StorageLocation.h"
#include "runtime/CoreState.h"
#include "sources/EffectClipAnalysis.h"
#include "sources/EffectClipState.h"
#include "sources/EffectDecodingCopy.h"
#include "sources/EffectDiskSpool.h"

#include <QJsonArray>
#include <QTemporaryFile>
#include <QTimer>

#include <cmath>

namespace parv::engine {

namespace {

// One load, shared by its handlers (weakly) and its cancel routine (strongly); gone with the last of them.
struct Load {
    int id = -1;
    QString path;
    // Taken when the load starts. It is compared with the clip's record to detect a newer request
    // and with the file itself before the result is accepted.
    QString key;
    // The value of effectLoadGeneration at the start; an abort raises that counter and so makes
    // this load stale.
    quint64 generation = 0;
    // Set once by finish(). Reports that arrive later return without touching the clip or the
    // counters.
    bool done = false;
    bool committed = false; // the spool file belongs to its clip now
    // Interleaved stereo samples, held here until the clip outgrows the memory limit; after that
    // they are in the spool file and this is empty.
    std::vector<float> pcm;
    QTemporaryFile spool;
    // Shared, because a finished disk clip keeps it after the load is gone.
    std::shared_ptr<EffectDiskReservation> reservation = std::make_shared<EffectDiskReservation>();
    EffectLevels levels;
    std::unique_ptr<QTemporaryFile> copy; // the decoding copy, deleted with the load
    std::shared_ptr<EffectDecoder> decoder;
    QTimer *silence = nullptr; // restarted by every report of the decoder
};

// The empty error clears the message of an earlier failure when the record is replaced.
QJsonObject record(int id, const QString &path, const QString &key, const char *status)
{
    return {{QStringLiteral("id"), id},
            {QStringLiteral("path"), path},
            {QStringLiteral("sourceKey"), key},
            {QStringLiteral("status"), QLatin1String(status)},
            {QStringLiteral("error"), QString()}};
}

void setStatus(QJsonObject &record, const char *status)
{
    record.insert(QStringLiteral("status"), QLatin1String(status));
}

// A cached clip answers the request at once: the record becomes "ready" with its analysis.
bool answerFromCache(EffectClipState &clips, int id, const QString &key)
{
    EffectCache *entry = findEffectClip(clips.cache, key);
    if (!entry)
        return false;
    // The clock is a rising counter, so a larger value means more recent use.
    entry->lastUsed = ++clips.cacheClock;
    QJsonObject &r = clips.preparations[std::size_t(id)];
    setStatus(r, "ready");
    r.insert(QStringLiteral("analysis"), entry->analysis);
    return true;
}

// A short-lived handle made for a single handler call; what must last between calls is in Load.
// Its shared pointer keeps the load alive while finish() drops the cancel routine that also holds
// it.
class Loader {
public:
    Loader(Runtime &runtime, std::shared_ptr<Load> load) : runtime(runtime), load(std::move(load)) {}

    EffectClipState &clips() { return runtime.coreState().effectClips; }

    // False after an abort or once the clip's record names another file. A stale load must then
    // not write its result or its error into the record.
    bool current()
    {
        const QJsonObject &r = clips().preparations[std::size_t(load->id)];
        return runtime.coreState().effectLoadGeneration == load->generation
               && r.value(QStringLiteral("sourceKey")).toString() == load->key;
    }

    void heard()
    {
        // Starting a running QTimer restarts it, so the limit measures silence and not the total
        // decoding time. The pointer is null after finish().
        if (load->silence)
            load->silence->start();
    }

    void onBuffer(const EffectDecodedBuffer &b);
    void onError(const QString &message);
    void onFinished();
    void fail(const QString &message);
    void finish();

private:
    bool spoolBuffer(const EffectDecodedBuffer &b);

    Runtime &runtime;
    std::shared_ptr<Load> load;
};

// The single way out for success, failure and cancel: it settles the spool file, frees the loading
// slot, stops the decoder and asks for the next clip. A second call does nothing.
void Loader::finish()
{
    Load &l = *load;
    if (l.done)
        return;
    // Set first, so that a report caused by stopping the decoder below finds the load closed.
    l.done = true;
    if (!l.committed) {
        const QString name = l.spool.fileName();
        l.spool.close();
        // The name is empty if the spool was never opened; then only the budget has to be
        // returned. Otherwise removal of the file passes from the QTemporaryFile to
        // discardEffectSpoolFile, together with its reservation.
        if (!name.isEmpty()) {
            l.spool.setAutoRemove(false);
            discardEffectSpoolFile(name, *l.reservation);
        } else {
            l.reservation->release();
        }
    }
    EffectClipState &c = clips();
    --c.loadsActive;
    c.loadingId = -1;
    c.cancelLoad = nullptr;
    QJsonObject &r = c.preparations[std::size_t(l.id)];
    // Only a record still "preparing" for this file is reset. "ready" and "failed" were set before
    // this call and stay, as does the record of a newer request.
    if (r.value(QStringLiteral("sourceKey")).toString() == l.key && r.value(QStringLiteral("status")).toString() == u"preparing")
        setStatus(r, "unloaded");
    if (std::shared_ptr<EffectDecoder> decoder = std::move(l.decoder)) {
        decoder->stop();
        // Dropped from the event loop: this may run inside the decoder's own handler.
        QTimer::singleShot(0, &runtime, [decoder] {});
    }
    if (l.silence) {
        l.silence->stop();
        // Deleted later because a timeout reaches this line from the timer's own signal.
        l.silence->deleteLater();
        l.silence = nullptr;
    }
    // The decoding copy is deleted only after the decoder that was given it has been stopped.
    l.copy.reset();
    Runtime *r2 = &runtime;
    // Runs after success, failure and cancel alike, so one bad clip does not hold up the queue.
    QTimer::singleShot(0, r2, [r2] { r2->advanceEffectPreparation(); });
}

void Loader::fail(const QString &message)
{
    // The status is written before finish(), which would otherwise turn "preparing" into
    // "unloaded" and lose the failure.
    if (current()) {
        QJsonObject &r = clips().preparations[std::size_t(load->id)];
        setStatus(r, "failed");
        r.insert(QStringLiteral("error"), message);
    }
    finish();
    runtime.broadcast(false);
}

// Appends one buffer to the spool file, opening it on first use. On false the load has already
// been failed and finished, so the caller must simply return.
bool Loader::spoolBuffer(const EffectDecodedBuffer &b)
{
    Load &l = *load;
    // The count already includes this buffer, so the request covers the whole file so far at 4
    // bytes per sample: 10,000,000 samples ask for 40,000,000 bytes.
    if (!runtime.reserveEffectDiskBytes(l.levels.count * 4, l.reservation.get())) {
        fail(QStringLiteral("音效超过 128 MiB 单文件或 256 MiB 磁盘缓存预算，请裁短素材后重试"));
        return false;
    }
    if (!l.spool.isOpen()) {
        EffectClipState &c = clips();
        // The spool is prepared by the first clip that needs it and then reused by later ones.
        if (!c.spool) {
            QString error;
            const QString location = c.spoolLocation.isEmpty()
                                         ? storage::writableLocation(QStandardPaths::CacheLocation)
                                         : c.spoolLocation;
            c.spool = prepareEffectSpool(location, error);
            if (!c.spool) {
                fail(error);
                return false;
            }
        }
        l.spool.setFileTemplate(c.spool->path + QStringLiteral("/parv-effect-XXXXXX.pcm"));
        // The samples gathered in memory go first and the current buffer follows below, so the
        // file holds the clip from its beginning and in order.
        const qint64 bytes = qint64(l.pcm.size()) * 4;
        if (!l.spool.open() || l.spool.write(reinterpret_cast<const char *>(l.pcm.data()), bytes) < bytes) {
            fail(QStringLiteral("音效磁盘缓存无法写入"));
            return false;
        }
        // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
        std::vector<float>().swap(l.pcm);
    }
    const qint64 bytes = qint64(b.count) * 4;
    if (l.spool.write(reinterpret_cast<const char *>(b.samples), bytes) < bytes) {
        fail(QStringLiteral("音效磁盘缓存空间不足或写入失败"));
        return false;
    }
    return true;
}

// Checks a decoded buffer, adds it to the levels and stores it in memory or, for a long clip, in
// the spool file.
void Loader::onBuffer(const EffectDecodedBuffer &b)
{
    Load &l = *load;
    if (l.done)
        return;
    if (!current())
        return finish();
    heard();
    // The count is in samples, so an odd one would mean half a stereo frame and shift left and
    // right from there on.
    if (b.sampleRate != 48000 || b.channels != 2 || !b.samples || b.count % 2 != 0)
        return fail(QStringLiteral("音效未提供有效的 48 kHz 双声道 PCM"));
    for (qsizetype i = 0; i < b.count; ++i) {
        const double x = b.samples[i];
        // One NaN or infinity would spoil the sum of squares for the whole clip, so it is refused
        // before it is added.
        if (!std::isfinite(x))
            return fail(QStringLiteral("音效包含无效采样值，未准备或播放"));
        l.levels.peak = std::max(l.levels.peak, std::fabs(x));
        l.levels.sumSquares += x * x;
    }
    l.levels.count += b.count;
    // The count includes this buffer, so the switch to disk happens before memory would exceed the
    // limit. Once the file is open, later buffers follow it there.
    if (l.spool.isOpen() || l.levels.count > kEffectClipSamples) {
        spoolBuffer(b);
        return;
    }
    const std::size_t needed = l.pcm.size() + std::size_t(b.count);
    if (l.pcm.capacity() < needed) {
        // Growth at least doubles but stops at the clip limit: with a capacity of 8192 and 10000
        // needed, 16384 is reserved. The check above ensures that the limit is never below what is
        // needed.
        const std::size_t capacity =
            std::min<std::size_t>(std::max(needed, 2 * l.pcm.capacity()), std::size_t(kEffectClipSamples));
        // The budget is asked for the capacity, not the samples in use, and before the allocation
        // is made.
        if (!runtime.reserveEffectBytes(std::int64_t(capacity) * 4))
            return fail(QStringLiteral("音效解码容量超过 32 MiB PCM 总缓存预算，请停止其它音效后重试"));
        l.pcm.reserve(capacity);
    }
    l.pcm.insert(l.pcm.end(), b.samples, b.samples + b.count);
}

void Loader::onError(const QString &message)
{
    if (!load->done)
        fail(message);
}

// Turns the gathered samples into a cache entry and marks the clip ready. Nothing enters the cache
// unless the load is current, has samples and its source is unchanged.
void Loader::onFinished()
{
    Load &l = *load;
    if (l.done)
        return;
    if (!current())
        return finish();
    if (l.levels.count == 0)
        return fail(QStringLiteral("音效中没有可用音频（若含封面/视频轨请导出为纯音频后再试）"));
    // The key is computed again from the file; a difference means the decoded sound no longer
    // belongs to the file now at that path.
    if (effectSourceKey(l.path) != l.key)
        return fail(QStringLiteral("准备时素材发生变化，请重新准备"));

    EffectClipState &c = clips();
    EffectCache entry;
    entry.sourceKey = l.key;
    if (l.spool.isOpen()) {
        // Flushed first so that buffered bytes are counted; the size must then match the samples
        // exactly at 4 bytes each.
        if (!l.spool.flush() || l.spool.size() != l.levels.count * 4)
            return fail(QStringLiteral("音效磁盘缓存不完整，未开始播放"));
        const QString name = l.spool.fileName();
        l.spool.close();
        // The sample count is halved into stereo frames. The clip takes a share of the reservation
        // and of the spool, so both outlast this load.
        entry.diskPcm = std::make_shared<const EffectDiskPcm>(name, l.levels.count / 2, l.reservation, c.spool);
        l.spool.setAutoRemove(false);
        entry.analysis = streamedEffectAnalysis(l.levels);
        // Together with the disabled auto-removal this keeps finish() and the load's destruction
        // from deleting a file the clip now uses.
        l.committed = true;
    } else {
        // The cached vector takes over the allocation as it is, unused capacity included, so the
        // capacity is what counts.
        if (!runtime.reserveEffectBytes(std::int64_t(l.pcm.capacity()) * 4))
            return fail(QStringLiteral("音效解码容量超过 8 MiB 缓存预算，未开始播放"));
        // The analysis must come before the samples are moved into the entry.
        entry.analysis = analyzeEffectPcm(l.pcm);
        if (entry.analysis.isEmpty())
            return fail(QStringLiteral("音效包含无效采样值，未准备或播放"));
        entry.pcm = std::make_shared<const std::vector<float>>(std::move(l.pcm));
    }
    entry.lastUsed = ++c.cacheClock;
    // Taken out before the entry is moved into the cache; the record needs it afterwards.
    const QJsonObject analysis = entry.analysis;
    c.cache.push_back(std::move(entry));
    QJsonObject &r = c.preparations[std::size_t(l.id)];
    setStatus(r, "ready");
    r.insert(QStringLiteral("analysis"), analysis);
    finish();
    runtime.broadcast(false);
}

} // namespace

void Runtime::prepareEffect(const QJsonObject &args)
{
    EffectClipState &clips = core_->effectClips;
    const int id = args.value(QStringLiteral("id")).toInt(0);
    const QString path = args.value(QStringLiteral("path")).toString();
    const QString key = effectSourceKey(path);
    // A clip has at most one place in the queue: a new request drops the old one and goes to the
    // end.
    clips.queue.removeIf([id](const QJsonObject &q) { return q.value(QStringLiteral("id")).toInt(-1) == id; });
    QJsonObject &r = clips.preparations[std::size_t(id)];
    if (clips.loadsActive > 0 && clips.loadingId == id) {
        if (r.value(QStringLiteral("sourceKey")).toString() == key)
            return; // the running load prepares this very file
        // Another file was chosen for the clip being loaded. The routine is copied before the call
        // because finish() clears the stored one.
        if (const std::function<void()> cancel = clips.cancelLoad)
            cancel();
    }
    // Written after the cancel, so that the old load cannot change the new request's record.
    r = record(id, path, key, "queued");
    if (answerFromCache(clips, id, key))
        return;
    clips.queue.append(QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("path"), path}});
    advanceEffectPreparation();
}

void Runtime::advanceEffectPreparation()
{
    EffectClipState &clips = core_->effectClips;
    // The request stays in the queue while audio is being changed or a clip is loading; it is
    // taken out only when it can be started.
    if (audioMutationBusy() || clips.loadsActive != 0 || clips.queue.isEmpty())
        return;
    const QJsonObject request = clips.queue.takeFirst();
    loadEffect(request.value(QStringLiteral("path")).toString(), request);
}

void Runtime::loadEffect(const QString &path, const QJsonObject &request)
{
    CoreState &core = *core_;
    EffectClipState &clips = core.effectClips;
    if (audioMutationBusy())
        return;
    // Computed anew, since the file may have changed while the request was waiting.
    const QString key = effectSourceKey(path);
    const int id = request.value(QStringLiteral("id")).toInt(-1);
    if (id < 0 || id > 31)
        return;
    clips.preparations[std::size_t(id)] = record(id, path, key, "preparing");
    if (answerFromCache(clips, id, key)) {
        // No load runs here, so no finish() would move the queue on; this does, without nesting
        // one start in another.
        QTimer::singleShot(0, this, [this] { advanceEffectPreparation(); });
        return;
    }
    if (clips.loadsActive != 0)
        return;

    auto load = std::make_shared<Load>();
    load->id = id;
    load->path = path;
    load->key = key;
    load->generation = core.effectLoadGeneration;
    clips.loadsActive = 1;
    clips.loadingId = id;

    QString source;
    // Sets source to what the decoder shall read, while path and key go on describing the user's
    // file for the later comparison.
    load->copy = makeDecodingCopy(path, QStringLiteral("parv-sfx-"), source);

    load->decoder = clips.makeDecoder(this);
    load->silence = new QTimer(this);
    load->silence->setSingleShot(true);
    load->silence->setInterval(decoderSilenceLimitMs);

    // The load owns the decoder. Strong references in the decoder's handlers could close a circle
    // and keep both alive for good.
    std::weak_ptr<Load> weak = load;
    // Wraps a Loader method as a handler that does nothing once the load is gone.
    const auto with = [this, weak](auto step) {
        return [this, weak, step](auto &&...arguments) {
            if (std::shared_ptr<Load> l = weak.lock()) {
                Loader loader(*this, l);
                (loader.*step)(arguments...);
            }
        };
    };
    connect(load->silence, &QTimer::timeout, this, [this, weak] {
        if (std::shared_ptr<Load> l = weak.lock(); l && !l->done)
            Loader(*this, l).fail(QStringLiteral("音效解码超时，未准备或播放"));
    });
    // The strong reference that keeps the load alive between reports, until finish() clears it. It
    // is set before the decoder starts; set afterwards, it could revive a load that had already
    // ended.
    clips.cancelLoad = [this, load] { Loader(*this, load).finish(); };
    load->silence->start();
    load->decoder->start(source, EffectDecoderHandlers{with(&Loader::onBuffer), with(&Loader::onError),
                                                       with(&Loader::onFinished)});
}

// Cancels everything waiting or running. The queue is emptied first, so the advance that finish()
// schedules finds nothing to start.
void Runtime::abortEffectPreparation()
{
    CoreState &core = *core_;
    EffectClipState &clips = core.effectClips;
    clips.queue.clear();
    for (QJsonObject &r : clips.preparations) {
        if (r.value(QStringLiteral("status")).toString() == u"queued")
            setStatus(r, "unloaded");
    }
    // Raised before the cancel, so the running load already counts as stale.
    ++core.effectLoadGeneration;
    if (const std::function<void()> cancel = clips.cancelLoad)
        cancel();
}

bool Runtime::reserveEffectBytes(std::int64_t bytes)
{
    // The playing voices are passed along with the cache, so both enter the budget.
    return reserveEffectMemory(core_->effectClips.cache, core_->effectVoices, bytes);
}

bool Runtime::reserveEffectDiskBytes(std::int64_t bytes, EffectDiskReservation *reservation)
{
    return reserveEffectDisk(core_->effectClips.cache, core_->effectVoices, bytes, reservation);
}

bool Runtime::effectPreparationPending() const
{
    const EffectClipState &clips = core_->effectClips;
    // A set cancel routine also counts as pending, as it still holds a load.
    return clips.loadsActive > 0 || !clips.queue.isEmpty() || bool(clips.cancelLoad);
}

} // namespace parv::engine
