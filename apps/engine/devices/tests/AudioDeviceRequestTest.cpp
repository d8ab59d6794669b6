// A device request's copies share what cancels and stages a start; a move leaves nothing behind in the source.

#include "devices/AudioDeviceRequest.h"

#include "audio/EndpointTransport.h"
#include "audio/RunSafety.h"
#include "runtime/RoutingSettingsWrite.h"

#include <QSettings>

#include <gtest/gtest.h>

using namespace parv::engine;

namespace {

// Sets every member that expectEmptied() looks at to something other than empty; a member added
// there needs a value here, or its check would pass without a move. Each call makes new shared
// handles, so two filled requests are independent.
AudioDeviceRequest filled()
{
    AudioDeviceRequest r;
    r.operation.id = 7;
    r.requestId = 42;
    r.routingWrite = std::make_shared<RoutingSettingsWrite>(QSettings(), SettingsValues{});
    r.document = QJsonObject{{"schema", 5}};
    r.nativeInstances["effect"].typeId = "oss.compressor";
    r.config.sources.resize(2);
    r.inputs = QJsonArray{QJsonObject{{"sourceId", "source-mic"}}};
    r.preview = QJsonObject{{"endpointId", "x"}};
    r.input = "mic";
    r.inputBindings.resize(3);
    r.outputBindings.resize(2);
    r.runSafety = std::make_shared<parv::audio::RunSafety>();
    r.stopFlag = std::make_shared<std::atomic<bool>>(false);
    r.stopContext = std::make_shared<AudioStopContext>();
    return r;
}

// Reads a moved-from request on purpose: the type has to leave these members empty, not merely
// valid. The operation is not checked.
void expectEmptied(const AudioDeviceRequest &r)
{
    EXPECT_TRUE(r.requestId.isNull());
    EXPECT_FALSE(r.routingWrite);
    EXPECT_TRUE(r.document.isEmpty());
    EXPECT_TRUE(r.nativeInstances.empty());
    EXPECT_TRUE(r.config.sources.empty());
    EXPECT_TRUE(r.inputs.isEmpty());
    EXPECT_TRUE(r.preview.isEmpty());
    EXPECT_TRUE(r.input.isEmpty());
    EXPECT_TRUE(r.inputBindings.empty());
    EXPECT_TRUE(r.outputBindings.empty());
    EXPECT_FALSE(r.runSafety || r.stopFlag || r.stopContext);
}

} // namespace

// Handles must compare equal between the copies, while clearing a container in one must leave the
// other's size as it was.
TEST(AudioDeviceRequest, CopiesShareTheHandlesAndOwnTheirValues)
{
    const AudioDeviceRequest defaults;
    EXPECT_FALSE(defaults.operation.live());
    EXPECT_EQ(defaults.budgetMs, 5000);
    EXPECT_EQ(defaults.previewGain, 1.0f);
    EXPECT_FALSE(defaults.cancelled());

    AudioDeviceRequest original = filled();
    AudioDeviceRequest copy = original;
    EXPECT_EQ(copy.routingWrite, original.routingWrite);
    EXPECT_EQ(copy.stopFlag, original.stopFlag);
    EXPECT_EQ(copy.stopContext, original.stopContext);
    copy.config.sources.clear();
    copy.inputBindings.clear();
    EXPECT_EQ(original.config.sources.size(), 2u) << "the graph configuration is copied, not shared";
    EXPECT_EQ(original.inputBindings.size(), 3u);

    // A plain function pointer is enough because the lambdas below capture nothing.
    struct Cancel {
        const char *name;
        void (*through)(const AudioDeviceRequest &);
    };
    const Cancel cancels[] = {
        {"stop flag", [](const AudioDeviceRequest &r) { r.stopFlag->store(true); }},
        {"stop context", [](const AudioDeviceRequest &r) { r.stopContext->request(); }},
    };
    // Each route gets a new pair of requests, since a flag still set from the previous round would
    // hide a route that does not work. The cancel goes through the copy and is read from the
    // original.
    for (const Cancel &cancel : cancels) {
        SCOPED_TRACE(cancel.name);
        AudioDeviceRequest a = filled();
        const AudioDeviceRequest b = a;
        cancel.through(b);
        EXPECT_TRUE(a.cancelled());
    }
}

TEST(AudioDeviceRequest, MovingLeavesTheSourceEmpty)
{
    AudioDeviceRequest source = filled();
    // Kept aside to prove that the very same write object travels through both moves.
    const auto write = source.routingWrite;
    AudioDeviceRequest constructed(std::move(source));
    expectEmptied(source);
    EXPECT_EQ(constructed.routingWrite, write);
    EXPECT_EQ(constructed.document.value("schema").toInt(), 5);
    EXPECT_EQ(constructed.inputBindings.size(), 3u);

    // Assigned over a filled target: the source must not receive the target's old contents.
    AudioDeviceRequest target = filled();
    // Differs from the "mic" of filled(), so the last checks can tell whose contents arrived. An
    // assignment that merely swapped the two would hand this text to the source and fail
    // expectEmptied().
    target.input = "old target";
    target = std::move(constructed);
    expectEmptied(constructed);
    EXPECT_EQ(target.routingWrite, write);
    EXPECT_EQ(target.input, "mic");
    EXPECT_EQ(target.nativeInstances.at("effect").typeId, "oss.compressor");
}
