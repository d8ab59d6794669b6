// The runtime prepares a session's native modules against the modules of its running session.
#include "graph/NativeInstance.h"
#include "graph/tests/SilentModule.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "runtime/tests/IsolatedStore.h"
#include "session/DocumentItems.h"
#include "session/SessionConfig.h"
#include "session/SessionModel.h"

#include <QJsonArray>

#include <gtest/gtest.h>

#include <memory>

using namespace parv;
using namespace parv::engine;

TEST(RuntimeNativeModules, ReuseTheRunningSessionsModulesUntilAudioStops)
{
    parv::testing::clearEngineStore();
    Runtime runtime(nullptr, false);
    SessionState &session = runtime.sessionState();
    // The factory keeps its own share of the counter, so the count stays valid while the runtime,
    // destroyed after this local, still holds the factory.
    auto built = std::make_shared<int>(0);
    session.moduleFactory = [built](NativeModuleRecipe const &) -> std::unique_ptr<modules::Processor> {
        ++*built;
        return std::make_unique<parv::testing::SilentModule>();
    };
    QJsonObject document = SessionModel::defaults();
    QJsonArray channels = document.value("channels").toArray();
    QJsonObject mic = channels.at(0).toObject();
    mic.insert("effects", QJsonArray{makeEffect("c1", "oss.compressor")});
    channels.replace(0, mic);
    document.insert("channels", channels);
    SessionModel model;
    QString error;
    ASSERT_TRUE(model.load(document, error)) << error.toStdString();

    // Each call builds a new configuration from the same model, so a different result can only
    // come from what the running session holds.
    auto prepare = [&] {
        session::Config config;
        EXPECT_TRUE(model.toGraphConfig(config, error));
        NativeInstanceMap prepared;
        EXPECT_TRUE(runtime.prepareNativeModules(model, config, prepared, error)) << error.toStdString();
        return prepared;
    };
    NativeInstanceMap const first = prepare();
    ASSERT_EQ(first.size(), 1u);
    modules::Format const format = first.at("c1").module->format;
    EXPECT_EQ(format.sampleRate, 48000);
    EXPECT_EQ(format.channels, 2);
    EXPECT_EQ(format.maxFrames, 1024u);

    session.nativeInstances = first; // as the runtime keeps them once the graph runs
    // The recipe is unchanged, so the module comes from the running session: same pointer, and the
    // factory count stays at 1.
    NativeInstanceMap const second = prepare();
    EXPECT_EQ(second.at("c1").module, first.at("c1").module);
    EXPECT_FALSE(second.at("c1").events.empty());
    EXPECT_EQ(*built, 1);

    runtime.stop();
    EXPECT_TRUE(session.nativeInstances.empty());
    // The first map still owns the old module, so a new one cannot land at its address and the
    // pointer comparison is meaningful. Stopping emptied the session's map, so the factory runs a
    // second time.
    EXPECT_NE(prepare().at("c1").module, first.at("c1").module);
    EXPECT_EQ(*built, 2);
}
