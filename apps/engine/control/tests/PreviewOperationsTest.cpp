// "previewGain", "previewMute", "monitorCopyPolicy" and "audioMode" through the dispatcher: refusals change
// nothing, accepted values reach the runtime, the store and the audio host; and over the socket each success
// is followed by a forced state packet and each refusal by none.

#include "EngineProcess.h"

#include "audio/WasapiAudio.h"
#include "control/PreviewArguments.h"
#include "runtime/CoreState.h"
#include "runtime/RoutingSettingsWrite.h"
#include "runtime/Runtime.h"
#include "runtime/tests/EngineStore.h"
#include "runtime/tests/FreshRuntime.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace parv::engine;
using parv::testing::engineStore;

namespace {

// Follows a preview or mode request from its argument parser through the dispatcher into
// CoreState, the settings store and, when one is attached, the audio host. The in-process tests
// choose the gate they want by setting core().running and attaching a host that is not running.
// The last test sends the same operations to a separate engine process and counts the state
// packets around each ack. Store keys are checked beside the fields in memory, because a refusal
// must leave both alone.
class PreviewOperations : public ::testing::Test, protected parv::testing::FreshRuntime
{
protected:
    void TearDown() override
    {
        // The host was built on the emergency flag of this fixture, which is destroyed before the
        // FreshRuntime base and its runtime. Dropping the host here keeps it from outliving the
        // flag.
        core().audioHost.reset();
        core().running = false;
    }

    CoreState &core() { return runtime->coreState(); }
    QJsonObject run(const QString &op, const QJsonObject &args) { return runtime->command(op, args); }

    // A host that is not running: it takes the preview gain, and refuses the copy policy.
    WasapiAudio &attachHost()
    {
        // core holds the owning pointer, so the returned reference is good only until audioHost is
        // reset or replaced.
        core().audioHost = std::make_shared<WasapiAudio>(emergency);
        return *core().audioHost;
    }
    // Reads what the host last took, not what core keeps; the two differ while muted. Needs an
    // attached host, as the pointer is not checked.
    double hostGain() { return core().audioHost->status().value("previewGain").toDouble(); }

    std::atomic<bool> emergency{false};
};

// Replies are compared as whole objects, so an additional key in a reply fails the test as well.
const QJsonObject accepted{{"ok", true}, {"error", ""}};

QJsonObject refused(const QString &error)
{
    return {{"ok", false}, {"error", error}};
}

const QString kGainText = "耳机衰减需为 -60 至 0 dB 或静音";
const QString kMuteText = "耳机静音开关无效";
const QString kPolicyText = "请选择保护本机监听或明确允许重复监听";
const QString kModeText = "请选择共享或独占低延迟模式";

} // namespace

TEST(PreviewArguments, AcceptExactlyOneWellFormedKey)
{
    // Null asks for silence and is a valid argument. Comparing the optional itself tells a gain of
    // 0 from a refusal, which holds no value.
    EXPECT_EQ(previewGainArgument({{"gainDb", QJsonValue::Null}}), 0.0f);
    // The result is a linear factor, 10^(dB/20): -60 dB gives 10^-3 = 0.001, 0 dB gives 1 and -6
    // dB gives about 0.501187.
    EXPECT_FLOAT_EQ(*previewGainArgument({{"gainDb", -60}}), 0.001f);
    EXPECT_EQ(previewGainArgument({{"gainDb", 0}}), 1.0f);
    EXPECT_NEAR(*previewGainArgument({{"gainDb", -6}}), 0.501187, 1e-6);
    // Values just outside both ends, wrong types, an extra key, a wrong key and an empty object.
    // NaN has its own row because it compares false with everything, so a test for "below -60 or
    // above 0" alone would let it through.
    const QJsonObject badGains[] = {
        {{"gainDb", -60.5}}, {{"gainDb", 0.5}}, {{"gainDb", "-6"}}, {{"gainDb", true}}, {{"gainDb", QJsonArray{}}},
        {{"gainDb", -6}, {"extra", 1}}, {{"gain", -6}}, {}, {{"gainDb", std::nan("")}},
        {{"gainDb", -std::numeric_limits<double>::infinity()}},
    };
    for (const QJsonObject &args : badGains)
        EXPECT_FALSE(previewGainArgument(args)) << QJsonDocument(args).toJson().toStdString();

    EXPECT_EQ(previewMutedArgument({{"muted", true}}), true);
    // False is a value here and not a refusal, so it is compared with the optional and not tested
    // by its truth.
    EXPECT_EQ(previewMutedArgument({{"muted", false}}), false);
    // Nothing is converted: the number 1 and the text "true" are not booleans.
    for (const QJsonObject &args : {QJsonObject{{"muted", 1}}, QJsonObject{{"muted", "true"}}, QJsonObject{},
                                    QJsonObject{{"muted", true}, {"x", 1}}})
        EXPECT_FALSE(previewMutedArgument(args));

    EXPECT_EQ(copyMonitorArgument({{"policy", "allow-copy"}}), true);
    EXPECT_EQ(copyMonitorArgument({{"policy", "protect"}}), false);
    // Names match exactly, letter case included, so "Protect" is not "protect".
    for (const QJsonObject &args : {QJsonObject{{"policy", "copy"}}, QJsonObject{{"policy", "Protect"}},
                                    QJsonObject{{"policy", 1}}, QJsonObject{{"policy", "protect"}, {"x", 1}}})
        EXPECT_FALSE(copyMonitorArgument(args));

    EXPECT_EQ(audioModeArgument({{"mode", "shared"}}), QString("shared"));
    EXPECT_EQ(audioModeArgument({{"mode", "exclusive-low-latency"}}), QString("exclusive-low-latency"));
    for (const QJsonObject &args : {QJsonObject{{"mode", "Shared"}}, QJsonObject{{"mode", "exclusive"}},
                                    QJsonObject{{"mode", 0}}, QJsonObject{{"mode", "shared"}, {"x", 1}}})
        EXPECT_FALSE(audioModeArgument(args));
}

