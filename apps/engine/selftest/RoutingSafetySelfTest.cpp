// The routing safety self test: duck inspection follows its selection, the feedback validator refuses every loop
// through a shared cable and accepts each neighbour that is none, binding operations refuse the same loops without
// changing anything, a legacy live binding moves to the engine's own live device, a runtime without application
// capture says so, and the preview reachability query answers on every built-in scene. Fixtures only: no device is
// enumerated, opened or started.

#include "selftest/SelfTestSupport.h"

#include "audio/WasapiAudio.h"
#include "base/EndpointIds.h"
#include "base/LiveDevice.h"
#include "graph/PreviewReachability.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "session/SessionConfig.h"
#include "session/SessionModel.h"
#include "sources/ExternalMusic.h"

#include <QJsonArray>

#include <memory>

// Drives one Runtime through duck inspection, the shared cable checks and the capability replies
// in turn, then asks the preview query about models of its own. The cable checks overwrite the
// runtime's device cache, session model and saved bindings, and each group builds on what the one
// before it left there, so their order matters. The entry point puts those four back before the
// capability checks read the snapshot. Helpers without a CHECK just return false, so a failure in
// them is reported at the line of the caller's condition.
#define CHECK(condition) PARV_SELFTEST_CHECK(condition, "routing safety contract failed at line %d\n")

