// Application sources: a session source of kind "application" bound to one running process of its program,
// captured, admitted into the running graph once the capture delivers, and retired into an audio-session
// lease so that its capture is destroyed on the device-work retire thread, never here. The user's choice of
// program per source is remembered and attached again whenever it runs. Main thread.

#include "runtime/Runtime.h"

#include "audio/WasapiAudio.h"
#include "control/ControlState.h"
#include "devices/AudioDeviceState.h"
#include "devices/AudioDeviceWork.h"
#include "devices/AudioSessionLease.h"
#include "devices/CaptureSources.h"
#include "runtime/CoreState.h"
#include "runtime/SessionState.h"
#include "session/SessionModel.h"
#include "sources/LoopbackCapture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QTimer>

#include <algorithm>

namespace parv::engine {

namespace {

// Zero from processInstanceId becomes an empty string, which the callers treat as no usable
// instance. Other values become lowercase hex without a prefix, so 255 gives "ff". Text keeps all
// 64 bits, which a JSON number, being a double, could not.
QString hexInstance(quint32 pid)
{
    const std::uint64_t instance = platform::LoopbackCapture::processInstanceId(pid);
    return instance ? QString::number(instance, 16) : QString();
}

// Returns a copied list in a fixed order, so a caller can change the object while it walks the
// keys.
QStringList sortedKeys(const QJsonObject &object)
{
    QStringList keys = object.keys();
    std::sort(keys.begin(), keys.end());
    return keys;
}

// The 10 ms recovery tick: one pending source per tick, so a long list never holds the main thread.
void startRecoveryTick(Runtime &runtime)
{
    CaptureSources &captures = *runtime.coreState().captures;
    if (captures.pendingRecoveries.isEmpty())
        return;
    // The timer is made on first need and parented to the runtime, which then deletes it. Later
    // calls just start it again.
    if (!captures.recoveryTimer) {
        captures.recoveryTimer = new QTimer(&runtime);
        captures.recoveryTimer->setInterval(10);
        QObject::connect(captures.recoveryTimer, &QTimer::timeout, &runtime, [&runtime] {
            CoreState &core = runtime.coreState();
            CaptureSources &state = *core.captures;
            // Returning before an id is taken leaves the queue and the timer as they are, so the
            // same id is tried again 10 ms later.
            if (runtime.audioMutationBusy())
                return;
            // With audio down the queue is dropped, not paused. Sources get their turn again once
            // something queues them anew.
            if (state.pendingRecoveries.isEmpty() || !core.audioHost || !core.running || core.settings.emergency) {
                state.pendingRecoveries.clear();
                state.recoveryTimer->stop();
                return;
            }
            // The id leaves the queue before the attempt, so a failed attempt is not repeated by
            // this timer, and pollApplicationFailures may queue the id again.
            const QString id = state.pendingRecoveries.takeFirst();
            // The selection can have been removed while the id waited.
            if (core.applicationSelections.contains(id))
                runtime.recoverApplicationSource(id);
            if (state.pendingRecoveries.isEmpty())
                state.recoveryTimer->stop();
        });
    }
    if (!captures.recoveryTimer->isActive())
        captures.recoveryTimer->start();
}

} // namespace

// Gives an empty object when no source has this id. Callers compare whole objects, so a difference
// in any field counts as a changed declaration.
QJsonObject sourceDeclaration(const SessionModel &model, const QString &sourceId)
{
    for (const QJsonValue &value : model.document().value(QLatin1String("sources")).toArray()) {
        const QJsonObject source = value.toObject();
        if (source.value(QLatin1String("id")).toString() == sourceId)
            return source;
    }
    return {};
}

// True when at least one channel lists the source. Without one, attachApplication refuses the
// source and recoverApplicationSource retires its capture.
bool Runtime::applicationHasChannel(const SessionModel &model, const QString &sourceId)
{
    for (const QJsonValue &channel : model.document().value(QLatin1String("channels")).toArray()) {
        if (channel.toObject().value(QLatin1String("sourceIds")).toArray().contains(QJsonValue(sourceId)))
            return true;
    }
    return false;
}

// Starts a capture of one process for a declared source. True means that the capture was started
// or was already running for this very instance, not that it is in the graph:
// pollApplicationPreparations does that later. The checks run before anything is changed, so a
// refused request leaves an existing capture alone. An empty expectedInstance skips the comparison
// with the instance the caller saw.
bool Runtime::attachApplication(const QString &sourceId, quint32 pid, QString &error, const QString &expectedInstance)
{
    CoreState &core = *core_;
    CaptureSources &captures = *core.captures;
    const SessionModel &model = session_->model;
    if (!applicationHasChannel(model, sourceId)) {
        error = QStringLiteral("此应用尚未加入输入通道；请先添加到卡片，未接管原声播放");
        return false;
    }
    if (!core.audioHost || !core.running || core.settings.emergency) {
        error = QStringLiteral("请先启动设备并解除紧急静音，再明确启动应用音源");
        return false;
    }
    // A pid can be given to another program after the caller read it, so the identity is derived
    // again from the live process and must equal the declared one.
    const QJsonObject declaration = sourceDeclaration(model, sourceId);
    const QString identity = declaration.value(QLatin1String("identity")).toString();
    if (declaration.value(QLatin1String("kind")).toString() != QLatin1String("application") || identity.isEmpty()
        || ExternalMusic::processIdentity(pid) != identity) {
        error = QStringLiteral("应用身份与当前进程不符；未采集或回退其他程序");
        return false;
    }
    const QString instance = hexInstance(pid);
    if (instance.isEmpty() || (!expectedInstance.isEmpty() && expectedInstance != instance)) {
        error = QStringLiteral("应用实例已变化，请刷新音源列表");
        return false;
    }
    // A 32-bit pid fits a double exactly, so it can travel as a JSON number, while the 64-bit
    // instance goes as hex text.
    const QJsonObject request{{QStringLiteral("mode"), QStringLiteral("process")},
                              {QStringLiteral("pid"), double(pid)},
                              {QStringLiteral("identity"), identity},
                              {QStringLiteral("instanceId"), instance}};
    if (captures.externalCapture.conflicts(request) || captures.systemCapture.conflicts(request)) {
        error = QStringLiteral("音源与已有采集范围重复");
        return false;
    }
    // The source's own capture is left out of the test because it is either kept or replaced
    // below.
    for (const auto &[id, capture] : captures.applications) {
        if (id != sourceId && capture->conflicts(request)) {
            error = QStringLiteral("应用进程树已由其他音源采集");
            return false;
        }
    }
    const std::shared_ptr<AudioDeviceWork> &service = deviceState_->deviceWork;
    // Asking again for the same pid, identity and instance is a success without a restart while
    // the capture is starting or capturing and its preparation is not marked retired. In another
    // state, such as "ended", or for a new pid, the old capture is retired first and a fresh one
    // takes its place.
    if (const auto held = captures.applications.find(sourceId); held != captures.applications.end()) {
        const QJsonObject state = held->second->snapshot();
        const QString captureState = state.value(QLatin1String("captureState")).toString();
        const auto preparation = captures.preparations.find(sourceId);
        if (state.value(QLatin1String("pid")).toDouble() == double(pid)
            && state.value(QLatin1String("identity")).toString() == identity
            && state.value(QLatin1String("instanceId")).toString() == instance
            && (captureState == QLatin1String("starting") || captureState == QLatin1String("capturing"))
            && (preparation == captures.preparations.end() || !preparation->second.retired))
            return true;
        // Tested before retiring because retireApplicationSource closes the capture and takes it
        // out of the graph before it looks for the service. Failing here leaves the old capture as
        // it was.
        if (!service) {
            error = QStringLiteral("音源回收线程尚未准备");
            return false;
        }
        if (!retireApplicationSource(sourceId, error, nullptr, false))
            return false;
    } else if (!service) {
        error = QStringLiteral("音源回收线程尚未准备");
        return false;
    }
    // Counted after the old capture has gone, so replacing a source works even when the map was
    // full.
    if (captures.applications.size() >= CaptureSources::MaxApplications) {
        error = QStringLiteral("应用音源数量超限");
        return false;
    }
    // Lifts the block on automatic restarts for this program. recoverApplicationSource returns
    // early for a blocked identity, so the block ends through an attach made from elsewhere.
    captures.stoppedIdentities.remove(identity);
    auto &capture = captures.applications[sourceId];
    capture = std::make_unique<ExternalMusic>();
    // Records the conditions under which the start was allowed. The start finishes later, and the
    // poll compares these values with the current ones before it admits the capture. The
    // generation is kept beside the host pointer because a new host could be allocated at the same
    // address.
    captures.preparations[sourceId] = ApplicationPreparation{declaration,
                                                             identity,
                                                             instance,
                                                             pid,
                                                             control_->ownerGeneration,
                                                             core.audioGeneration,
                                                             core.audioHost.get(),
                                                             false,
                                                             false};
    if (!capture->start(request, outputDeviceIds(), error, true)) {
        core.applicationStartErrors.insert(sourceId, error);
        return false; // the capture and its preparation stay: the next poll retires them
    }
    core.applicationStartErrors.remove(sourceId);
    return true;
}

// Closes the capture, takes it out of the graph if it was admitted, then moves its ownership into
// a free lease slot. The order matters: the graph was given a plain pointer to the capture, so it
// has to let go before another owner may destroy it. Returns true as well when there is nothing to
// retire. Without a lease from the caller, a one-slot lease is reserved.
bool Runtime::retireApplicationSource(const QString &sourceId, QString &error, std::shared_ptr<AudioSessionLease> lease,
                                      bool detach)
{
    CoreState &core = *core_;
    CaptureSources &captures = *core.captures;
    const auto held = captures.applications.find(sourceId);
    // A leftover preparation is still erased, otherwise the loop in cancelPendingApplications
    // would meet the same record forever.
    if (held == captures.applications.end()) {
        captures.preparations.erase(sourceId);
        return true;
    }
    ExternalMusic &capture = *held->second;
    const QJsonObject state = capture.snapshot();
    // An admitted capture has no record any more, so one is created and its flag read from the
    // capture, which must happen before setAdmitted(false). An existing record keeps its flag:
    // after a failed reservation it already says not admitted, and the retry does not detach from
    // the graph twice.
    auto [record, created] = captures.preparations.try_emplace(sourceId);
    ApplicationPreparation &preparation = record->second;
    if (created) {
        preparation.admitted = capture.admitted();
        preparation.identity = state.value(QLatin1String("identity")).toString();
    }
    preparation.retired = true;
    capture.setAdmitted(false);
    if (preparation.admitted && core.audioHost) {
        if (!core.audioHost->source(SessionModel::graphId(sourceId), nullptr, error, detach)) {
            captures.preparations.erase(sourceId);
            fail(error, false);
            return false;
        }
        preparation.admitted = false;
    }
    // If the system stopped or refused the capture, the identity is marked so that recovery leaves
    // it alone until it is explicitly attached again. This applies only while the source's
    // selection still names the captured program.
    const QString selected = core.applicationSelections.value(sourceId).toString();
    if ((state.value(QLatin1String("captureNeedsUserAction")).toBool()
         || state.value(QLatin1String("captureNeedsRestart")).toBool())
        && core.applicationSelections.contains(sourceId) && selected == state.value(QLatin1String("identity")).toString()) {
        captures.stoppedIdentities.insert(selected);
        core.applicationStartErrors.insert(
            sourceId, QStringLiteral("应用采集已由系统停止或拒绝；请确认权限后重新明确选择，未自动重启"));
    }
    // If no lease can be had, the capture stays in the map with its record marked retired, and the
    // next pollApplicationPreparations tries again.
    if (!lease) {
        const std::shared_ptr<AudioDeviceWork> &service = deviceState_->deviceWork;
        if (!service) {
            error = QStringLiteral("音源回收线程尚未准备");
            return false;
        }
        lease = service->reserveSourceRetirement(1, error);
        if (!lease)
            return false;
    }
    // A lease may be shared by several retirements, each taking the first empty slot.
    const auto free = std::find(lease->sources.begin(), lease->sources.end(), nullptr);
    if (free == lease->sources.end()) {
        error = QStringLiteral("音源回收容量不足");
        return false;
    }
    *free = std::move(held->second);
    // The entry now holds a null pointer and must go, since other loops dereference the captures
    // without a test. The preparation is erased last because sourceId may refer to the key inside
    // that very record, as it does when cancelPendingApplications calls.
    captures.applications.erase(held);
    captures.preparations.erase(sourceId);
    return true; // the lease, released here or by its holder, carries the capture to the retire thread
}

// Touches just the sources that still have a preparation. An admitted source has none and keeps
// running.
void Runtime::cancelPendingApplications()
{
    CaptureSources &captures = *core_->captures;
    // Marking them first means that, if a retirement fails and the loop below stops, the remaining
    // ones are still refused by the poll.
    for (auto &[id, preparation] : captures.preparations)
        preparation.retired = true;
    // Starts from begin() again each time because a successful retirement erases the record.
    // Stopping on failure keeps the loop finite.
    while (!captures.preparations.empty()) {
        QString error;
        if (!retireApplicationSource(captures.preparations.begin()->first, error, nullptr, false)) {
            core_->statusError = error;
            return;
        }
    }
}

// Second half of attachApplication: waits until a started capture delivers, checks that nothing
// has changed since the start, and puts it into the graph, or retires it.
void Runtime::pollApplicationPreparations()
{
    CoreState &core = *core_;
    CaptureSources &captures = *core.captures;
    const auto valid = [&](const QString &id, const ApplicationPreparation &p) {
        return !p.retired && core.audioHost && core.running && !core.settings.emergency
               && p.audioHost == core.audioHost.get() && p.ownerGeneration == control_->ownerGeneration
               && p.audioSessionEpoch == core.audioGeneration && sourceDeclaration(session_->model, id) == p.source
               && core.applicationSelections.contains(id)
               && core.applicationSelections.value(id).toString() == p.identity
               && applicationHasChannel(session_->model, id);
    };
    // The ids are copied because the loop below erases records from the map.
    QStringList ids;
    for (const auto &[id, preparation] : captures.preparations)
        ids.append(id);
    for (const QString &id : ids) {
        const auto record = captures.preparations.find(id);
        const auto held = captures.applications.find(id);
        if (record == captures.preparations.end() || held == captures.applications.end())
            continue;
        // A copy, since retiring erases the record while its values are still needed for the
        // messages and the second check.
        const ApplicationPreparation copy = record->second;
        ExternalMusic &capture = *held->second;
        const QString captureState = capture.snapshot().value(QLatin1String("captureState")).toString();
        QString refusal;
        // Validity comes before the "starting" test, so an outdated capture is retired at once and
        // not waited for. The process is checked again at the end because the pid may have passed
        // to another program during the start.
        if (copy.admitted || !valid(id, copy))
            refusal = QStringLiteral("应用准备期间控制权限或音源声明已变化，未接入音频图");
        else if (captureState == QLatin1String("starting"))
            continue;
        else if (!capture.readyForAdmission())
            refusal = QStringLiteral("应用原生采集尚未就绪或已结束，未接入音频图");
        else if (!platform::LoopbackCapture::safeProcess(copy.pid) || ExternalMusic::processIdentity(copy.pid) != copy.identity
                 || hexInstance(copy.pid) != copy.instanceId)
            refusal = QStringLiteral("应用身份或实例已变化，未接入音频图");
        QString error;
        // The refusal text is not stored for a stopped identity, because retiring has just stored
        // the more exact message that the system ended the capture.
        if (!refusal.isEmpty()) {
            record->second.retired = true;
            if (!retireApplicationSource(id, error, nullptr, false))
                core.statusError = error;
            else if (core.applicationSelections.contains(id) && !captures.stoppedIdentities.contains(copy.identity))
                core.applicationStartErrors.insert(id, refusal);
            continue;
        }
        // The capture joins the graph while still closed, and setAdmitted(true) follows only after
        // the second check.
        if (!core.audioHost->source(SessionModel::graphId(id), &capture, error, false)) {
            captures.preparations.erase(id);
            fail(error, false);
            return;
        }
        // Set before the second check so that a retirement from here on knows it must detach the
        // capture from the graph.
        record->second.admitted = true;
        if (valid(id, copy) && capture.readyForAdmission()) {
            capture.setAdmitted(true);
            captures.preparations.erase(id);
            core.applicationStartErrors.remove(id);
        } else {
            record->second.retired = true;
            if (!retireApplicationSource(id, error, nullptr, false))
                core.statusError = error;
        }
    }
}

// Makes one attempt to bring a selected source back. A running or starting capture is left alone,
// a finished one is retired and replaced, and a failed attempt leaves its reason in
// applicationStartErrors.
void Runtime::recoverApplicationSource(const QString &sourceId)
{
    CoreState &core = *core_;
    CaptureSources &captures = *core.captures;
    QString error;
    if (!applicationHasChannel(session_->model, sourceId)) {
        if (retireApplicationSource(sourceId, error, nullptr, false))
            core.applicationStartErrors.remove(sourceId);
        else
            core.statusError = error;
        return;
    }
    const QString identity = core.applicationSelections.value(sourceId).toString();
    if (captures.stoppedIdentities.contains(identity))
        return;
    if (const auto held = captures.applications.find(sourceId); held != captures.applications.end()) {
        const QString state = held->second->snapshot().value(QLatin1String("captureState")).toString();
        if (state == QLatin1String("starting") || state == QLatin1String("capturing"))
            return;
        if (!retireApplicationSource(sourceId, error, nullptr, false)) {
            core.statusError = error;
            return;
        }
        // Asked a second time because the retirement above can itself mark the identity as
        // stopped.
        if (captures.stoppedIdentities.contains(identity))
            return;
    }
    // The instance is read from the same process list as the pid, so attachApplication notices if
    // the pid has changed hands since that list was made. A pid of 0 means that no process could
    // be chosen.
    const quint32 pid = ExternalMusic::resolveIdentity(identity, core.externalSources, error);
    QString instance;
    for (const QJsonValue &value : core.externalSources.value(QLatin1String("processes")).toArray()) {
        const QJsonObject entry = value.toObject();
        if (pid != 0 && entry.value(QLatin1String("pid")).toDouble() == double(pid)) {
            instance = entry.value(QLatin1String("instanceId")).toString();
            break;
        }
    }
    if (pid == 0 || !attachApplication(sourceId, pid, error, instance))
        core.applicationStartErrors.insert(sourceId, error);
}

// Handles the selected sources in one call, unlike the timed queue. Audio is tested after each one
// because a failed graph change may end the run.
void Runtime::recoverApplicationSources()
{
    CoreState &core = *core_;
    const auto audioUp = [&core] { return core.audioHost && core.running && !core.settings.emergency; };
    if (audioMutationBusy() || !audioUp())
        return;
    for (const QString &id : sortedKeys(core.applicationSelections)) {
        recoverApplicationSource(id);
        if (!audioUp())
            return;
    }
}

// Replaces whatever was queued, so no id is listed twice.
void Runtime::queueApplicationRecoveries()
{
    CaptureSources &captures = *core_->captures;
    captures.pendingRecoveries = sortedKeys(core_->applicationSelections);
    startRecoveryTick(*this);
}

void Runtime::pollApplicationFailures()
{
    CoreState &core = *core_;
    CaptureSources &captures = *core.captures;
    if (!core.audioHost || !core.running || core.settings.emergency)
        return;
    // Failed captures are queued here, not retired, because retiring would erase from the map
    // being walked. An id already waiting is skipped, so repeated polls do not pile it up.
    for (const auto &[id, capture] : captures.applications) {
        const QString state = capture->snapshot().value(QLatin1String("captureState")).toString();
        if (!core.applicationSelections.contains(id)
            || (state != QLatin1String("ended") && state != QLatin1String("error"))
            || captures.stoppedIdentities.contains(core.applicationSelections.value(id).toString())
            || captures.pendingRecoveries.contains(id))
            continue;
        qWarning("Parv fast recover app source %s state %s", qUtf8Printable(id), qUtf8Printable(state));
        captures.pendingRecoveries.append(id);
    }
    startRecoveryTick(*this);
}

// Brings captures and remembered choices into line with an edited session. A changed declaration
// ends both. Losing the last channel ends just the capture: the choice stays, and the source is
// queued again once a channel lists it.
void Runtime::retireChangedApplications(const SessionModel &before, const SessionModel &after)
{
    CoreState &core = *core_;
    CaptureSources &captures = *core.captures;
    QStringList changed;
    for (const auto &[id, capture] : captures.applications) {
        if (sourceDeclaration(before, id) != sourceDeclaration(after, id) || !applicationHasChannel(after, id))
            changed.append(id);
    }
    bool selectionsChanged = false;
    for (const QString &id : core.applicationSelections.keys()) {
        const QJsonObject declaration = sourceDeclaration(after, id);
        if (declaration.isEmpty() || declaration != sourceDeclaration(before, id)) {
            core.applicationSelections.remove(id);
            selectionsChanged = true;
        }
    }
    // One lease serves the batch, with at most 64 slots. With 70 changed sources the last 6 find
    // it full, are marked retired and go through the poll, which reserves a lease for each.
    if (!changed.isEmpty()) {
        QString error;
        std::shared_ptr<AudioSessionLease> lease;
        if (const std::shared_ptr<AudioDeviceWork> &service = deviceState_->deviceWork)
            lease = service->reserveSourceRetirement(int(std::min<qsizetype>(changed.size(), 64)), error);
        else
            error = QStringLiteral("音源回收线程尚未准备");
        for (const QString &id : changed) {
            // Without a lease each retirement reserves its own; one that fails stays pending for the poll.
            QString retireError;
            if (!retireApplicationSource(id, retireError, lease, false)) {
                // Indexing creates the record again if the retirement has erased it, so the poll
                // finds the source.
                captures.preparations[id].retired = true;
                core.statusError = retireError.isEmpty() ? error : retireError;
            }
        }
    }
    if (selectionsChanged)
        saveApplicationSelections();
    for (const QString &id : sortedKeys(core.applicationSelections)) {
        if (applicationHasChannel(after, id) && !captures.applications.count(id)
            && !captures.pendingRecoveries.contains(id))
            captures.pendingRecoveries.append(id);
    }
    startRecoveryTick(*this);
}

// Closes the captures and moves them to the lease in one go, without detaching them from the graph
// as retireApplicationSource does. Occupied slots are skipped: with slots 0 and 1 taken, the first
// capture goes to slot 2 and the search goes on from 3.
void Runtime::handApplicationsTo(AudioSessionLease *lease)
{
    CaptureSources &captures = *core_->captures;
    std::size_t slot = 0;
    for (auto &[id, capture] : captures.applications) {
        capture->setAdmitted(false);
        if (!lease)
            continue;
        while (slot < lease->sources.size() && lease->sources[slot])
            ++slot;
        if (slot == lease->sources.size())
            break;
        lease->sources[slot++] = std::move(capture);
    }
    captures.applications.clear(); // any capture left behind is destroyed here
    captures.preparations.clear();
}

void Runtime::saveApplicationSelections()
{
    CoreState &core = *core_;
    QSettings &store = core.storeForWrite();
    store.setValue(QStringLiteral("devices/applicationSelectionsV1"),
                   QJsonDocument(core.applicationSelections).toJson(QJsonDocument::Compact));
    // Forces the write now, so that the status read next covers it.
    store.sync();
    if (store.status() != QSettings::NoError)
        core.statusError = QStringLiteral("应用选择保存失败，当前选择保留在内存中");
}

// Lists the saved output endpoints whose mix still exists in the session, bindings first and the
// preview output last. An endpoint shared by two mixes appears once.
QStringList Runtime::outputDeviceIds() const
{
    const CoreState &core = *core_;
    QStringList mixes;
    for (const QJsonValue &mix : session_->model.document().value(QLatin1String("mixes")).toArray())
        mixes.append(mix.toObject().value(QLatin1String("id")).toString());
    QStringList ids;
    const auto add = [&](const QString &mixId, const QString &endpointId) {
        if (mixes.contains(mixId) && !ids.contains(endpointId))
            ids.append(endpointId);
    };
    for (const QJsonValue &value : core.savedOutputBindings) {
        const QJsonObject binding = value.toObject();
        add(binding.value(QLatin1String("mixId")).toString(), binding.value(QLatin1String("endpointId")).toString());
    }
    if (!core.savedPreviewOutput.isEmpty())
        add(core.savedPreviewMix, core.savedPreviewOutput.value(QLatin1String("endpointId")).toString());
    return ids;
}

} // namespace parv::engine
