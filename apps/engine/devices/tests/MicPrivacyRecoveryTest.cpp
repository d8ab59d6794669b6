// The guarded microphone unmute on an in-process runtime: tickets taken at a mute for the plug-ins on the
// microphone path, an unmute refused while one of them lost its history without a matching ticket, the
// answer to an unmute while a guarded one is pending, and the unmute's completion when it cannot be saved.

#include "control/ControlState.h"
#include "audio/RunSafety.h"
#include "devices/tests/DevicesTestApplication.h"
#include "devices/tests/FakeIsolatedPlugin.h"
#include "runtime/PluginCapture.h"
#include "runtime/PluginInstance.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "effects/Settings.h"
#include "runtime/SettingsApplyRefusal.h"
#include "runtime/tests/ControlledRuntime.h"
#include "runtime/tests/EngineStore.h"
#include "runtime/tests/PluginHostAccess.h"

#include <QJsonArray>

#include <gtest/gtest.h>

using namespace parv::engine;
using parv::plugins::PluginStatus;
using parv::testing::FakeIsolatedPlugin;
using parv::testing::vst3Effect;

namespace {

const QJsonObject Accepted{{"ok", true}, {"error", ""}};

class MicPrivacy : public ::testing::Test {
public:
    // A store of this process's own: tests in parallel processes block and clear it.
    static void SetUpTestSuite() { parv::testing::installDevicesTestApplication(); }

    void SetUp() override
    {
        parv::testing::clearEngineStore();
        runtime = std::make_unique<Runtime>(nullptr, false);
        parv::testing::fakeController(*runtime, 4);
    }
    void TearDown() override
    {
        runtime.reset();
        parv::testing::clearEngineStore();
    }

    CoreState &core() { return runtime->coreState(); }

    PluginHostAccess hostState() { return PluginHostAccess(*runtime); }
    QJsonObject setMuted(bool muted) { return runtime->command("set", {{"path", "micMuted"}, {"value", muted}}); }

    // The document with "fx-mic" on the microphone's chain and "fx-music" on the music channel, and an
    // instance of each.
    void hostPlugins()
    {
        QJsonObject document = parv::testing::microphoneChainDocument({vst3Effect("fx-mic")});
        QJsonArray channels = document.value("channels").toArray();
        QJsonObject music = channels.at(1).toObject();
        QJsonArray chain = music.value("effects").toArray();
        chain.append(vst3Effect("fx-music"));
        music.insert("effects", chain);
        channels.replace(1, music);
        document.insert("channels", channels);
        const QJsonObject committed = runtime->command("sessionCommit", {{"document", document}, {"schemaVersion", 5}});
        ASSERT_EQ(committed.value("ok"), QJsonValue(true)) << committed.value("error").toString().toStdString();
        for (const char *key : {"fx-mic", "fx-music"}) {
            Runtime::PluginInstance instance;
            instance.effect = vst3Effect(QString::fromLatin1(key));
            instance.plugin = plugins[key] = std::make_shared<FakeIsolatedPlugin>();
            hostState().instances()[QString::fromLatin1(key)] = instance;
        }
    }

    std::unique_ptr<Runtime> runtime;
    std::map<std::string, std::shared_ptr<FakeIsolatedPlugin>> plugins;
};

} // namespace

TEST_F(MicPrivacy, UnmuteWithNoPluginOnTheMicrophonePathIsImmediateAndSaved)
{
    ASSERT_EQ(setMuted(true), Accepted);
    EXPECT_TRUE(core().micPrivacyTickets.empty());
    ASSERT_EQ(setMuted(false), Accepted);
    EXPECT_FALSE(core().settings.micMuted);
    EXPECT_EQ(parv::testing::engineStore().value("safety/userMicMuted").toBool(), false);
}