namespace parv::engine {

namespace {

// Two uids stand for the two sides of one cable. The fixtures join them through
// recordingEndpointNativeId in the inventory entry, not through any likeness of the texts.
const QString CableCapture = QStringLiteral("opaque-cable-capture");
const QString CableRender = QStringLiteral("opaque-cable-render");
const QString PhysicalInput = QStringLiteral("physical-AG03-input");
// This uid serves as both sides of its cable: its inventory entry below names itself as the
// recording endpoint.
const QString VbCable = QStringLiteral("com.vbaudio.vbcable:B6E6D02E-CD32-4C95-B60B-2FC2621CA4E0");
const QString LegacyLive = QStringLiteral("io.parv.live.vbcable.v1");
const QString NativeLive = QStringLiteral("io.parv.live.v1");

// Bindings carry this derived id while inventory entries carry the raw uid as well, so a binding
// matches an entry only when both ids come from the same bytes.
QString id(const QString &uid)
{
    return endpointIdForUid(uid.toUtf8());
}

// With an empty recording uid the key is left out rather than stored empty, which gives the entry
// of a device whose recording side is unknown.
QJsonObject entry(const QString &uid, const QString &recording = QString())
{
    QJsonObject object{{QStringLiteral("id"), id(uid)}, {QStringLiteral("nativeId"), uid}};
    if (!recording.isEmpty())
        object.insert(QStringLiteral("recordingEndpointNativeId"), recording);
    return object;
}

// The inventory has no inputs list, so a loop has to be found from the output entry's recording
// endpoint.
QJsonObject outputsOnly(const QJsonArray &outputs)
{
    return {{QStringLiteral("outputs"), outputs}};
}

QJsonArray micInputs(const QString &endpointId)
{
    return {QJsonObject{{QStringLiteral("sourceId"), QStringLiteral("source-mic")},
                        {QStringLiteral("endpointId"), endpointId},
                        {QStringLiteral("left"), 0},
                        {QStringLiteral("right"), 1}}};
}

QJsonObject liveBinding(const QString &bindingId, const QString &mixId, const QString &endpointId)
{
    return {{QStringLiteral("id"), bindingId},
            {QStringLiteral("mixId"), mixId},
            {QStringLiteral("endpointId"), endpointId},
            {QStringLiteral("left"), 0},
            {QStringLiteral("right"), 1}};
}

// The default argument is evaluated at each call, so it reads CableRender after that constant has
// been initialised.
QJsonArray liveOutputs(const QString &endpointId = id(CableRender))
{
    return {liveBinding(QStringLiteral("binding-live"), QStringLiteral("mix-live"), endpointId)};
}

// A preview names an endpoint and two channels but no mix and no binding id, unlike the entries of
// liveBinding().
QJsonObject cablePreview()
{
    return {{QStringLiteral("endpointId"), id(CableRender)}, {QStringLiteral("left"), 0}, {QStringLiteral("right"), 1}};
}

// The error text is dropped; callers only need to know whether the built-in scene was accepted.
bool loadScene(SessionModel &model, const QString &scene)
{
    QString error;
    return model.load(SessionModel::sceneWorkspace(scene), error);
}

// Disables every send of the document into the mix; false when an edit is refused.
bool disableSendsInto(SessionModel &model, const QString &mixId)
{
    // The list is copied out first, so the loop walks a fixed set of sends while each edit changes
    // the model. A mix without sends gives true.
    const QJsonArray sends = model.document().value(QStringLiteral("sends")).toArray();
    for (const QJsonValue &value : sends) {
        const QJsonObject send = value.toObject();
        if (send.value(QStringLiteral("mixId")).toString() != mixId)
            continue;
        QString error;
        // The patch touches the enabled flag alone and goes through the model's own edit
        // operation, so gain and mute keep their values.
        const QJsonObject edit{{QStringLiteral("id"), send.value(QStringLiteral("id"))},
                               {QStringLiteral("patch"), QJsonObject{{QStringLiteral("enabled"), false}}}};
        if (!model.apply(QStringLiteral("send.update"), edit, error))
            return false;
    }
    return true;
}

// Whether routing alone says the source reaches the mix: a channel carrying it with an unmuted send of positive
// gain into the mix.
bool reachesByRouting(const session::Config &config, std::uint64_t source, std::uint64_t mix)
{
    // A source may sit in several channels, so a channel without a usable send does not end the
    // search. A gain of exactly 0 counts as not reaching the mix.
    for (const session::Channel &channel : config.channels) {
        bool carries = false;
        for (const std::uint64_t s : channel.sourceIds)
            carries = carries || s == source;
        if (!carries)
            continue;
        for (const session::Send &send : config.sends)
            if (send.channelId == channel.nodeId && send.mixId == mix && !send.muted && send.linearGain > 0.0f)
                return true;
    }
    return false;
}

// Changes the selection directly in the core state and reads the telemetry after each change. Both
// selections end up empty, so nothing stays inspected for the later checks.
bool duckInspection(Runtime &runtime)
{
    CoreState &core = runtime.coreState();
    // Telemetry is read anew on each call. A missing mix entry becomes an empty object, which is
    // why the checks also ask whether keys are present.
    const auto duck = [&runtime] {
        return runtime.duckTelemetry().value(QStringLiteral("mix-live")).toObject();
    };
    core.duckMixId = QStringLiteral("mix-live");
    core.duckTargetChannelId = QStringLiteral("channel-a");
    const QJsonObject first = duck();
    // The default of true makes a value that is not a boolean fail; contains() catches the missing
    // key.
    CHECK(first.value(QStringLiteral("mixId")).toString() == QStringLiteral("mix-live")
          && first.value(QStringLiteral("targetChannelId")).toString() == QStringLiteral("channel-a")
          && first.contains(QStringLiteral("available")) && !first.value(QStringLiteral("available")).toBool(true));
    // Only the target changes here, so the entry must follow it under the same mix and carry no
    // waveform.
    core.duckTargetChannelId = QStringLiteral("channel-b");
    const QJsonObject second = duck();
    CHECK(second.value(QStringLiteral("targetChannelId")).toString() == QStringLiteral("channel-b")
          && !second.contains(QStringLiteral("waveform")));
    // Clearing the target keeps the mix's entry, with the key present and empty; clearing the mix
    // below empties the whole telemetry.
    core.duckTargetChannelId.clear();
    const QJsonObject third = duck();
    CHECK(third.contains(QStringLiteral("targetChannelId")) && third.value(QStringLiteral("targetChannelId")).toString().isEmpty());
    core.duckMixId.clear();
    CHECK(runtime.duckTelemetry().isEmpty());
    return true;
}

bool sharedCableContracts(Runtime &runtime)
{
    CoreState &core = runtime.coreState();
    // This is a reference to the runtime's own model, so assigning a scene to it replaces the
    // session the binding operations see.
    SessionModel &document = runtime.sessionState().model;
    QString error;
    // The error is cleared first, so a text found afterwards belongs to this call. Without a
    // preview argument the validator gets null, which is not the same as an empty preview object.
    const auto validate = [&](const QJsonArray &inputs, const QJsonArray &outputs,
                              const QJsonObject *preview = nullptr) {
        error.clear();
        return runtime.validateEndpointFeedback(inputs, outputs, document, error, preview);
    };
    // The inputs stored before the checks are what a refused configureInputs must leave in place.
    const QJsonArray guardedInputs = core.savedInputBindings;

    SessionModel chat;
    CHECK(loadScene(chat, QStringLiteral("chat")));
    core.deviceCache = outputsOnly({entry(CableRender, CableCapture)});
    document = chat;

    // 1-4: the loop through the cable is refused by the validator and by both installing operations.
    CHECK(!validate(micInputs(id(CableCapture)), liveOutputs()) && error.contains(QStringLiteral("回送环路")));
    // Each installing operation checks its new half against the stored other half: here the
    // outputs are stored and the inputs are new, below it is the other way round.
    core.savedOutputBindings = liveOutputs();
    // The same inputs pass preparation, so the refusal that follows is not about their form.
    CHECK(runtime.prepareInputBindings(micInputs(id(CableCapture)), document, error));
    CHECK(!runtime.configureInputs(micInputs(id(CableCapture)), error) && core.savedInputBindings == guardedInputs);
    core.savedInputBindings = micInputs(id(CableCapture));
    // The outputs are emptied so that the check after the refused call can tell that nothing was
    // stored.
    core.savedOutputBindings = QJsonArray();
    CHECK(!runtime.configureBindings(liveOutputs(), error, nullptr, QString()) && core.savedOutputBindings.isEmpty());
    // 5-6: another input, or nothing played to the cable, is no loop.
    CHECK(validate(micInputs(id(PhysicalInput)), liveOutputs()));
    CHECK(validate(micInputs(id(CableCapture)), QJsonArray()));
    // 7-10: the preview plays the microphone too; an explicit preview replaces the stored one, an empty one is none.
    const QJsonObject preview = cablePreview();
    // No input binding is passed here, and a preview on the cable is still refused.
    CHECK(!validate(QJsonArray(), QJsonArray(), &preview));
    CHECK(!runtime.configureBindings(QJsonArray(), error, &preview, QString()) && core.savedPreviewOutput.isEmpty());
    // The monitor mix bound to the cable is refused in the same way as the preview.
    CHECK(!validate(QJsonArray(), {liveBinding(QStringLiteral("binding-monitor"), QStringLiteral("mix-monitor"),
                                               id(CableRender))}));
    core.savedPreviewOutput = cablePreview();
    const QJsonObject noPreview;
    // The result is held in a variable so the stored preview is cleared before a failing check can
    // return; the caller's restore does not cover savedPreviewOutput.
    const bool emptyPreviewAccepted = validate(QJsonArray(), QJsonArray(), &noPreview);
    core.savedPreviewOutput = QJsonObject();
    CHECK(emptyPreviewAccepted);
    // 11-14: a mix the document lacks, ids compared as exact texts, a cable known by its recording endpoint only.
    CHECK(validate(micInputs(id(CableCapture)),
                   {liveBinding(QStringLiteral("binding-live"), QStringLiteral("absent-mix"), id(CableRender))}));
    // Upper-casing the uid changes its bytes and so its id, which then no longer names the cable's
    // recording side.
    CHECK(validate(micInputs(id(CableCapture.toUpper())), liveOutputs()));
    CHECK(validate(micInputs(QStringLiteral("!not-base64!")), liveOutputs()));
    // The entry has a telling name but no recording endpoint, and the name alone must not make a
    // loop.
    QJsonObject named = entry(CableRender);
    named.insert(QStringLiteral("name"), QStringLiteral("CABLE Input"));
    core.deviceCache = outputsOnly({named});
    CHECK(validate(micInputs(id(CableCapture)), liveOutputs()));
    // 15-16: disabled sends still leave the loop; excluding the looped source from the mix removes it.
    core.deviceCache = outputsOnly({entry(CableRender, CableCapture)});
    // The validator ignores the enabled flag, whereas the preview reachability query further down
    // treats a disabled send as no path.
    CHECK(disableSendsInto(document, QStringLiteral("mix-live")));
    CHECK(!validate(micInputs(id(CableCapture)), liveOutputs()));
    const QJsonObject exclusion{{QStringLiteral("id"), QStringLiteral("mix-live")},
                                {QStringLiteral("patch"), QJsonObject{{QStringLiteral("excludedSourceIds"),
                                                                       QJsonArray{QStringLiteral("source-mic")}}}}};
    CHECK(document.apply(QStringLiteral("mix.update"), exclusion, error));
    // These are the bindings refused a few lines above; the exclusion is the one thing that
    // changed.
    CHECK(validate(micInputs(id(CableCapture)), liveOutputs()));

    // 17-18: VB-Cable records what it plays; the legacy live device built on it does too, unless it is blocked.
    platform::mac::LiveDeviceComposition composition;
    // The display name is one a user might have given. The recording endpoint is filled in only if
    // the composition still matches, so a failed match would leave the entry like the name-only
    // cable above.
    composition.uid = LegacyLive;
    composition.name = QStringLiteral("Renamed by user");
    composition.subdeviceUids = QStringList{VbCable};
    composition.masterUid = VbCable;
    QJsonObject legacy = entry(LegacyLive, platform::mac::matchesLiveDevice(composition) ? LegacyLive : QString());
    legacy.insert(QStringLiteral("name"), QStringLiteral("Renamed by user"));
    core.deviceCache = outputsOnly({entry(VbCable, VbCable), legacy});
    // The scene is loaded again because the model still has the disabled sends and the exclusion,
    // and the exclusion would hide the next loop.
    CHECK(loadScene(chat, QStringLiteral("chat")));
    document = chat;
    // The microphone is on VB-Cable and the mix on the legacy device, so the ids differ and the
    // loop must be found through what the two devices share.
    CHECK(!validate(micInputs(id(VbCable)), liveOutputs(id(LegacyLive))) && error.contains(QStringLiteral("回送")));
    // A blocked device is refused even without inputs, and the different error text shows that
    // this refusal is about the device's setup rather than a loop.
    QJsonObject blocked = legacy;
    blocked.remove(QStringLiteral("recordingEndpointNativeId"));
    blocked.insert(QStringLiteral("routingBlocked"), true);
    core.deviceCache = outputsOnly({entry(VbCable, VbCable), blocked});
    CHECK(!validate(QJsonArray(), liveOutputs(id(LegacyLive))) && error.contains(QStringLiteral("配置")));

    // 19-21: a legacy live binding moves to the engine's own live device; a second binding to VB-Cable, or the
    // microphone taken from the live device, is refused without changing the stored bindings.
    // A real inventory always says whether a device is blocked; the migration moves only to one that says no.
    QJsonObject native = entry(NativeLive, NativeLive);
    native.insert(QStringLiteral("virtual"), true);
    native.insert(QStringLiteral("routingBlocked"), false);
    // The new inventory lists the native device on both sides and the legacy one on neither, yet a
    // binding that still names the legacy device must be accepted.
    core.deviceCache = QJsonObject{{QStringLiteral("inputs"), QJsonArray{native}},
                                   {QStringLiteral("outputs"), QJsonArray{native}}};
    core.savedInputBindings = QJsonArray();
    const QJsonObject documentBefore = document.document();
    const QJsonArray legacyOutputs = liveOutputs(id(LegacyLive));
    // The call passes the legacy id and the store ends up with the native one, while the session
    // document stays exactly as it was.
    CHECK(runtime.configureBindings(legacyOutputs, error, nullptr, QString())
          && core.savedOutputBindings.at(0).toObject().value(QStringLiteral("endpointId")).toString() == id(NativeLive)
          && document.document() == documentBefore);
    const QJsonArray storedOutputs = core.savedOutputBindings;
    QJsonArray withDuplicate = legacyOutputs;
    // The added binding sends the same mix to VB-Cable, so the whole set is refused and the
    // migrated binding from the call before must survive.
    withDuplicate.append(liveBinding(QStringLiteral("duplicate-live"), QStringLiteral("mix-live"), id(VbCable)));
    CHECK(!runtime.configureBindings(withDuplicate, error, nullptr, QString()) && core.savedOutputBindings == storedOutputs);
    // Once moved, the legacy output would play into the very device the microphone now records, so
    // the loop exists only after the migration is taken into account.
    core.savedInputBindings = micInputs(id(NativeLive));
    CHECK(!runtime.configureBindings(legacyOutputs, error, nullptr, QString()) && core.savedOutputBindings == storedOutputs);

    std::fputs("VB-CABLE shared feedback validator contracts passed; no native discovery/open.\n", stdout);
    return true;
}

bool capabilitiesWithoutApplicationCapture(Runtime &runtime)
{
    const QJsonObject state = runtime.snapshot();
    CHECK(state.value(QStringLiteral("sessionDocumentCapabilities")).toObject().value(QStringLiteral("mixCount")) == QJsonValue(5));
    const QJsonObject capabilities = state.value(QStringLiteral("sessionCapabilities")).toObject();
    // A missing key fails just like a wrong value. A failing check names its group of pairs, not
    // the single key.
    const auto holds = [&capabilities](std::initializer_list<std::pair<const char *, QJsonValue>> values) {
        for (const auto &[key, value] : values)
            if (!capabilities.contains(QLatin1String(key)) || capabilities.value(QLatin1String(key)) != value)
                return false;
        return true;
    };
    CHECK(holds({{"applicationOriginalManaged", false}, {"appInputRouted", false}}));
    CHECK(holds({{"available", true}, {"graph", false}, {"independentPreview", true}}));
    CHECK(holds({{"backend", QStringLiteral("coreaudio-session")}, {"inputBindings", true}, {"outputBindings", true}}));
    CHECK(holds({{"exclusiveLowLatency", false}, {"applicationInputCount", 0},
                 {"applicationCaptureMode", QStringLiteral("unavailable")}}));

    const QJsonObject before = runtime.sessionState().model.document();
    for (const char *op : {"sourceAttach", "sourceSelect", "externalStart", "systemStart"}) {
        // The arguments are empty, but the expected code speaks of the backend, so these
        // operations must be refused for the missing capture and not for their arguments.
        const QJsonObject reply = runtime.command(QLatin1String(op), QJsonObject());
        CHECK(!reply.value(QStringLiteral("ok")).toBool(true)
              && reply.value(QStringLiteral("code")).toString() == QStringLiteral("backendUnsupported")
              && reply.value(QStringLiteral("documentPreserved")).toBool(false)
              && runtime.sessionState().model.document() == before);
    }
    return true;
}

// Compares the query with plain routing on each scene, then closes the path into the monitor mix
// in two ways and expects no reach after either.
bool previewReachability()
{
    // The graph configuration uses numeric ids, so the document's text ids are converted once for
    // all scenes.
    const std::uint64_t music = SessionModel::graphId(QStringLiteral("source-music"));
    const std::uint64_t monitor = SessionModel::graphId(QStringLiteral("mix-monitor"));
    for (const char *scene : {"singing", "chat", "gaming", "sales", "radio"}) {
        SessionModel model;
        session::Config config;
        QString error;
        CHECK(loadScene(model, QLatin1String(scene)) && model.toGraphConfig(config, error));
        const QJsonObject before = model.document();
        // This checks agreement, not a fixed answer: a scene may or may not route music to the
        // monitor mix.
        CHECK(copiedSourceReachesPreview(config, music, monitor, 0) == reachesByRouting(config, music, monitor));
        // Muting changes the configuration alone, so the model's document must still equal the
        // copy taken before.
        for (session::Send &send : config.sends)
            if (send.mixId == monitor)
                send.muted = true;
        CHECK(!copiedSourceReachesPreview(config, music, monitor, 0) && model.document() == before);
        // This time the document changes and a new configuration is built from it, which also
        // checks that the disabled flag survives the conversion.
        CHECK(disableSendsInto(model, QStringLiteral("mix-monitor")));
        session::Config disabled;
        CHECK(model.toGraphConfig(disabled, error));
        CHECK(!copiedSourceReachesPreview(disabled, music, monitor, 0));
    }
    return true;
}

} // namespace

// The shared runtime goes through the groups in a fixed order and the first failure ends the run.
bool Runtime::routingSafetySelfTest()
{
    // Before any runtime exists.
    CHECK(selftest::isolated());
    const auto runtime = std::make_unique<Runtime>(nullptr, false);
    if (!duckInspection(*runtime))
        return false;
    {
        // The fixtures replace these four; they come back however the feedback checks end.
        CoreState &core = runtime->coreState();
        SessionState &session = runtime->sessionState();
        // The saved values are copied into the closure before any fixture is set, while the core
        // and session are held by reference. The runtime outlives this block, so the references
        // are still good when the restore runs.
        selftest::ScopeExit restore([&core, &session, inventory = core.deviceCache, document = session.model,
                                     inputs = core.savedInputBindings, outputs = core.savedOutputBindings] {
            core.deviceCache = inventory;
            session.model = document;
            core.savedInputBindings = inputs;
            core.savedOutputBindings = outputs;
        });
        if (!sharedCableContracts(*runtime))
            return false;
    }
    // By now the restore has run, so the snapshot describes the runtime's own state and not the
    // cable fixtures.
    if (!capabilitiesWithoutApplicationCapture(*runtime) || !previewReachability())
        return false;
    CHECK(ExternalMusic::selfTest() && WasapiAudio::selfTest());
    return true;
}

} // namespace parv::engine
