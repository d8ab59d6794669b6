// The smart-tuning operations: a take started, cancelled or given a reference recording, the comparison
// on the monitor switched, the proposal applied or undone, a channel's smart parameters reset. Each
// answers {"ok", "error"} and broadcasts the state after every change it made. Main thread.

#include "runtime/TuningHost.h"

#include "audio/WasapiAudio.h"
#include "base/Reply.h"
#include "devices/AudioLifecycle.h"
#include "runtime/CoreState.h"
#include "runtime/SessionState.h"
#include "runtime/TuningRuntime.h"
#include "session/SessionModel.h"
#include "tuning/TuningDomain.h"
#include "tuning/TuningEq.h"
#include "tuning/TuningGraphJob.h"
#include "tuning/TuningState.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QUrl>

#include <sys/stat.h>
#include <unistd.h>

namespace parv::engine {

namespace {

// Carries a tuning take from start to applied document and back. tuningCommand routes each
// operation to a handler; starting a take records the document, revision, bindings, audio
// generation and drop count it belongs to, and applying compares them again before the proposal
// may replace the session. Apply and undo go through configureTuningDocument, which puts the
// previous document back if the bus settings cannot follow. Handlers refuse before they change the
// take where they can, and clear a running comparison before they touch the session. The limit
// below is 64 × 1024 × 1024 bytes.
constexpr qint64 kReferenceBytes = 67108864;

// Args whose keys are exactly these, each a string.
bool exactStrings(const QJsonObject &args, std::initializer_list<const char *> keys)
{
    // With distinct names in the list, an equal count plus the presence of each name rules out
    // extra keys. {"path": "a", "x": "b"} fails here against {"path"}.
    if (args.size() != qsizetype(keys.size()))
        return false;
    // A missing key yields an undefined value, which is not a string, so absence and wrong type
    // are caught together. An empty string passes; tuningReference relies on that.
    for (const char *key : keys)
        if (!args.value(QLatin1String(key)).isString())
            return false;
    return true;
}

// A cancelled job still counts until it reports finished, so a new take cannot overlap one that is
// winding down.
bool jobUnderWay(const std::shared_ptr<TuningGraphJob> &job)
{
    return job && !job->finished();
}

// True when at least one saved input binding names the source; an empty list feeds nothing.
bool bindingFeeds(const QJsonArray &bindings, const QString &sourceId)
{
    for (const QJsonValue &binding : bindings)
        if (binding.toObject().value(QLatin1String("sourceId")).toString() == sourceId)
            return true;
    return false;
}

// A regular, readable file of at most 64 MiB, as its canonical path; empty when it is not.
QString readableReference(QString path)
{
    // The URL form is turned into a local path first, so the checks below see the same path that
    // is looked up on disk.
    if (path.startsWith(QLatin1String("file:")))
        path = QUrl(path, QUrl::TolerantMode).toLocalFile();
    // The system call stops at a NUL, so such a path would be checked as its prefix and stored whole.
    if (path.contains(QChar(u'\0')))
        return {};
    const QByteArray native = QFile::encodeName(path);
    struct stat facts {};
    // The order is needed: the mode and size are meaningful once stat has succeeded. stat follows
    // links, so a link to a regular file passes while a folder or pipe does not. A file of exactly
    // 67108864 bytes is accepted, one byte more is refused.
    if (native.isEmpty() || ::stat(native.constData(), &facts) != 0 || !S_ISREG(facts.st_mode)
        || facts.st_size > kReferenceBytes || ::access(native.constData(), R_OK) != 0)
        return {};
    // Empty if the file has vanished since the checks, which the caller treats like any other
    // unreadable file.
    return QFileInfo(path).canonicalFilePath();
}

} // namespace

QJsonObject TuningHost::tuningCommand(const QString &op, const QJsonObject &args)
{
    QJsonObject answer;
    // Operations with arguments come first and check their own; the isEmpty test then covers the
    // rest. An unknown op with arguments is therefore refused for the arguments, not for its name.
    // Refusals returned directly from this chain skip the change counter, while refusals from a
    // handler are counted.
    if (op == QLatin1String("tuningReference"))
        answer = tuningReference(args);
    else if (op == QLatin1String("tuningCompare"))
        answer = tuningCompare(args);
    else if (op == QLatin1String("tuningReset"))
        answer = tuningReset(args);
    else if (op == QLatin1String("tuningStart"))
        answer = tuningStart(args);
    else if (!args.isEmpty())
        return reply(false, QStringLiteral("此调音操作不接受额外参数"));
    else if (op == QLatin1String("tuningCancel"))
        answer = tuningCancel();
    else if (op == QLatin1String("tuningApply"))
        answer = tuningApply();
    else if (op == QLatin1String("tuningUndo"))
        answer = tuningUndo();
    else
        return reply(false, QStringLiteral("未知智能调音操作"));
    // Operations are rare: every one counts as a change of the state block.
    ++state_.changes;
    return answer;
}

// Starts a take on one microphone of one channel. The checks run before anything of the previous
// take is reset, so a refused start leaves its proposal and status in place.
QJsonObject TuningHost::tuningStart(const QJsonObject &args)
{
    TuningState &tuning = state_;
    CoreState &core = runtime_.coreState();
    const SessionState &session = runtime_.sessionState();
    if (!exactStrings(args, {"channelId", "sourceId"}))
        return reply(false, QStringLiteral("请选择当前麦克风及所属通道"));
    if (tuning.jobRunning() || jobUnderWay(tuning.baselineJob) || jobUnderWay(tuning.comparisonJob))
        return reply(false, QStringLiteral("正在结束上一次本地分析或比较准备，请稍后重试"));
    const QString channelId = args.value(QLatin1String("channelId")).toString();
    const QString sourceId = args.value(QLatin1String("sourceId")).toString();
    const QJsonObject document = session.model.document();
    const QJsonObject source = tuning::find(document.value(QLatin1String("sources")).toArray(), sourceId);
    const QJsonObject channel = tuning::find(document.value(QLatin1String("channels")).toArray(), channelId);
    // The source must be flagged as a microphone, be a device, and be listed by the chosen
    // channel; a microphone that belongs to another channel is refused.
    if (!source.value(QLatin1String("microphone")).toBool()
        || source.value(QLatin1String("kind")).toString() != QLatin1String("device")
        || !channel.value(QLatin1String("sourceIds")).toArray().contains(QJsonValue(sourceId)))
        return reply(false, QStringLiteral("仅分析所选通道中的真实麦克风输入"));
    QString error;
    if (!validateTuningDomain(document, channelId, sourceId, error))
        return reply(false, error);
    if (tuningSafetyMuted(runtime_))
        return reply(false, QStringLiteral("安全静音期间不采集分析音频，请先确认麦克风状态"));
    const std::shared_ptr<WasapiAudio> host = core.audioHost;
    // Audio must already be running with this source bound, since a take listens to the existing
    // input and opens no device itself.
    if (!core.running || !host || !bindingFeeds(core.savedInputBindings, sourceId))
        return reply(false, QStringLiteral("请先选择麦克风声道并启动音频；分析不会替你开启设备或直播发送"));
    // Capture memory is reserved before the old take is cleared, so running out of it costs the
    // user nothing.
    if (!tuning.analyser.beginCapture())
        return reply(false, QStringLiteral("无法预留本地分析内存，保持原效果"));
    // The reservation just made is given up again if the comparison cannot be cleared; otherwise
    // the analyser would stay in capture without a take.
    if (!clearTuningComparison(error)) {
        tuning.analyser.reset();
        return reply(false, error);
    }

    // Marks results of earlier takes as stale: tuningApply accepts a proposal whose
    // proposalGeneration equals this number.
    ++tuning.generation;
    tuning.jobCancel.reset();
    tuning.job = {};
    // From here the take's identity is recorded. tuningApply compares the revision, bindings and
    // audio generation with the live ones, and baseDocument is what tuningUndo restores.
    tuning.baseDocument = document;
    tuning.proposal = {};
    tuning.sourceId = sourceId;
    tuning.channelId = channelId;
    tuning.sessionRevision = session.revision;
    tuning.bindings = core.savedInputBindings;
    tuning.audioGeneration = core.audioGeneration;
    tuning.startedTicks = AudioDeadlineClock::now();
    // A baseline, not a zero: with 3 drops at the start, a count of 4 at apply time means audio
    // was lost during or after the take, and the proposal is refused.
    tuning.dropsAtStart = host->calibrationDrops();
    // Set before the baseline is begun, so a status written by that step is not overwritten here.
    tuning.setStatus(QStringLiteral("preparing"),
                     QStringLiteral("正在只读准备分析前完整状态；监听与直播继续使用正式效果，可随时取消。"));
    beginTuningBaseline(error);
    runtime_.broadcast(true);
    return reply(true, QString());
}

// Answers ok even with no take under way. The status returns to idle after the analysis,
// calibration and take have been dropped.
QJsonObject TuningHost::tuningCancel()
{
    TuningState &tuning = state_;
    const CoreState &core = runtime_.coreState();
    cancelTuningAnalysis();
    if (core.audioHost)
        core.audioHost->endCalibration(true);
    tuning.dropTake();
    tuning.setStatus(QStringLiteral("idle"));
    runtime_.broadcast(true);
    return reply(true, QString());
}

QJsonObject TuningHost::tuningReference(const QJsonObject &args)
{
    TuningState &tuning = state_;
    if (!exactStrings(args, {"path"}))
        return reply(false, QStringLiteral("请选择参考音频"));
    if (tuning.jobRunning() || tuning.statusIn({"preparing", "environment", "voice"}))
        return reply(false, QStringLiteral("请先结束当前分析"));
    const QString path = args.value(QLatin1String("path")).toString();
    QString reference;
    // An empty path is a valid request: it skips the file check and clears the stored reference.
    if (!path.isEmpty()) {
        reference = readableReference(path);
        if (reference.isEmpty())
            return reply(false, QStringLiteral("参考音频不可读或超过64 MiB"));
    }
    QString error;
    // The last step that can refuse comes before the first change, so on failure the old reference
    // and proposal are both kept.
    if (!clearTuningComparison(error))
        return reply(false, error);
    cancelTuningAnalysis();
    tuning.referenceFile = reference;
    tuning.analyser.reset();
    // The old proposal was made without this reference. Emptying it also makes tuningApply refuse
    // until a new take has finished.
    tuning.proposal = {};
    tuning.setStatus(QStringLiteral("idle"));
    runtime_.broadcast(true);
    return reply(true, QString());
}

// Turns the comparison off, switches a prepared one, redirects one still in preparation, or starts
// a new one, in that order of tests.
QJsonObject TuningHost::tuningCompare(const QJsonObject &args)
{
    TuningState &tuning = state_;
    const QString mode = args.value(QLatin1String("mode")).toString();
    if (!exactStrings(args, {"mode"})
        || (mode != QLatin1String("off") && mode != QLatin1String("original") && mode != QLatin1String("proposed")))
        return reply(false, QStringLiteral("请选择原链、提案链或退出比较"));
    QString error;
    if (mode == QLatin1String("off")) {
        const bool ok = clearTuningComparison(error);
        runtime_.broadcast(true);
        QJsonObject answer = reply(ok, error);
        // Leaving may need more time than this call. The answer then says accepted and pending, so
        // the client waits for the state instead of reading it as a plain failure.
        if (tuning.comparisonClearing) {
            answer.insert(QStringLiteral("accepted"), true);
            answer.insert(QStringLiteral("pending"), true);
        }
        return answer;
    }
    if (tuning.comparisonClearing)
        return reply(false, QStringLiteral("正在安全退出比较，请稍后重试"));
    // A non-zero id means a comparison exists. If it is ready the audio host switches at once, and
    // a failed switch leaves the recorded mode unchanged; if not, the wish is just recorded.
    if (tuning.comparisonId != 0) {
        if (tuning.comparisonState.value(QLatin1String("ready")).toBool()) {
            const std::shared_ptr<WasapiAudio> host = runtime_.coreState().audioHost;
            const auto selection =
                mode == QLatin1String("original") ? WasapiAudio::Original : WasapiAudio::Proposed;
            if (!host || !host->selectComparison(tuning.comparisonId, selection, error))
                return reply(false, host ? error : QString());
        }
        tuning.comparisonMode = mode;
        runtime_.broadcast(true);
        return reply(true, QString());
    }
    // A preparation already running takes over the new mode rather than being started twice. A
    // cancelled one does not qualify, so the request goes on to startTuningComparison.
    if (tuning.comparisonJob && !tuning.comparisonJob->cancelled.load(std::memory_order_relaxed)
        && !tuning.comparisonJob->finished()) {
        tuning.comparisonMode = mode;
        return reply(true, QString());
    }
    if (!startTuningComparison(mode, error)) {
        // The failure is put into the state as well as the answer, so other clients see the
        // comparison as unavailable and off.
        tuning.comparisonState = {{QStringLiteral("status"), QStringLiteral("unavailable")},
                                  {QStringLiteral("mode"), QStringLiteral("off")},
                                  {QStringLiteral("ready"), false},
                                  {QStringLiteral("message"), error}};
        runtime_.broadcast(true);
        return reply(false, error);
    }
    runtime_.broadcast(true);
    return reply(true, QString());
}

// Puts a whole document into the session for apply and undo. False means the document is not in
// force; the error says why.
bool TuningHost::configureTuningDocument(const QJsonObject &document, QString &error)
{
    SessionState &session = runtime_.sessionState();
    // The document is loaded into a copy, so one that does not load leaves the live session
    // untouched.
    SessionModel next = session.model;
    if (!next.load(document, error))
        return false;
    const SessionModel previous = session.model;
    // Must be read before configureSession, because the session's revision may move there and the
    // comparison would then say nothing about the take.
    const bool current = state_.sessionRevision == session.revision;
    if (!runtime_.configureSession(next, error, false, true, false, {}, false, false))
        return false;
    if (runtime_.mirrorSessionSettings(error))
        return true;
    // The chain already changed but its bus settings cannot follow: the previous document goes back before
    // the refusal is answered, and a take that fitted it still does.
    QString restoring;
    if (!runtime_.configureSession(previous, restoring, false, true, false, {}, false, false)) {
        error += QStringLiteral("；") + restoring;
        return false;
    }
    // Restoring gives the same document under a possibly newer revision. If a take was made at 7
    // and the two configurations end at 9, it is moved to 9, or tuningApply would reject it for a
    // document that did not change. A take that was already stale stays so.
    if (current)
        state_.sessionRevision = session.revision;
    return false;
}

QJsonObject TuningHost::tuningApply()
{
    TuningState &tuning = state_;
    const CoreState &core = runtime_.coreState();
    const SessionState &session = runtime_.sessionState();
    const std::shared_ptr<WasapiAudio> host = core.audioHost;
    // The proposal counts while nothing it was measured against has moved: same session revision,
    // bindings, audio generation and take, no safety mute, and no drops since the start. Without
    // an audio host the running and drop tests are skipped.
    const bool valid = tuning.statusName() == QLatin1String("ready")
                       && tuning.sessionRevision == session.revision && tuning.bindings == core.savedInputBindings
                       && !tuning.proposal.isEmpty() && tuning.audioGeneration == core.audioGeneration
                       && tuning.proposalGeneration == tuning.generation && !tuningSafetyMuted(runtime_)
                       && (!host || (host->running() && host->calibrationDrops() == tuning.dropsAtStart));
    if (!valid)
        return reply(false, QStringLiteral("分析无效或设备、设置已改变，请重新调音"));
    QString error;
    // Short-circuits: the session is not configured unless the comparison was cleared first.
    if (!clearTuningComparison(error) || !configureTuningDocument(tuning.proposal, error))
        return reply(false, error);
    // History is written after the change has succeeded, so a refused apply adds no undo step.
    runtime_.rememberSession(tuning.baseDocument);
    runtime_.startSceneSaveTimer();
    // Two fields are replaced inside the existing status, which keeps whatever else it holds about
    // the take.
    tuning.status.insert(QStringLiteral("status"), QStringLiteral("applied"));
    tuning.status.insert(QStringLiteral("message"), QStringLiteral("已应用；参数保持固定，可手动修改或撤销。"));
    // Follows the revision made by applying. tuningUndo compares it again, so undo is available
    // until the session is changed by something else.
    tuning.sessionRevision = session.revision;
    runtime_.broadcast(true);
    return reply(true, QString());
}

QJsonObject TuningHost::tuningUndo()
{
    TuningState &tuning = state_;
    const SessionState &session = runtime_.sessionState();
    if (tuning.statusName() != QLatin1String("applied") || tuning.sessionRevision != session.revision)
        return reply(false, QStringLiteral("设置已改变，请使用效果历史撤销"));
    QString error;
    if (!clearTuningComparison(error))
        return reply(false, error);
    // Taken before the base document replaces it, since this is the version the history must keep.
    const QJsonObject applied = session.model.document();
    if (!configureTuningDocument(tuning.baseDocument, error))
        return reply(false, error);
    runtime_.rememberSession(applied);
    runtime_.startSceneSaveTimer();
    tuning.sessionRevision = session.revision;
    // Back to ready with the revision updated above, so the same proposal can be applied again if
    // the other conditions of tuningApply still hold.
    tuning.status.insert(QStringLiteral("status"), QStringLiteral("ready"));
    runtime_.broadcast(true);
    return reply(true, QString());
}

QJsonObject TuningHost::tuningReset(const QJsonObject &args)
{
    TuningState &tuning = state_;
    const CoreState &core = runtime_.coreState();
    const SessionState &session = runtime_.sessionState();
    const QString channelId = args.value(QLatin1String("channelId")).toString();
    if (!exactStrings(args, {"channelId"}) || channelId.isEmpty())
        return reply(false, QStringLiteral("请选择需要恢复智能参数默认的麦克风通道"));
    const QJsonObject current = session.model.document();
    QJsonObject document;
    QString error;
    // The defaults are written to a separate document, which leaves the current one available for
    // the comparison and the history below.
    if (!resetTuningParameters(current, channelId, document, error))
        return reply(false, error);
    SessionModel next = session.model;
    if (!next.load(document, error))
        return reply(false, error);
    // Both models are rendered with the same scene settings, so a difference comes from the reset
    // itself. Any difference means it reached beyond the smart parameters, and it is refused
    // before the take or session is touched.
    const QJsonObject scene = runtime_.sceneSettings();
    if (next.legacySnapshot(scene) != session.model.legacySnapshot(scene))
        return reply(false, QStringLiteral("恢复范围超出智能参数，原设置保持不变"));
    if (!clearTuningComparison(error))
        return reply(false, error);

    if (tuning.baselineJob)
        tuning.baselineJob->cancelled.store(true, std::memory_order_relaxed); // a flag, nothing published
    if (tuning.jobCancel)
        tuning.jobCancel->store(true, std::memory_order_relaxed);
    // A cancelled task may still deliver a result; the raised generation keeps it from matching.
    ++tuning.generation;
    if (core.audioHost)
        core.audioHost->endCalibration(true);
    tuning.dropTake();
    // A running job keeps its handle and cancel flag, so tuningStart goes on refusing until it has
    // ended.
    if (!tuning.jobRunning()) {
        tuning.job = {};
        tuning.jobCancel.reset();
    }
    tuning.bindings = {};
    tuning.sourceId.clear();
    tuning.channelId.clear();
    tuning.proposalGeneration = 0;
    tuning.audioGeneration = 0;
    tuning.sessionRevision = 0;
    tuning.dropsAtStart = 0;
    tuning.startedTicks = 0;
    tuning.setStatus(QStringLiteral("idle"));

    // If the parameters were already at their defaults, the take is still dropped, but the
    // session, history and save timer are left alone.
    const bool changed = document != current;
    if (changed) {
        // The take is already gone at this point, so a failure is shown through the status and
        // does not bring the proposal back.
        if (!runtime_.configureSession(next, error, false, true, false, {}, false, false)) {
            tuning.status = failedStatus(QStringLiteral("恢复智能参数默认未完成；未保存默认参数。"));
            runtime_.broadcast(true);
            return reply(false, error);
        }
        runtime_.rememberSession(current);
        runtime_.startSceneSaveTimer();
    }
    tuning.status.insert(QStringLiteral("message"), QStringLiteral("已恢复智能参数默认；锁定项和手工效果保持不变。"));
    runtime_.broadcast(true);
    QJsonObject answer = reply(true, QString());
    // Lets the client tell a reset that altered the document from one that found nothing to do;
    // both answer ok.
    answer.insert(QStringLiteral("changed"), changed);
    return answer;
}

} // namespace parv::engine
