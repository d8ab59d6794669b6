// The safety, output and platform blocks of the state object on hand-set inputs: the run-safety word decoded,
// the monitor-safety reasons, the live-output route chosen, the capabilities and the catalogue completion.

#include "audio/RunSafety.h"
#include "runtime/AudioSafetyState.h"
#include "runtime/OutputSafetyState.h"
#include "runtime/Runtime.h"
#include "runtime/StateRows.h"
#include "session/SessionModel.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using parv::audio::RunSafety;
using namespace parv::engine;

namespace {

// The order of the texts is kept, which matters because the reasons are compared as a list and not
// as a set.
QJsonArray strings(std::initializer_list<const char *> texts)
{
    QJsonArray out;
    for (const char *text : texts)
        out.append(QString::fromUtf8(text));
    return out;
}

} // namespace

// The word packs the reason flags, a gate token and a fault epoch, in the order of encode's
// arguments. The phase is handed in beside it, and the lifecycle depends on both.
TEST(AudioSafetyBlock, DecodesOneWord)
{
    struct Row
    {
        const char *name;
        std::uint64_t word;
        std::uint32_t phase;
        QJsonArray reasons;
        const char *lifecycle;
        // The token is given as decimal text, while the epoch is a number: its largest value,
        // 4294967295, still fits a double exactly.
        const char *gateToken;
        double faultEpoch;
        // Needed once either counter has reached its end: the token at 16777215 or the epoch at
        // 4294967295.
        bool restartRequired;
    };
    // The flags are read as bits: 0x0A is 0x02 and 0x08, so fault and preparing. In phase 2 or 4
    // the lifecycle stays preparing or stopping even with a fault, while in phase 1 or 3 the fault
    // wins. The last row has every bit set but phase 1, so it reads fault and not preparing.
    const Row rows[] = {
        {"no bit", RunSafety::encode(0, 5, 0), 3, {}, "running", "5", 0, false},
        {"panic and fault", RunSafety::encode(0x03, 9, 2), 1, strings({"user_panic", "fault"}), "fault", "9", 2, false},
        {"unsupported alone", RunSafety::encode(0x80, 0, 0), 0, strings({"unsupported"}), "unsupported", "0", 0, false},
        {"fault while running", RunSafety::encode(0x02, 1, 1), 3, strings({"fault"}), "fault", "1", 1, false},
        {"fault while preparing", RunSafety::encode(0x0A, 1, 1), 2, strings({"fault", "preparing"}), "preparing", "1", 1,
         false},
        {"fault while stopping", RunSafety::encode(0x12, 1, 1), 4, strings({"fault", "stopping"}), "stopping", "1", 1,
         false},
        {"exhausted token", RunSafety::encode(0x04, 0xFFFFFF, 0), 1, strings({"stopped"}), "stopped", "16777215", 0, true},
        {"saturated epoch", RunSafety::encode(0x02, 3, 0xFFFFFFFF), 1, strings({"fault"}), "fault", "3", 4294967295.0,
         true},
        {"every flag", RunSafety::encode(0xFF, 7, 1), 1,
         strings({"user_panic", "fault", "stopped", "preparing", "stopping", "owner_lost", "native_unconfirmed",
                  "unsupported"}),
         "fault", "7", 1, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        AudioSafetyReading reading;
        reading.word = row.word;
        reading.phase = row.phase;
        // The largest 64-bit value. A JSON number held as a double could not carry it exactly, so
        // the block gives it as text.
        reading.generation = 18446744073709551615ull;
        reading.engineInstance = QStringLiteral("0123456789abcdef0123456789abcdef");
        reading.ownerGeneration = 12;
        const QJsonObject block = audioSafetyBlock(reading);
        // The number of keys is checked so that an entry added to or dropped from the block is
        // noticed here.
        EXPECT_EQ(block.size(), 17);
        EXPECT_EQ(block.value("reasons").toArray(), row.reasons);
        // Any reason at all means silence; the two switches below each follow one particular
        // reason.
        EXPECT_EQ(block.value("effectiveSilent").toBool(), !row.reasons.isEmpty());
        EXPECT_EQ(block.value("userPanic").toBool(), row.reasons.contains(QStringLiteral("user_panic")));
        EXPECT_EQ(block.value("faultLatched").toBool(), row.reasons.contains(QStringLiteral("fault")));
        EXPECT_EQ(block.value("lifecycle").toString(), row.lifecycle);
        EXPECT_EQ(block.value("gateToken").toString(), row.gateToken);
        EXPECT_EQ(block.value("faultEpoch").toDouble(), row.faultEpoch);
        EXPECT_EQ(block.value("restartRequired").toBool(), row.restartRequired);
        EXPECT_EQ(block.value("generation").toString(), "18446744073709551615");
        EXPECT_EQ(block.value("ownerGeneration").toString(), "12");
        EXPECT_EQ(block.value("systemPower").toObject(), QJsonObject());
        EXPECT_EQ(block.value("initialOutputBindingDiagnostic").toObject(), QJsonObject()) << "no decision recorded";
    }
}

// The start-up declaration is ready only when the inventory is complete and no work on it is
// pending.
TEST(AudioSafetyBlock, DeclarationReadinessAndTheOutputBindingDecision)
{
    struct Row
    {
        bool inventoryComplete;
        bool pending;
        bool ready;
    };
    // The rows cover all four combinations of the two inputs, and only the last is ready.
    for (const Row row : {Row{false, false, false}, Row{false, true, false}, Row{true, true, false}, Row{true, false, true}}) {
        AudioSafetyReading reading;
        reading.inventoryComplete = row.inventoryComplete;
        reading.declarationWorkPending = row.pending;
        EXPECT_EQ(audioSafetyBlock(reading).value("startupDeclarationReady").toBool(), row.ready)
            << row.inventoryComplete << row.pending;
    }

    AudioSafetyReading reading;
    // A recorded branch is what makes the diagnostic appear; the readings in the test above leave
    // it out and get an empty object.
    reading.branch = 7; // the bound mix is missing
    reading.bindingIndex = 2;
    reading.left = 0;
    reading.right = 1;
    reading.mixPresent = false;
    reading.branchGeneration = 41;
    reading.mutationBusy = true;
    reading.cleanupPending = true;
    // The branch number comes out as a name and branchGeneration as the text 41 under the key
    // generation. The sequence was not set and reads as the text 0.
    const QJsonObject block = audioSafetyBlock(reading);
    EXPECT_EQ(block.value("initialOutputBindingDiagnostic").toObject(),
              (QJsonObject{{"branch", "mix-missing"}, {"bindingIndex", 2}, {"left", 0}, {"right", 1},
                           {"mixPresent", false}, {"generation", "41"}, {"sequence", "0"}}));
    EXPECT_TRUE(block.value("pendingOperation").toBool());
    EXPECT_TRUE(block.value("cleanupPending").toBool());
}

// The reason text is chosen from the host's flags: one for this monitor being paused, one for the
// original headphone path, one for both, and otherwise a text for an open monitor.
TEST(MonitorSafetyBlock, ReasonsFollowTheHostFlags)
{
    const QString open = QStringLiteral("本机监听已开启。");
    const QString copy = QStringLiteral("本机监听已开启，可通过监听卡片或快捷键关闭。");
    const QString blocked = QStringLiteral(
        "本机监听已暂停（包括其他本地监听通道）：当前监听包含复制采集，原应用播放未受 Parv 控制，可能重复。正式直播输出不变。可切换到无此音源的混音、静音此发送，或明确允许重复监听。");
    const QString headphones = QStringLiteral(
        "原耳机绑定已暂停（包括该路径其他监听通道）：独立监听已移到另一端点，原耳机路径仍含复制音源。当前“允许重复监听”只适用于当前监听端点；切回原耳机后可单独选择。正式直播及其他输出组不变。");
    const QString both = QStringLiteral(
        "本机监听及原耳机绑定均已暂停（包括这两条路径其他监听通道）：应用原播放未受 Parv 控制。正式直播及其他输出组不变。");
    struct Row
    {
        QJsonObject host;
        QString reason;
    };
    // A copied source on its own changes the wording but does not pause anything. Once a path is
    // blocked, the text names that path, whether or not the general blocked flag is set beside it.
    const Row rows[] = {
        {{}, open},
        {{{"copyPresent", true}}, copy},
        {{{"blocked", true}, {"previewBlocked", true}, {"copyPresent", true}}, blocked},
        {{{"blocked", true}, {"additionalMonitorBlocked", true}, {"copyPresent", true}}, headphones},
        {{{"blocked", true}, {"additionalMonitorBlocked", true}, {"previewBlocked", true}}, both},
        // A flag the host never sets alone still names its path.
        {{{"additionalMonitorBlocked", true}}, headphones},
    };
    for (const Row &row : rows) {
        QJsonObject host = row.host;
        // The policy passes through from the host as it is, whereas the host's claim to manage the
        // original playback must be overridden.
        host.insert("policy", "protect");
        host.insert("originalPlaybackManaged", true); // replaced by the platform's answer
        // The last two arguments are the platform's answers, here that the monitor is available
        // and that the original playback is not managed.
        const QJsonObject block = monitorSafetyBlock(host, true, false);
        EXPECT_EQ(block.value("reason").toString(), row.reason) << qPrintable(QJsonDocument(row.host).toJson());
        EXPECT_TRUE(block.value("available").toBool());
        EXPECT_FALSE(block.value("originalPlaybackManaged").toBool());
        EXPECT_EQ(block.value("policy").toString(), "protect");
    }
}

// With no host there are no flags to read, so the reason is the same as for an empty host object,
// while available is false.
TEST(MonitorSafetyBlock, WithoutAHostTheDefaultObject)
{
    Runtime runtime(nullptr, false);
    const QJsonObject block = runtime.monitorSafetySnapshot();
    EXPECT_EQ(block, (QJsonObject{{"policy", "protect"}, {"blocked", false}, {"copyPresent", false}, {"available", false},
                                  {"originalPlaybackManaged", false}, {"reason", "本机监听已开启。"}}));
}

namespace {

// A binding of the live mix to channels 0 and 1 of an endpoint. Only id, endpoint, online and
// preview vary between the rows below.
QJsonObject liveBinding(const char *id, const QString &endpoint, bool online, bool preview = false)
{
    return {{"id", id}, {"mixId", "mix-live"}, {"endpointId", endpoint}, {"left", 0}, {"right", 1},
            {"online", online}, {"preview", preview}};
}

// Outputs: "speakers" with no recording endpoint, "cable" recorded back on "cable-in" (listed), "lost" recorded
// on an input that is gone.
QJsonObject inventory()
{
    // Slot-In is written in mixed case on purpose; the virtual slot test looks it up in lower
    // case.
    return {{"outputs", QJsonArray{QJsonObject{{"id", "speakers"}},
                                   QJsonObject{{"id", "cable"}, {"recordingEndpointNativeId", "cable-in"}},
                                   QJsonObject{{"id", "lost"}, {"recordingEndpointNativeId", "lost-in"}}}},
            {"inputs", QJsonArray{QJsonObject{{"nativeId", "cable-in"}}, QJsonObject{{"nativeId", "Slot-In"}}}}};
}

} // namespace

// Where several bindings carry the live mix, a connected route beats an unconnected one, then a
// listed recording endpoint beats none, and between equals the first stays.
TEST(LiveOutputStatusBlock, ChoosesTheBestRoute)
{
    struct Row
    {
        const char *name;
        QJsonArray bindings;
        bool host;
        const char *state;   // of the shown status
        const char *backend; // of the shown status
        const char *shownBinding;
        // Counts the routes of all live bindings, not only the one that is shown; preview bindings
        // and those of other mixes are left out.
        int routes;
    };
    // In the row where a later route wins, cable is offline and speakers is online, so b is shown
    // although a comes first. With both online the listed recording endpoint decides, so cable
    // wins from either position.
    const Row rows[] = {
        {"no live binding", {QJsonObject{{"id", "m"}, {"mixId", "mix-monitor"}, {"endpointId", "speakers"}}}, true,
         "unbound", "unbound", nullptr, 0},
        {"no host", {liveBinding("b", "cable", true)}, false, "transport_unavailable", "vb-cable-coreaudio", "b", 1},
        {"physical without a recording endpoint", {liveBinding("b", "speakers", true)}, true, "transport_ready",
         "system-render", "b", 1},
        {"recording endpoint missing", {liveBinding("b", "lost", true)}, true, "recording_endpoint_missing",
         "vb-cable-coreaudio", "b", 1},
        {"an unknown output has no recording endpoint", {liveBinding("b", "elsewhere", true)}, true, "transport_ready",
         "system-render", "b", 1},
        {"preview bindings are skipped", {liveBinding("p", "cable", true, true)}, true, "unbound", "unbound", nullptr, 0},
        {"a later connected route wins", {liveBinding("a", "cable", false), liveBinding("b", "speakers", true)}, true,
         "transport_ready", "system-render", "b", 2},
        {"connected equal: the enumerated endpoint wins",
         {liveBinding("a", "speakers", true), liveBinding("b", "cable", true)}, true, "transport_ready",
         "vb-cable-coreaudio", "b", 2},
        {"the first stays when nothing is better", {liveBinding("a", "cable", true), liveBinding("b", "speakers", true)},
         true, "transport_ready", "vb-cable-coreaudio", "a", 2},
        {"a virtual slot without a transport", {liveBinding("v", "parv-endpoint:live", true)}, true,
         "transport_unavailable", "parv-driver-service", "v", 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        LiveOutputReading reading;
        reading.bindings = row.bindings;
        reading.inventory = inventory();
        reading.hostExists = row.host;
        reading.running = row.host;
        // Counters are matched by device and channel pair. The cable entry is on 0 and 1 like the
        // bindings, while the speakers entry is on 2 and 3 and must not be picked up.
        reading.audioStatus = {{"outputs", QJsonArray{QJsonObject{{"deviceId", "cable"}, {"left", 0}, {"right", 1},
                                                                  {"processedUs", 12.5}, {"submittedFrames", 480}},
                                                      QJsonObject{{"deviceId", "speakers"}, {"left", 2}, {"right", 3},
                                                                  {"processedUs", 99}, {"submittedFrames", 99}}}}};
        // The frames sent to a virtual slot are counted apart from the outputs list, so a distinct
        // number shows which source was used.
        reading.sentFrames = 7;
        const QJsonObject status = liveOutputStatusBlock(reading);
        EXPECT_EQ(status.value("state").toString(), row.state);
        EXPECT_EQ(status.value("backend").toString(), row.backend);
        EXPECT_EQ(status.value("routes").toArray().size(), row.routes);
        // Whether something at the far end really receives the signal is not known here, so no row
        // may report it as verified, not even a ready one.
        EXPECT_FALSE(status.value("receiverVerified").toBool());
        EXPECT_EQ(status.value("receiverState").toString(), "not_verified");
        // With nothing bound there is no route to describe, so the status has two entries fewer
        // and the checks on the binding do not apply.
        if (!row.shownBinding) {
            EXPECT_EQ(status.size(), 12);
            continue;
        }
        EXPECT_EQ(status.size(), 14);
        EXPECT_EQ(status.value("bindingId").toString(), row.shownBinding);
        EXPECT_EQ(status.value("connected"), status.value("transportConnected"));
        // An open transport is not enough on its own: a missing recording endpoint also counts as
        // not connected.
        EXPECT_EQ(status.value("connected").toBool(), QString(row.state) == "transport_ready");
        const QString endpoint = status.value("endpointId").toString();
        if (endpoint == "cable") {
            EXPECT_EQ(status.value("recordingEndpointId").toString(), "cable-in");
            EXPECT_TRUE(status.value("recordingEndpointEnumerated").toBool());
            EXPECT_EQ(status.value("processedUs").toDouble(), 12.5);
            EXPECT_EQ(status.value("submittedFrames").toDouble(), 480);
        }
        if (endpoint == "speakers") // its written entry is another channel pair
            EXPECT_EQ(status.value("submittedFrames").toDouble(), 0);
        // The 7 comes from sentFrames, since the outputs list has no entry for the slot.
        if (endpoint == "parv-endpoint:live") {
            EXPECT_TRUE(status.value("virtual").toBool());
            EXPECT_EQ(status.value("submittedFrames").toDouble(), 7);
        }
    }
}

// Starts from a slot that is ready and then breaks one condition at a time, putting the previous
// one right again before the next, so each answer has a single cause.
TEST(LiveOutputStatusBlock, AVirtualSlotIsReadyOnlyWithItsTransportMixAndEndpoint)
{
    LiveOutputReading reading;
    // The binding itself says offline, and the slot is still ready below: for a virtual endpoint
    // the slot's own state decides.
    reading.bindings = {liveBinding("v", "parv-endpoint:live", false)};
    reading.inventory = inventory();
    reading.hostExists = reading.running = true;
    reading.liveMix = SessionModel::graphId("mix-live");
    // The slot has to carry the same mix that the live output expects; the ids are compared in the
    // model's numeric form.
    reading.slotMixes[0] = reading.liveMix;
    reading.slotReady[0] = true;
    reading.slotEndpointIds[0] = "slot-in"; // listed as "Slot-In": letter case does not matter here
    EXPECT_EQ(liveOutputStatusBlock(reading).value("state").toString(), "transport_ready");

    // A failure reported by the audio side outweighs a slot that looks ready.
    reading.audioStatus = {{"virtualOutputFailed", true}};
    EXPECT_EQ(liveOutputStatusBlock(reading).value("state").toString(), "transport_unavailable");
    reading.audioStatus = {};
    // The slot is running but carries the monitor mix, which is no use as a live output.
    reading.slotMixes[0] = SessionModel::graphId("mix-monitor");
    EXPECT_EQ(liveOutputStatusBlock(reading).value("state").toString(), "transport_unavailable");
    reading.slotMixes[0] = reading.liveMix;
    // The transport is fine again, but the endpoint is not among the listed inputs, so the state
    // names the endpoint and not the transport.
    reading.slotEndpointIds[0] = "gone-in";
    EXPECT_EQ(liveOutputStatusBlock(reading).value("state").toString(), "recording_endpoint_missing");
}

// The capture mode depends on support first and on management second: without support it is
// unavailable even if the original playback is managed, as the last row shows.
TEST(StateCapabilities, FollowAudioAndCaptureSupport)
{
    struct Row
    {
        bool active, graph, supported, managed;
        int applicationInputs;
        const char *mode;
    };
    // The second and third rows differ in graph and managed. The count stays at 62 in both, and
    // only the mode changes from copying to taking over a process.
    for (const Row row : {Row{false, false, false, false, 0, "unavailable"}, Row{true, true, true, false, 62, "copy-only"},
                          Row{true, false, true, true, 62, "selected-process-takeover"},
                          Row{false, false, false, true, 0, "unavailable"}}) {
        const QJsonObject block = sessionCapabilitiesBlock(row.active, row.graph, row.supported, row.managed);
        EXPECT_EQ(block.size(), 17);
        EXPECT_EQ(block.value("active").toBool(), row.active);
        EXPECT_EQ(block.value("graph").toBool(), row.graph);
        EXPECT_EQ(block.value("applicationInputCount").toInt(), row.applicationInputs);
        EXPECT_EQ(block.value("applicationCaptureMode").toString(), row.mode);
        EXPECT_EQ(block.value("applicationOriginalManaged").toBool(), row.managed);
        EXPECT_EQ(block.value("mixCount").toInt(), 5);
        EXPECT_EQ(block.value("physicalInputCount").toInt(), 61);
    }

    // An isolated run (these tests) never counts application inputs; the document format still says 62.
    Runtime runtime(nullptr, false);
    // Two sets of capabilities stand side by side: what this run can do now, and what the document
    // format can hold.
    const QJsonObject state = runtime.snapshot();
    EXPECT_EQ(state.value("sessionCapabilities").toObject().value("applicationInputCount").toInt(), 0);
    EXPECT_EQ(state.value("sessionCapabilities").toObject().value("applicationCaptureMode").toString(), "unavailable");
    EXPECT_EQ(state.value("sessionDocumentCapabilities").toObject(),
              (QJsonObject{{"graph", true}, {"duck", false}, {"radio", true}, {"mixCount", 5},
                           {"physicalInputCount", 61}, {"applicationInputCount", 62}, {"editing", true}}));
    EXPECT_TRUE(state.value("latencyMs").isNull());
    EXPECT_TRUE(state.value("denoiseAvailable").toBool());
    // The bus count follows the mixes in the session. Only the length of the array matters, so two
    // plain numbers count as 2, and a value that is not an array counts as 0.
    EXPECT_EQ(state.value("busCount").toInt(), sessionBusCount(runtime.snapshot().value("session").toObject()));
    EXPECT_EQ(sessionBusCount({{"mixes", QJsonArray{1, 2}}}), 2);
    EXPECT_EQ(sessionBusCount({{"mixes", QJsonObject()}}), 0);
}

// Effect types used in a document but absent from the catalogue are appended as unavailable, so
// that a stored chain can still be shown with the reason it is silent.
TEST(StateCapabilities, TheCatalogueListsEachMissingTypeOnce)
{
    const QJsonObject catalog{{"thirdPartyAvailable", false},
                              {"effects", QJsonArray{QJsonObject{{"type", "compressor"}}, QJsonObject{{"type", "eq"}}}}};
    // A null type makes an effect without a type entry, which the completion lists under an empty
    // name.
    const auto chain = [](std::initializer_list<const char *> types) {
        QJsonArray effects;
        for (const char *type : types)
            effects.append(type ? QJsonObject{{"type", type}} : QJsonObject());
        return QJsonObject{{"effects", effects}};
    };
    // Channels are walked first, then sends, then mixes. Compressor and eq are known and vst3 is
    // not listed as missing, so mystery, later and the empty type remain, each once although two
    // of them occur twice.
    const QJsonObject document{{"channels", QJsonArray{chain({"compressor", "mystery", "vst3"}), chain({"mystery"})}},
                               {"sends", QJsonArray{chain({"later"})}},
                               {"mixes", QJsonArray{chain({nullptr, "eq", "later"})}}};
    // The second argument replaces the catalogue's own answer on third-party support, here turning
    // false into true.
    const QJsonObject completed = completedEffectCatalog(catalog, true, document);
    EXPECT_TRUE(completed.value("thirdPartyAvailable").toBool());
    const QJsonArray effects = completed.value("effects").toArray();
    ASSERT_EQ(effects.size(), 5);
    const QString reason = QStringLiteral("模块未安装，原始状态已保留；启用时该链保持静音");
    const char *added[] = {"mystery", "later", ""};
    // The additions follow the catalogue's two entries in the order they were first met, with the
    // type repeated as typeId and name because nothing else is known about them.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(effects.at(2 + i).toObject(), (QJsonObject{{"type", added[i]}, {"typeId", added[i]}, {"name", added[i]},
                                                            {"available", false}, {"reason", reason}}));

    // Nothing missing and the worker as the catalogue says: the catalogue itself.
    EXPECT_EQ(completedEffectCatalog(catalog, false, {{"channels", QJsonArray{chain({"eq", "vst3"})}}}), catalog);
}