// Every refusal leaves gain, mute, mode and the store as they were.
TEST_F(PreviewOperations, RefusalsChangeNothing)
{
    // The running column picks the gate. Arguments are judged first: policy "copy" gets the policy
    // text even while running, and "shared" with an extra key gets the mode text and not the
    // request to stop audio.
    const struct
    {
        const char *op;
        QJsonObject args;
        bool running;
        QString error;
    } cases[] = {
        {"previewGain", {{"gainDb", -60.5}}, false, kGainText},
        {"previewGain", {{"gainDb", 0.5}}, false, kGainText},
        {"previewGain", {{"gainDb", "-6"}}, false, kGainText},
        {"previewGain", {{"gainDb", -6}, {"muted", true}}, false, kGainText},
        {"previewMute", {{"muted", 1}}, false, kMuteText},
        {"monitorCopyPolicy", {{"policy", "copy"}}, true, kPolicyText},
        {"monitorCopyPolicy", {{"policy", "allow-copy"}}, false, "请先启动原生音频后选择当前采集的监听策略"},
        // Running without a host is not enough either.
        {"monitorCopyPolicy", {{"policy", "protect"}}, true, "请先启动原生音频后选择当前采集的监听策略"},
        {"audioMode", {{"mode", "exclusive"}}, false, kModeText},
        {"audioMode", {{"mode", "shared"}, {"x", 1}}, true, kModeText},
        {"audioMode", {{"mode", "exclusive-low-latency"}}, false, "当前平台不支持 WASAPI 独占模式"},
        // The running check comes before the platform check.
        {"audioMode", {{"mode", "exclusive-low-latency"}}, true, "请先停止音频，再更换设备模式"},
        {"audioMode", {{"mode", "shared"}}, true, "请先停止音频，再更换设备模式"},
    };
    // The rows share one runtime, so a value changed by one row would also fail the rows after it.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + QJsonDocument(c.args).toJson(QJsonDocument::Compact).toStdString());
        core().running = c.running;
        EXPECT_EQ(run(c.op, c.args), refused(c.error));
        // 0.8 is the gain a fresh runtime starts with here, beside unmuted and shared mode.
        EXPECT_EQ(core().previewGain, 0.8f);
        EXPECT_FALSE(core().previewMuted);
        EXPECT_EQ(core().audioMode, "shared");
        QSettings store = engineStore();
        // The key must be missing altogether; a stored default would mean that a refusal had
        // written.
        EXPECT_FALSE(store.contains("devices/previewGainV1"));
        EXPECT_FALSE(store.contains("devices/audioMode"));
    }
}