TEST_F(MicPrivacy, AMuteTicketsOnlyHealthyPluginsOnTheMicrophonePath)
{
    hostPlugins();
    ASSERT_EQ(setMuted(true), Accepted);
    ASSERT_EQ(core().micPrivacyTickets.size(), 1u) << "the music channel carries no microphone audio";
    const Runtime::MicPrivacyTicket &ticket = core().micPrivacyTickets.at("fx-mic");
    EXPECT_EQ(ticket.plugin.lock(), plugins["fx-mic"]);
    EXPECT_EQ(ticket.owner, 4u);
    EXPECT_EQ(ticket.gateToken, core().runSafety->state().gateToken);
    EXPECT_EQ(ticket.effect, vst3Effect("fx-mic"));

    // A faulted instance, or one whose history is invalid without an earlier ticket, gets none.
    hostState().instances()["fx-mic"].disabled = true;
    ASSERT_EQ(setMuted(true), Accepted);
    EXPECT_TRUE(core().micPrivacyTickets.empty());
    hostState().instances()["fx-mic"].disabled = false;
    plugins["fx-mic"]->currentStatus = PluginStatus::HistoryInvalidated;
    ASSERT_EQ(setMuted(true), Accepted);
    EXPECT_TRUE(core().micPrivacyTickets.empty());
}

// A plug-in whose history went invalid while muted is rebuilt before an unmute, never unmuted as it is;
// without a matching ticket it needs an explicit recovery.
TEST_F(MicPrivacy, AnInvalidHistoryKeepsTheMicrophoneMuted)
{
    const QString explicitRecovery = "麦克风插件需要明确恢复，未解除静音：fx-mic";
    const QString notNow = "麦克风效果链尚不能安全重建，保持静音，请等待当前操作完成";
    struct Row {
        const char *name;
        std::function<void(MicPrivacy &)> afterMute;
        QString error;
    };
    const Row rows[] = {
        {"still ready", [](MicPrivacy &) {}, ""},
        {"invalid, same instance", [](MicPrivacy &) {}, notNow},
        {"invalid, another controller", [](MicPrivacy &t) { t.runtime->controlState().ownerGeneration = 5; },
         explicitRecovery},
        {"invalid, gate token moved", [](MicPrivacy &t) {
             t.core().runSafety->modify([](parv::audio::RunSafety::State &s) {
                 ++s.gateToken;
                 return true;
             });
         }, explicitRecovery},
        {"invalid, configuration changed", [](MicPrivacy &t) {
             t.hostState().instances()["fx-mic"].effect.insert("enabled", false);
         }, explicitRecovery},
        {"invalid, faulted since", [](MicPrivacy &t) { t.hostState().instances()["fx-mic"].error = "crashed"; },
         explicitRecovery},
        {"crashed", [](MicPrivacy &t) { t.plugins["fx-mic"]->currentStatus = PluginStatus::Crashed; },
         explicitRecovery},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        hostPlugins();
        ASSERT_EQ(setMuted(true), Accepted);
        if (std::string(row.name).starts_with("invalid"))
            plugins["fx-mic"]->currentStatus = PluginStatus::HistoryInvalidated;
        row.afterMute(*this);
        const QJsonObject answer = setMuted(false);
        if (row.error.isEmpty()) {
            EXPECT_EQ(answer, Accepted);
            EXPECT_FALSE(core().settings.micMuted);
            EXPECT_TRUE(core().micPrivacyTickets.empty()) << "an unmute ends the tickets";
        } else {
            EXPECT_EQ(answer, QJsonObject({{"ok", false}, {"error", row.error}}));
            EXPECT_TRUE(core().settings.micMuted);
        }
        runtime.reset();
    }
}

TEST_F(MicPrivacy, RepeatedMutesKeepTheTicketOfTheSameInvalidInstanceOnly)
{
    hostPlugins();
    ASSERT_EQ(setMuted(true), Accepted);
    plugins["fx-mic"]->currentStatus = PluginStatus::HistoryInvalidated;
    ASSERT_EQ(setMuted(true), Accepted);
    EXPECT_EQ(core().micPrivacyTickets.count("fx-mic"), 1u);
    // A new worker for the same key is another instance: its invalid history earns no ticket.
    auto replacement = std::make_shared<FakeIsolatedPlugin>();
    replacement->currentStatus = PluginStatus::HistoryInvalidated;
    hostState().instances()["fx-mic"].plugin = replacement;
    ASSERT_EQ(setMuted(true), Accepted);
    EXPECT_TRUE(core().micPrivacyTickets.empty());
}

