// The A/B comparison of the monitor from the main thread: the checks before a build, the build handed to
// a control thread of its own, and the poll that installs it, follows the loudness matching, selects the
// wished side and leaves when anything the comparison rests on changed. The live output never hears it.

#include "runtime/TuningHost.h"

#include "audio/WasapiAudio.h"
#include "base/StorageLocation.h"
#include "plugins/ControlWorker.h"
#include "plugins/WorkerLocation.h"
#include "runtime/CoreState.h"
#include "runtime/SessionState.h"
#include "runtime/TuningRuntime.h"
#include "session/SessionModel.h"
#include "tuning/TuningComparison.h"
#include "tuning/TuningGraphJob.h"
#include "tuning/TuningState.h"

#include <QCoreApplication>

#include <cmath>

namespace parv::engine {

namespace {

// Builds the state for phases in which neither side can be heard, hence mode off and ready false;
// the poll overwrites both once a snapshot of the installed comparison arrives.
QJsonObject comparisonState(const char *status, const QString &message)
{
    return {{QStringLiteral("status"), QLatin1String(status)},
            {QStringLiteral("mode"), QStringLiteral("off")},
            {QStringLiteral("ready"), false},
            {QStringLiteral("message"), message}};
}

// Which of the comparison's own checks ended it and the difference it last measured; empty when it
// ended for another reason (the monitor, a plug-in, the chain).
QJsonObject comparisonEnding(const WasapiAudio::ComparisonSnapshot &snapshot)
{
    using Failure = parv::LoudnessComparison::Failure;
    // Pairs each failure the comparison finds by itself with the name shown in the state. A
    // failure code outside this table leaves the result empty.
    static constexpr struct {
        Failure failure;
        const char *name;
    } kChecks[] = {{Failure::InvalidInput, "invalidInput"},
                   {Failure::Clipping, "clipping"},
                   {Failure::NotMeasurable, "notMeasurable"},
                   {Failure::Mismatch, "mismatch"}};
    QJsonObject why;
    for (const auto &check : kChecks)
        if (snapshot.failure == std::int32_t(check.failure))
            why.insert(QStringLiteral("failure"), QLatin1String(check.name));
    // The difference is given only beside a named failure: a mismatch at 1.5 yields failure
    // "mismatch" and differenceLu 1.5, while an unlisted code with the same 1.5 yields nothing. A
    // value that is not finite has no JSON number.
    if (!why.isEmpty() && std::isfinite(snapshot.differenceLu))
        why.insert(QStringLiteral("differenceLu"), snapshot.differenceLu);
    return why;
}

} // namespace

// The monitor is an explicit, normal listening path: no mute, no live copy, no audition.
static bool normalMonitor(const Runtime &runtime)
{
    // Asked at the start and again before the install, so a mute or an audition begun during the
    // build keeps the comparison out. previewMuted is not part of it; the start tests that
    // separately.
    const CoreState &core = runtime.coreState();
    return !core.settings.micMuted && !core.settings.emergency && !tuningSafetyMuted(runtime)
           && !core.settings.previewLive && core.auditionEffectId.isEmpty();
}

// Runs all its checks before it touches the tuning state: comparisonJob, comparisonMode and
// comparisonState are written only after the worker has accepted the build, so a false return
// leaves them as they were. True means only that the build is under way; pollTuningComparison
// installs the result.
bool TuningHost::startTuningComparison(const QString &mode, QString &error)
{
    TuningState &tuning = state_;
    CoreState &core = runtime_.coreState();
    SessionState &session = runtime_.sessionState();
    const std::shared_ptr<TuningGraphJob> &baseline = tuning.baselineJob;
    // Base document, proposal and baseline must all belong to the present take. A baseline of
    // generation 5 is refused once tuning.generation is 6, even if its plug-ins still match. The
    // null test on baseline has to come before its fields are read.
    const bool current = tuning.statusIn({"ready", "applied"}) && !tuning.baseDocument.isEmpty()
                         && !tuning.proposal.isEmpty() && tuning.sessionRevision == session.revision
                         && tuning.bindings == core.savedInputBindings && baseline
                         && baseline->tuningGeneration == tuning.generation
                         && baseline->audioGeneration == core.audioGeneration && tuningPluginIdentityMatches(baseline);
    if (!current) {
        // The baseline's own error comes first, since it names the actual cause, such as a plug-in
        // without snapshot support; the general text covers a baseline that is absent, unfinished
        // or outdated.
        error = baseline && baseline->finished() && !baseline->error.isEmpty()
                    ? baseline->error
                    : QStringLiteral("分析前完整状态或当前参数已失效，请重新分析后比较");
        return false;
    }
    const std::shared_ptr<WasapiAudio> host = core.audioHost;
    if (!host || !session.sessionGraph || !host->running() || !normalMonitor(runtime_) || core.previewMuted) {
        error = QStringLiteral("请使用明确的正常监听；直播监听、静音或单效果试听期间不比较整链");
        return false;
    }
    // A cancelled build stays in comparisonJob until its worker finishes, so this keeps a second
    // build from starting beside it.
    if (tuning.comparisonJob && !tuning.comparisonJob->finished()) {
        error = QStringLiteral("正在结束上一次比较准备，请稍后重试");
        return false;
    }
    // A proposal that changes nothing counts as the original chain.
    const QJsonObject committed = session.model.document();
    // formalSide tells which side the committed chain is: 0 for the original, 1 for the proposal.
    // The build always makes the other one. After an apply, committed equals the proposal, so the
    // side becomes 1 and the base document is built.
    std::int32_t formalSide = 0;
    QJsonObject other = tuning.proposal;
    if (committed != tuning.baseDocument) {
        if (committed != tuning.proposal) {
            error = QStringLiteral("当前正式链与原链、提案链均不一致，请重新分析");
            return false;
        }
        formalSide = 1;
        other = tuning.baseDocument;
    }
    const QJsonObject preview = runtime_.previewSelection();
    const QString mixId = preview.value(QLatin1String("mixId")).toString();
    const QString endpointId = preview.value(QLatin1String("endpointId")).toString();
    if (mixId.isEmpty() || endpointId.isEmpty()) {
        error = QStringLiteral("请先绑定明确的监听设备，再比较整链效果");
        return false;
    }
    TuningComparisonBuild build;
    if (!build.model.load(other, error))
        return false;
    // The routes are handed over as a local copy, because materializing the other chain must not
    // alter the routes the running engine uses.
    Runtime::EffectRoutes routes = core.effectRoutes;
    if (!Runtime::materializeEffects(build.model, routes, build.config, error))
        return false;

    // Records what the build rests on. The poll compares these values with the current ones before
    // installing, so a change during the build, such as routingRevision going from 7 to 8,
    // prevents the install.
    auto job = std::make_shared<TuningGraphJob>();
    job->document = committed;
    job->sessionRevision = session.revision;
    job->tuningGeneration = tuning.generation;
    job->audioGeneration = core.audioGeneration;
    job->routingRevision = core.routingRevision;
    job->formalEpoch = host->comparisonFormalEpoch();
    job->inputBindings = core.savedInputBindings;
    job->sessionBindings = core.savedOutputBindings;
    job->formalSide = formalSide;
    // Incremented before use, so the number differs from the previous job's; the poll uses it to
    // tell this comparison's snapshots from those of another.
    job->comparisonId = ++core.jobSequence;
    for (const auto &[key, target] : baseline->targets)
        job->targets.emplace(key, target);
    // Missing channel numbers fall back to 0. The binding is marked valid because both ids were
    // found to be non-empty above.
    job->monitor = {endpointId, SessionModel::graphId(mixId), preview.value(QLatin1String("left")).toInt(0),
                    preview.value(QLatin1String("right")).toInt(0), true};

    job->worker = plugins::ControlWorker::create();
    if (!job->worker || !runtime_.rememberPluginWorker(job->worker)) {
        error = QStringLiteral("比较控制资源不足，正式效果保持不变");
        return false;
    }
    build.job = job;
    build.worker = job->worker;
    build.workerPath = plugins::workerPath(QCoreApplication::applicationDirPath());
    const QString local = storage::writableLocation(QStandardPaths::AppLocalDataLocation);
    build.safetyRoot = local + QStringLiteral("/plugin-run-safety");
    build.quarantine = local + QStringLiteral("/plugin-quarantine");
    // A function set in detail::comparisonPluginPrepare takes the place of the real plug-in
    // preparation.
    build.prepare = detail::comparisonPluginPrepare ? detail::comparisonPluginPrepare : &plugins::IsolatedPlugin::prepare;
    // The build moves into shared ownership, so the task can keep it after this function has
    // returned; the local build must not be used from here on.
    auto held = std::make_shared<TuningComparisonBuild>(std::move(build));
    if (!job->worker->submit([held]() mutable {
            runTuningComparisonBuild(*held);
            held.reset(); // the configuration and its instances go here, on the control thread
        })) {
        error = QStringLiteral("比较控制队列繁忙，正式链保持不变");
        return false;
    }
    // The wish is only stored here. The poll acts on it once the loudness is matched, and until
    // then the monitor stays on the committed chain.
    tuning.comparisonJob = job;
    tuning.comparisonMode = mode;
    tuning.comparisonState =
        comparisonState("preparing", QStringLiteral("正在准备独立完整链；监听继续使用正式效果，直播保持不变。"));
    error.clear();
    return true;
}

// Works in a fixed order: finish a pending clearing, collect a finished build, then follow the
// installed comparison. A build installed in this call can therefore be followed in the same call.
void TuningHost::pollTuningComparison()
{
    TuningState &tuning = state_;
    CoreState &core = runtime_.coreState();
    const SessionState &session = runtime_.sessionState();
    QString error;
    // Tries the clearing again on each poll. It stops here if the host refuses or audio work is
    // still busy; after a confirmed clearing it goes on, so that a finished build is still
    // collected.
    if (tuning.comparisonClearing && (!clearTuningComparison(error) || tuning.comparisonClearing))
        return;
    const std::shared_ptr<WasapiAudio> host = core.audioHost;

    // The local pointer keeps the job alive after the member is reset, which makes sure that a
    // result is handled once.
    if (const std::shared_ptr<TuningGraphJob> job = tuning.comparisonJob; job && job->finished()) {
        tuning.comparisonJob.reset();
        // A cancelled build is dropped without a message, since clearTuningComparison has already
        // set the state to show.
        if (!job->cancelled.load(std::memory_order_relaxed)) {
            const bool installable =
                job->tuningGeneration == tuning.generation && job->sessionRevision == session.revision
                && job->audioGeneration == core.audioGeneration && job->routingRevision == core.routingRevision
                && job->document == session.model.document() && job->inputBindings == core.savedInputBindings
                && job->sessionBindings == core.savedOutputBindings && host && host->running()
                && host->comparisonFormalEpoch() == job->formalEpoch
                && tuningPluginIdentityMatches(tuning.baselineJob) && normalMonitor(runtime_) && job->ok;
            WasapiAudio::OutputBinding monitor;
            monitor.endpointId = job->monitor.endpointId;
            monitor.mixId = job->monitor.mixId;
            monitor.left = job->monitor.left;
            monitor.right = job->monitor.right;
            monitor.monitor = job->monitor.valid;
            // The id is stored only after the host has accepted the graph, so a nonzero
            // comparisonId stands for something that must be cleared on the host.
            if (installable
                && host->installComparison(job->graph, monitor, job->comparisonId, job->formalEpoch,
                                           parv::LoudnessComparison::Side(job->formalSide), error)) {
                tuning.comparisonId = job->comparisonId;
                tuning.comparisonState = comparisonState(
                    "matching", QStringLiteral("正在以相同实时输入匹配响度；就绪前监听继续使用正式效果，直播保持不变。"));
            } else {
                // The most specific reason wins: the build's error, then the host's, then the
                // general text for a change during the preparation.
                const QString message = !job->error.isEmpty() ? job->error
                                        : !error.isEmpty()    ? error
                                                              : QStringLiteral("准备期间设备或完整链状态已改变，比较未安装。");
                tuning.comparisonState = comparisonState("failed", message);
            }
        }
    }

    // The id is still 0 while a build is being prepared, so such polls end here.
    if (tuning.comparisonId == 0 || !host)
        return;
    const WasapiAudio::ComparisonSnapshot snapshot = host->comparisonSnapshot();
    // A snapshot with another id says nothing about this comparison; the shown state stays as it
    // is.
    if (snapshot.comparisonId != tuning.comparisonId)
        return;
    const bool failed = snapshot.state == std::uint64_t(parv::LoudnessComparison::Phase::Failed) || snapshot.detached;
    // Checked on every poll, not just at the install, because an edit, a new input binding or a
    // changed plug-in makes the two sides no longer comparable.
    const bool valid = !failed && tuningPluginIdentityMatches(tuning.baselineJob)
                       && tuning.sessionRevision == session.revision && tuning.bindings == core.savedInputBindings;
    // The failure message is set only when the clearing is complete. If it still waits for audio
    // work or was refused, the state already carries that message and must keep it.
    const auto leave = [&](const QString &message, const QJsonObject &why = {}) {
        if (clearTuningComparison(error) && !tuning.comparisonClearing)
            tuning.comparisonState = comparisonState("failed", message);
        // Said while clearing as well: the user learns why the comparison ended either way.
        for (auto it = why.begin(); it != why.end(); ++it)
            tuning.comparisonState.insert(it.key(), it.value());
    };
    if (!valid)
        return leave(QStringLiteral("比较输入、完整链或监听保护已失效，已退出并恢复正式效果。"), comparisonEnding(snapshot));
    // Updates the state in place, so keys not written below keep their last value: the matching
    // message stays until both sides are ready, and differenceLu keeps its last finite
    // measurement.
    QJsonObject &state = tuning.comparisonState;
    state.insert(QStringLiteral("ready"), snapshot.ready);
    state.insert(QStringLiteral("status"), snapshot.ready ? QStringLiteral("ready") : QStringLiteral("matching"));
    // Shows the side the host reports, not the one wished for, so the state does not run ahead of
    // what is heard.
    state.insert(QStringLiteral("mode"), snapshot.mode == 1   ? QStringLiteral("original")
                                         : snapshot.mode == 2 ? QStringLiteral("proposed")
                                                              : QStringLiteral("off"));
    if (std::isfinite(snapshot.differenceLu))
        state.insert(QStringLiteral("differenceLu"), snapshot.differenceLu);
    // No side is selected before the host reports ready; switching earlier would compare chains of
    // unmatched loudness.
    if (!snapshot.ready)
        return;
    // Any stored wish other than "original" selects the proposed chain.
    const WasapiAudio::ComparisonMode wanted =
        tuning.comparisonMode == QLatin1String("original") ? WasapiAudio::Original : WasapiAudio::Proposed;
    // Asks the host only when its side differs from the wish. With mode 0 reported and the
    // proposal wished, this poll still shows off and requests the switch; "proposed" appears once
    // a snapshot reports mode 2.
    if (snapshot.mode != wanted && !host->selectComparison(tuning.comparisonId, wanted, error))
        return leave(QStringLiteral("监听比较选择未获确认，已退出比较。"));
    state.insert(QStringLiteral("message"), QStringLiteral("整链响度已匹配；仅监听比较，直播与其他输出保持正式结果。"));
}

} // namespace parv::engine