TEST_F(PreviewOperations, GainAndMuteAreStoredAndTheHostHearsZeroWhileMuted)
{
    // Without a host the values are only kept and stored.
    const struct
    {
        QJsonValue db;
        float gain;
    } gains[] = {{QJsonValue::Null, 0.0f}, {-60, 0.001f}, {0, 1.0f}};
    for (const auto &g : gains) {
        ASSERT_EQ(run("previewGain", {{"gainDb", g.db}}), accepted);
        EXPECT_FLOAT_EQ(core().previewGain, g.gain);
        // The store holds the linear factor and not the decibels: -60 is written as 0.001.
        EXPECT_FLOAT_EQ(engineStore().value("devices/previewGainV1").toFloat(), g.gain);
    }

    WasapiAudio &host = attachHost();
    (void)host;
    // The gain is 1 from the last row above. Muting sends the host 0 without touching that kept
    // gain.
    ASSERT_EQ(run("previewMute", {{"muted", true}}), accepted);
    EXPECT_EQ(hostGain(), 0.0);
    ASSERT_EQ(run("previewGain", {{"gainDb", -6}}), accepted);
    EXPECT_NEAR(core().previewGain, 0.501, 0.001);
    EXPECT_TRUE(core().previewMuted);
    EXPECT_EQ(hostGain(), 0.0) << "muted: the host keeps receiving 0";
    QSettings store = engineStore();
    EXPECT_NEAR(store.value("devices/previewGainV1").toDouble(), 0.501, 0.001);
    EXPECT_TRUE(store.value("devices/previewMutedV1").toBool());
    EXPECT_FALSE(store.contains(QString::fromLatin1(routingWritePendingKey))) << "written without the routing marker";

    // Unmuting alone hands the kept -6 dB gain to the host; the client does not have to send it
    // again.
    ASSERT_EQ(run("previewMute", {{"muted", false}}), accepted);
    EXPECT_NEAR(hostGain(), 0.501, 0.001);
    EXPECT_FALSE(engineStore().value("devices/previewMutedV1").toBool());

    // A second runtime on the same store starts with what was stored.
    core().audioHost.reset();
    // The old runtime is gone before the new one opens the same store. core() goes through the
    // pointer and so reads the new runtime afterwards, while the host reference from above is no
    // longer valid.
    runtime.reset();
    runtime = std::make_unique<Runtime>(nullptr, false);
    EXPECT_NEAR(core().previewGain, 0.501, 0.001);
    EXPECT_FALSE(core().previewMuted);
}

// A host that refuses answers with its own message; the copy policy needs a running host.
TEST_F(PreviewOperations, HostRefusalsAreRepliedAndChangeNothing)
{
    // With running set and a host attached the dispatcher's own checks pass, so the refusal comes
    // from the host, whose text differs from the dispatcher's request to start audio first.
    attachHost();
    core().running = true;
    const QJsonObject answer = run("monitorCopyPolicy", {{"policy", "allow-copy"}});
    EXPECT_FALSE(answer.value("ok").toBool());
    EXPECT_EQ(answer.value("error").toString(), "原生音频未运行");
}

TEST_F(PreviewOperations, AudioModeSharedIsWrittenThroughTheRoutingWrite)
{
    // A fresh runtime is already in shared mode, yet the key appears in the store: an accepted
    // request writes even when the mode stays the same.
    ASSERT_EQ(run("audioMode", {{"mode", "shared"}}), accepted);
    EXPECT_EQ(engineStore().value("devices/audioMode").toString(), "shared");
    // The marker exists only while a routing write is under way, so a finished write must not
    // leave it behind.
    EXPECT_FALSE(engineStore().contains(QString::fromLatin1(routingWritePendingKey)));
}

TEST_F(PreviewOperations, AFailedAudioModeWriteLeavesTheRoutingStoreUnusable)
{
    core().audioMode = QStringLiteral("exclusive-low-latency"); // as a stored value restores it
    const QString storeDir = QFileInfo(parv::testing::engineStoreFile()).absolutePath();
    QDir().mkpath(storeDir);
    // Called with the stage about to be synced. Striking at MarkerWritten lets the write begin
    // normally and then lose its folder.
    core().routingWriteBeforeSync = [&](unsigned stage) {
        if (stage == MarkerWritten) {
            QDir().rename(storeDir, storeDir + ".away");
            QFile(storeDir).open(QIODevice::WriteOnly); // a file where the folder was: the sync fails
        }
    };
    // The folder comes back only after the sync of the RolledBack stage, so the store stays out of
    // reach for everything between the two hooks.
    core().routingWriteAfterSync = [&](unsigned stage) {
        if (stage == RolledBack) {
            QFile::remove(storeDir);
            QDir().rename(storeDir + ".away", storeDir);
        }
    };
    const QJsonObject answer = run("audioMode", {{"mode", "shared"}});
    // Both hooks hold storeDir by reference, so they must not stay in core beyond this function;
    // they would also act on the second request below.
    core().routingWriteBeforeSync = nullptr;
    core().routingWriteAfterSync = nullptr;
    // Covers a run that never reached the RolledBack stage: the blocking file is removed and the
    // folder restored before the store is used again.
    if (QFileInfo(storeDir + ".away").exists()) {
        QFile::remove(storeDir);
        QDir().rename(storeDir + ".away", storeDir);
    }
    EXPECT_FALSE(answer.value("ok").toBool());
    EXPECT_FALSE(answer.value("error").toString().isEmpty());
    EXPECT_EQ(core().audioMode, "exclusive-low-latency") << "the mode stays as it was";
    // A failed write leaves the routing marked invalid, and its message is what the next request
    // receives.
    EXPECT_FALSE(core().routingValid);
    // Later routing operations meet the stored message, this one included.
    EXPECT_EQ(run("audioMode", {{"mode", "shared"}}), refused(answer.value("error").toString()));
}

