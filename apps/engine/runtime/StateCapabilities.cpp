// What this platform and the document format can do, the effect catalogue as the document needs it, the
// virtual endpoint and the constant keys of the state object. Main thread.

#include "runtime/StateRows.h"

#include "audio/EndpointTransport.h"
#include "base/DiscoveryMode.h"
#include "plugins/WorkerLocation.h"
#include "runtime/ChangeWatch.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "session/SessionModel.h"
#include "sources/LoopbackCapture.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>

#include <set>

namespace parv::engine {

namespace {

// Builds the state keys that say what the engine can offer: session capabilities, effect
// catalogue, virtual endpoint and a few fixed values. The pure functions work on plain flags and
// JSON, the Runtime members feed them from live state, and the add functions put the results into
// the state object. Next to these stand the functions that tell the block table when to rebuild:
// capabilityChanges packs its flags into a number, while the inputs functions list values to
// compare. The finished catalogue is kept in CoreState between calls, so an unchanged one remains
// the same shared object.
const QString kUnavailableReason = QStringLiteral("模块未安装，原始状态已保留；启用时该链保持静音");

// The plug-in block's "available": the worker program is there, so VST3 effects can run.
bool pluginWorkerAvailable()
{
    // A new QFileInfo looks at the disk on each call, so a worker file that appears or goes away
    // during the run is noticed. A directory at that path does not count.
    return QFileInfo(plugins::workerPath(QCoreApplication::applicationDirPath())).isFile();
}

// Application capture as this run may use it; an isolated run never asks the platform.
bool captureSupported()
{
    return !discovery::isolated() && platform::LoopbackCapture::processSupported();
}

} // namespace

QJsonObject sessionCapabilitiesBlock(bool active, bool graph, bool captureSupported, bool playbackManaged)
{
    // Capture support is tested before playback management. Without support the application input
    // count is 0 and the mode "unavailable", even if playbackManaged is true. With support the
    // count is 62, and the mode is "selected-process-takeover" when playback is managed and
    // "copy-only" when it is not.
    return {{QStringLiteral("backend"), QStringLiteral("coreaudio-session")},
            {QStringLiteral("available"), true},
            {QStringLiteral("active"), active},
            {QStringLiteral("graph"), graph},
            {QStringLiteral("duck"), false},
            {QStringLiteral("radio"), true},
            {QStringLiteral("outputBindings"), true},
            {QStringLiteral("inputBindings"), true},
            {QStringLiteral("independentPreview"), true},
            {QStringLiteral("exclusiveLowLatency"), false},
            {QStringLiteral("physicalInputCount"), 61},
            {QStringLiteral("applicationInputCount"), captureSupported ? 62 : 0},
            {QStringLiteral("mixCount"), 5},
            {QStringLiteral("applicationCaptureMode"), !captureSupported ? QStringLiteral("unavailable")
                                                       : playbackManaged ? QStringLiteral("selected-process-takeover")
                                                                         : QStringLiteral("copy-only")},
            {QStringLiteral("applicationOriginalManaged"), playbackManaged},
            {QStringLiteral("appInputRouted"), false},
            {QStringLiteral("reason"), QString()}};
}

QJsonObject completedEffectCatalog(const QJsonObject &catalog, bool thirdPartyAvailable, const QJsonObject &document)
{
    QJsonArray effects = catalog.value(QLatin1String("effects")).toArray();
    // "vst3" counts as known from the start, so a plug-in effect in the document gets no
    // unavailable entry. Its availability is carried by thirdPartyAvailable instead.
    std::set<QString> known{QStringLiteral("vst3")};
    for (const QJsonValue &entry : effects)
        known.insert(entry.toObject().value(QLatin1String("type")).toString());
    bool added = false;
    for (const char *owners : {"channels", "sends", "mixes"}) {
        for (const QJsonValue &owner : document.value(QLatin1String(owners)).toArray()) {
            for (const QJsonValue &effect : owner.toObject().value(QLatin1String("effects")).toArray()) {
                const QString type = effect.toObject().value(QLatin1String("type")).toString();
                // The set holds the catalogue's types as well as those added here, so each missing
                // type is added once. If the catalogue has "a", a channel uses "a" and "b", and a
                // send uses "b" again, only the channel's "b" gets past this test.
                if (!known.insert(type).second)
                    continue;
                // The document gives nothing but the type, so it also serves as the name shown.
                effects.append(QJsonObject{{QStringLiteral("type"), type},
                                           {QStringLiteral("typeId"), type},
                                           {QStringLiteral("name"), type},
                                           {QStringLiteral("available"), false},
                                           {QStringLiteral("reason"), kUnavailableReason}});
                added = true;
            }
        }
    }
    // The catalogue is shared as it is whenever nothing needs adding.
    if (!added && catalog.value(QLatin1String("thirdPartyAvailable")) == QJsonValue(thirdPartyAvailable))
        return catalog;
    // QJsonObject is shared until written, so the inserts below detach this copy and leave the
    // caller's catalogue as it was.
    QJsonObject completed = catalog;
    completed.insert(QStringLiteral("thirdPartyAvailable"), thirdPartyAvailable);
    if (added)
        completed.insert(QStringLiteral("effects"), effects);
    return completed;
}

int sessionBusCount(const QJsonObject &document)
{
    // A document without "mixes" yields an empty array, hence 0.
    return int(document.value(QLatin1String("mixes")).toArray().size());
}

QJsonObject Runtime::sessionCapabilities() const
{
    const CoreState &core = *core_;
    // A host that exists but is not running does not count as active, and the graph flag below is
    // reported only together with active.
    const bool active = core.audioHost && core.running;
    return sessionCapabilitiesBlock(active, active && session_->sessionGraph, captureSupported(),
                                    platform::LoopbackCapture::processPlaybackManaged());
}

QJsonObject Runtime::effectCatalogSnapshot() const
{
    const bool thirdParty = pluginWorkerAvailable();
    const QJsonObject document = session_->model.document();
    // The kept catalogue lives in CoreState behind the core_ pointer, which is how this const
    // method can update it.
    CoreState::ShownCatalog &shown = core_->shownCatalog;
    // Made again only when the worker's presence or the document changed; an unchanged result stays the
    // same shared object, which the state compares by identity.
    if (!shown.made || shown.thirdPartyAvailable != thirdParty || shown.document != document) {
        QJsonObject catalog = completedEffectCatalog(SessionModel::effectCatalog(), thirdParty, document);
        // Most document edits leave the list of effects as it was. The new object is then dropped
        // and the old one kept, because replacing it with an equal one would look like a change to
        // a comparison by identity.
        if (!shown.made || catalog.value(QLatin1String("effects")) != shown.catalog.value(QLatin1String("effects"))
            || shown.thirdPartyAvailable != thirdParty)
            shown.catalog = std::move(catalog);
        // The document and the flag are recorded even when the old catalogue was kept. Otherwise
        // the next call would find the same difference and build the catalogue again.
        shown.made = true;
        shown.thirdPartyAvailable = thirdParty;
        shown.document = document;
    }
    return shown.catalog;
}

void addCapabilityState(const Runtime &runtime, QJsonObject &state)
{
    state.insert(QStringLiteral("sessionCapabilities"), runtime.sessionCapabilities());
}

quint64 capabilityChanges(const Runtime &runtime)
{
    // The block follows from these five flags alone.
    const CoreState &core = runtime.coreState();
    const bool active = core.audioHost && core.running;
    // Bit 0 is active, bit 1 graph, bit 2 capture support and bit 3 managed playback. An active
    // session with a graph and capture support but no managed playback gives 1 + 2 + 4 = 7. The
    // number can fall as well as rise, so it tells only that something differs, not which state is
    // later. A new flag in sessionCapabilities needs its own bit here.
    return quint64(active) | quint64(active && runtime.sessionState().sessionGraph) << 1
           | quint64(captureSupported()) << 2 | quint64(platform::LoopbackCapture::processPlaybackManaged()) << 3;
}

void addEffectCatalogState(const Runtime &runtime, QJsonObject &state)
{
    state.insert(QStringLiteral("effectCatalog"), runtime.effectCatalogSnapshot());
}

void effectCatalogInputs(const Runtime &runtime, BlockInputs &inputs)
{
    // The worker file is looked at again once a second, through the block itself.
    inputs << fileLookSecond() << runtime.sessionState().model.document();
}

void virtualEndpointInputs(const Runtime &runtime, BlockInputs &inputs)
{
    // This platform's transport never connects, and until then its snapshot is its neutral one.
    const EndpointTransport &transport = runtime.audioEndpoint();
    // The address is an input too, so a different transport object counts as a change even if its
    // ready flag is the same.
    inputs << &transport << transport.ready();
    // A ready transport can have a new snapshot at any time, so a number that goes up with each
    // look makes the inputs differ and the block is built every time.
    if (transport.ready())
        inputs << ++runtime.coreState().transportLooks;
}

void addVirtualEndpointState(const Runtime &runtime, QJsonObject &state)
{
    const EndpointTransport &transport = runtime.audioEndpoint();
    QJsonObject endpoint = transport.snapshot();
    // These two parts are taken out of the local copy, so the state object does not carry them.
    endpoint.remove(QStringLiteral("return"));
    endpoint.remove(QStringLiteral("appInput"));
    state.insert(QStringLiteral("virtualEndpointAvailable"), transport.ready());
    state.insert(QStringLiteral("virtualEndpoint"), endpoint);
}

void addConstantState(QJsonObject &state)
{
    // Unlike sessionCapabilities, these values do not depend on the running platform:
    // applicationInputCount stays 62 here even when capture is unsupported and the other block
    // says 0.
    state.insert(QStringLiteral("sessionDocumentCapabilities"),
                 QJsonObject{{QStringLiteral("graph"), true},
                             {QStringLiteral("duck"), false},
                             {QStringLiteral("radio"), true},
                             {QStringLiteral("mixCount"), 5},
                             {QStringLiteral("physicalInputCount"), 61},
                             {QStringLiteral("applicationInputCount"), 62},
                             {QStringLiteral("editing"), true}});
    state.insert(QStringLiteral("latencyMs"), QJsonValue::Null);
    state.insert(QStringLiteral("denoiseAvailable"), true);
}

} // namespace parv::engine