TEST_F(MicPrivacy, WhileAGuardedUnmuteIsPendingAnUnmuteWaitsAndAMuteCancelsIt)
{
    ASSERT_EQ(setMuted(true), Accepted);
    hostState().capture() = std::make_shared<parv::engine::PluginCapture>();
    hostState().capture()->command = "micPrivacyRecover";
    EXPECT_EQ(runtime->snapshot().value("micRecoveryPending"), QJsonValue(true));
    EXPECT_EQ(setMuted(false), QJsonObject({{"ok", true}, {"accepted", true}, {"pending", true}}));
    EXPECT_TRUE(core().settings.micMuted);
    EXPECT_TRUE(runtime->micRecoveryPending()) << "the answer starts nothing new";
    ASSERT_EQ(setMuted(true), Accepted);
    EXPECT_FALSE(runtime->micRecoveryPending());
    EXPECT_TRUE(core().settings.micMuted);
}

TEST_F(MicPrivacy, AnUnmuteThatCannotBeSavedMutesAgain)
{
    hostPlugins();
    ASSERT_EQ(setMuted(true), Accepted);
    ASSERT_TRUE(parv::testing::engineStore().value("safety/userMicMuted").toBool());
    QString error;
    {
        parv::testing::BlockedEngineStore blocked;
        EXPECT_FALSE(runtime->completeMicPrivacyRecovery(error));
    }
    EXPECT_EQ(error, "解除静音状态未能保存，麦克风保持静音");
    EXPECT_TRUE(core().settings.micMuted);
    EXPECT_TRUE(parv::testing::engineStore().value("safety/userMicMuted").toBool());
    EXPECT_EQ(core().micPrivacyTickets.count("fx-mic"), 1u) << "the mute is recorded again";

    // Saved: unmuted, and the tickets end.
    EXPECT_TRUE(runtime->completeMicPrivacyRecovery(error));
    EXPECT_FALSE(core().settings.micMuted);
    EXPECT_FALSE(parv::testing::engineStore().value("safety/userMicMuted").toBool());
    EXPECT_TRUE(core().micPrivacyTickets.empty());
}

// After a failed save the re-mute itself fails: the microphone may still be heard while the reply says
// muted, so the fault path holds every output silent and stops audio; the mute then applies without a host.
TEST_F(MicPrivacy, ARemuteThatFailsAfterAFailedSaveSilencesEveryOutput)
{
    hostPlugins();
    ASSERT_EQ(setMuted(true), Accepted);
    core().outputSafetyHold.store(false); // as while a session plays
    ASSERT_FALSE(core().runSafety->state().faultLatched());
    int remutes = 0;
    parv::engine::detail::settingsApplyRefusal = [&remutes](const parv::Settings &next, QString &error) {
        if (!next.micMuted || remutes++ > 0)
            return true;
        error = QStringLiteral("refused");
        return false;
    };
    QString error;
    {
        parv::testing::BlockedEngineStore blocked;
        EXPECT_FALSE(runtime->completeMicPrivacyRecovery(error));
    }
    parv::engine::detail::settingsApplyRefusal = nullptr;
    EXPECT_EQ(remutes, 2) << "refused once, then applied after the fault path";
    EXPECT_EQ(error, "解除静音状态未能保存，麦克风保持静音");
    EXPECT_TRUE(core().outputSafetyHold.load());
    EXPECT_TRUE(core().runSafety->state().faultLatched());
    EXPECT_FALSE(core().running);
    EXPECT_EQ(core().statusError, "麦克风未能重新静音，已停止音频输出");
    EXPECT_TRUE(core().settings.micMuted);
    EXPECT_TRUE(parv::testing::engineStore().value("safety/userMicMuted").toBool());
}