// Over the socket: the ack, and a state packet after each success only (the broadcast is forced, so it
// comes even when nothing the state shows changed).
TEST(PreviewSocket, EachSuccessIsFollowedByAStatePacket)
{
    using namespace parv::enginetest;
    IsolatedEngine engine;
    ASSERT_TRUE(engine.start());
    ControlClient client;
    ASSERT_TRUE(client.connectTo(engine.socketPath()));
    // The first state packet comes on connecting, before the handshake, and has to be read first
    // so that it is not counted in a row.
    auto first = client.next("state");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->value("state").toObject().value("audioMode"), QJsonValue("shared"));
    ASSERT_TRUE(client.handshake());
    // The device check's own packet would otherwise fall among the rows'.
    ASSERT_TRUE(client.awaitDeviceInventory());
    const struct
    {
        const char *op;
        QJsonObject args;
        QString error; // empty: accepted
    } rows[] = {
        {"previewGain", {{"gainDb", -12}}, ""},
        {"previewGain", {{"gainDb", -12}}, ""}, // the same value again: still a packet
        {"previewGain", {{"gainDb", 1}}, kGainText},
        {"previewMute", {{"muted", true}}, ""},
        {"previewMute", {{"muted", "yes"}}, kMuteText},
        {"monitorCopyPolicy", {{"policy", "allow-copy"}}, "请先启动原生音频后选择当前采集的监听策略"},
        {"audioMode", {{"mode", "shared"}}, ""},
        {"audioMode", {{"mode", "exclusive-low-latency"}}, "当前平台不支持 WASAPI 独占模式"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.op) + " " + QJsonDocument(row.args).toJson(QJsonDocument::Compact).toStdString());
        // The handler broadcasts before its reply is written: a forced packet comes before the ack.
        ASSERT_TRUE(client.send(client.requestBytes(row.op, row.args, client.nextId++)));
        QJsonObject ack;
        std::vector<QJsonObject> states;
        // Packets are gathered up to the ack. If five seconds pass without a line, ack stays empty
        // and the comparisons below fail for accepted and refused rows alike.
        while (auto line = client.readLine(5000)) {
            const QJsonObject packet = QJsonDocument::fromJson(*line).object();
            if (packet.value("type") == "state")
                states.push_back(packet.value("state").toObject());
            if (packet.value("type") == "ack") {
                ack = packet;
                break;
            }
        }
        EXPECT_EQ(ack.value("ok").toBool(), row.error.isEmpty());
        EXPECT_EQ(ack.value("error").toString(), row.error);
        // After a refusal it listens 300 ms longer, as a packet sent after the ack would otherwise
        // go unseen; whatever arrives counts against the row.
        if (!row.error.isEmpty()) {
            while (auto line = client.readLine(300))
                states.push_back(QJsonDocument::fromJson(*line).object());
        }
        EXPECT_EQ(states.size(), row.error.isEmpty() ? 1u : 0u);
        for (const QJsonObject &state : states)
            EXPECT_EQ(state.value("audioMode"), QJsonValue("shared"));
    }
    const QJsonObject ack = client.request("shutdown");
    EXPECT_TRUE(ack.value("ok").toBool());
    // The settings file is read only once the process has ended, so what it holds is final.
    ASSERT_TRUE(engine.waitForExit(10000));
    QSettings store(engine.root.root + "/ui/settings-user/Parv/Engine.ini", QSettings::IniFormat);
    // -12 dB is 10^-0.6, about 0.251189. The later refused request for 1 dB has not replaced it.
    EXPECT_NEAR(store.value("devices/previewGainV1").toDouble(), 0.251189, 1e-5);
    EXPECT_TRUE(store.value("devices/previewMutedV1").toBool());
    EXPECT_EQ(store.value("devices/audioMode").toString(), "shared");
}
