// Sound-effect slots in the compiled configuration: each active slot gets a private copy of the effects
// source's path, with ids that stay put, send levels of its own and a tail long enough for what it runs.

#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/tests/EngineStore.h"
#include "session/DocumentItems.h"
#include "session/EffectDefaults.h"
#include "session/SessionConfig.h"
#include "session/SessionModel.h"
#include "session/tests/QtPrinters.h"
#include "sources/EffectSlotStageKey.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using namespace parv;
using namespace parv::engine;

namespace {

// Expected ids go through SessionModel::graphId, like those of the compiled document, so the tests
// hold no hard-coded graph numbers.
std::uint64_t gid(const QString &id)
{
    return SessionModel::graphId(id);
}

// The key holds the base's numeric graph id, not its text: copyOf(2, "source", "source-effects")
// converts "runtime:effect:slot:2:source:" followed by gid("source-effects"). Changing this format
// in one place only makes the id checks below fail.
std::uint64_t copyOf(int slot, const char *kind, const QString &base)
{
    return gid(QStringLiteral("runtime:effect:slot:%1:%2:%3").arg(slot).arg(QLatin1String(kind)).arg(gid(base)));
}

// The document with the element `id` of `collection` changed by `edit`.
QJsonObject edited(QJsonObject document, const char *collection, const QString &id,
                   const std::function<void(QJsonObject &)> &edit)
{
    // Qt's JSON containers hand out values, not references, so the change travels back in two
    // steps: the item into the array, then the array into the document.
    QJsonArray items = document.value(QLatin1String(collection)).toArray();
    for (qsizetype i = 0; i < items.size(); ++i) {
        QJsonObject item = items.at(i).toObject();
        // An id that matches nothing leaves the items as they were and reports no error, so a
        // mistyped id shows up only as a wrong result in the test that used it.
        if (item.value("id").toString() == id) {
            edit(item);
            items.replace(i, item);
        }
    }
    document.insert(QLatin1String(collection), items);
    return document;
}

QJsonObject withChain(const QJsonObject &document, const char *collection, const QString &id, const QJsonArray &chain)
{
    // The given chain replaces whatever the owner had; nothing is appended. An empty array
    // therefore clears the chain.
    return edited(document, collection, id, [&](QJsonObject &owner) { owner.insert("effects", chain); });
}

// Latency and tail are in frames, and the expected slot tails below are worked out from them. At
// 48 frames per millisecond, 4800 is 100 ms and 96000 is 2000 ms.
QJsonObject vst3(const QString &id, int latency, int tail, bool enabled = true)
{
    QJsonObject parameters = moduleDefaults("vst3");
    parameters["modulePath"] = "/Library/Audio/Plug-Ins/VST3/" + id + ".vst3";
    parameters["classId"] = "0123456789abcdefABCDEF0123456789";
    parameters["latencyFrames"] = latency;
    parameters["tailFrames"] = tail;
    return {{"id", id}, {"type", "vst3"}, {"enabled", enabled}, {"parameters", parameters}};
}

// Overlays the given parameters on the defaults of makeEffect, so a row names just the values it
// cares about.
QJsonObject effect(const QString &id, const QString &type, const QJsonObject &parameters = {}, bool enabled = true)
{
    QJsonObject e = makeEffect(id, type);
    QJsonObject p = e.value("parameters").toObject();
    for (auto it = parameters.begin(); it != parameters.end(); ++it)
        p.insert(it.key(), it.value());
    e.insert("parameters", p);
    // This is the effect's own switch, beside its parameters. A voice stage has a second "enabled"
    // inside the parameters, and the tests below turn the two off separately.
    e.insert("enabled", enabled);
    return e;
}

// The numbers index the routes directly, so they must be valid slot numbers. Slots not listed stay
// default and inactive, and the listed ones all share the same controls.
Runtime::EffectRoutes active(std::initializer_list<int> numbers, const QJsonObject &controls = {{"monitor", 1}, {"live", 1}})
{
    Runtime::EffectRoutes routes;
    for (int slot : numbers) {
        routes[std::size_t(slot)].active = true;
        routes[std::size_t(slot)].controls = controls;
    }
    return routes;
}

// When the document does not load, only the error is filled in; config and routes keep their
// defaults.
struct Result {
    bool ok = false;
    QString error;
    session::Config config;
    Runtime::EffectRoutes routes;
};

// The routes come in by value because materializeEffects writes the compiled ids and tails into
// them. The caller's set stays untouched and the filled one is returned in the result.
Result materialize(const QJsonObject &document, Runtime::EffectRoutes routes)
{
    Result r;
    SessionModel model;
    if (!model.load(document, r.error))
        return r;
    r.ok = Runtime::materializeEffects(model, routes, r.config, r.error);
    r.routes = routes;
    return r;
}

// Gives a pointer into the config's own vector, or null when no node has the id. It is valid only
// while that config lives and its channels are not resized.
const session::Channel *channel(const session::Config &config, std::uint64_t id)
{
    auto it = std::find_if(config.channels.begin(), config.channels.end(),
                           [id](const session::Channel &c) { return c.nodeId == id; });
    return it == config.channels.end() ? nullptr : &*it;
}

const session::Send *send(const session::Config &config, std::uint64_t id)
{
    auto it = std::find_if(config.sends.begin(), config.sends.end(), [id](const session::Send &s) { return s.nodeId == id; });
    return it == config.sends.end() ? nullptr : &*it;
}

} // namespace

// Compiles one document with two slots and once without any, then checks what the slots added, how
// the copies are wired, and that a second compile yields the same ids.
TEST(EffectSlots, EachActiveSlotPlaysThroughItsOwnCopyWithIdsThatStayPut)
{
    const QJsonObject document =
        withChain(SessionModel::defaults(), "channels", "channel-effects", {vst3("slow-plugin", 4800, 96000)});
    // The two levels differ, so monitor and live sends that were swapped would fail the gain
    // checks below.
    const Result first = materialize(document, active({2, 5}, {{"monitor", 0.5}, {"live", 0.25}}));
    ASSERT_TRUE(first.ok) << qPrintable(first.error);

    session::Config plain;
    QString error;
    SessionModel model;
    ASSERT_TRUE(model.load(document, error));
    ASSERT_TRUE(model.toGraphConfig(plain, error));
    // Two slots add one source and one channel each. The effects channel has two sends, monitor
    // and live, so the sends grow by 2 * 2 = 4.
    EXPECT_EQ(first.config.sources.size(), plain.sources.size() + 2);
    EXPECT_EQ(first.config.channels.size(), plain.channels.size() + 2);
    EXPECT_EQ(first.config.sends.size(), plain.sends.size() + 4);

    for (int slot : {2, 5}) {
        SCOPED_TRACE(slot);
        const Runtime::EffectRoute &route = first.routes[std::size_t(slot)];
        EXPECT_EQ(route.source, copyOf(slot, "source", "source-effects"));
        ASSERT_EQ(route.channels, std::vector<std::uint64_t>{copyOf(slot, "channel", "channel-effects")});
        // The order matters: the gain checks below take sends[0] as the monitor copy and sends[1]
        // as the live one.
        EXPECT_EQ(route.sends, (std::vector<std::uint64_t>{copyOf(slot, "send", "send-effects-monitor"),
                                                           copyOf(slot, "send", "send-effects-live")}));
        // One second plus the plug-in's latency and tail: ceil((1000 + 2100) ms * 48) frames.
        EXPECT_EQ(route.tailFrames, 148800u);

        const session::Channel *copy = channel(first.config, route.channels[0]);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->sourceIds, std::vector<std::uint64_t>{route.source});
        EXPECT_EQ(copy->originId, gid("channel-effects"));
        ASSERT_EQ(copy->effects.size(), 1u);
        // The copied stage has an id that depends on the slot, so slots 2 and 5 do not share one,
        // while sourceEffect still leads back to the effect in the document.
        EXPECT_EQ(copy->effects[0].id, gid(effectSlotStageKey(std::uint64_t(slot), gid("slow-plugin"))));
        EXPECT_EQ(copy->effects[0].sourceEffect, gid("slow-plugin"));

        const session::Send *base = send(plain, gid("send-effects-monitor"));
        const session::Send *monitor = send(first.config, route.sends[0]);
        const session::Send *live = send(first.config, route.sends[1]);
        ASSERT_TRUE(base && monitor && live);
        EXPECT_EQ(monitor->channelId, route.channels[0]);
        // The clip's level multiplies the gain that the document already gives the send; it does
        // not replace it.
        EXPECT_FLOAT_EQ(monitor->linearGain, base->linearGain * 0.5f);
        EXPECT_FLOAT_EQ(live->linearGain, send(plain, gid("send-effects-live"))->linearGain * 0.25f);
    }
    // The base path is left as the document compiles it.
    const session::Channel *base = channel(first.config, gid("channel-effects"));
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(base->sourceIds, std::vector<std::uint64_t>{gid("source-effects")});

    // A new model and fresh routes with the same inputs must give equal routes, and the channels
    // must come out in the same order, since they are compared by position.
    const Result again = materialize(document, active({2, 5}, {{"monitor", 0.5}, {"live", 0.25}}));
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.routes, first.routes);
    ASSERT_EQ(again.config.channels.size(), first.config.channels.size());
    for (std::size_t i = 0; i < again.config.channels.size(); ++i)
        EXPECT_EQ(again.config.channels[i].nodeId, first.config.channels[i].nodeId);
}

TEST(EffectSlots, TailFollowsTheLongestRingingPath)
{
    // The same keys serve the reverb and the voice stage, which is why both rows expect 192960:
    // (1000 + 3000 + 20) ms * 48.
    const QJsonObject reverb{{"reverbMix", 0.5}, {"reverbSeconds", 1.5}, {"preDelayMs", 20}};
    struct Row {
        const char *name;
        const char *collection;
        QString owner;
        QJsonArray chain;
        std::uint64_t tail;
    };
    // A silent path keeps one second, 48000 frames, and each chain adds to it. A send plug-in with
    // 2400 frames of latency gives 50400. In the last row both plug-ins sit on the channel: 48000
    // of latency and 48000 of tail give 144000.
    const Row rows[] = {
        {"nothing rings", "channels", "channel-effects", {}, 48000},
        {"a bypassed plug-in", "channels", "channel-effects", {vst3("p", 4800, 96000, false)}, 48000},
        {"a plug-in on the send", "sends", "send-effects-live", {vst3("p", 2400, 0)}, 50400},
        // 1000 ms + 1.5 s * 2000 + 20 ms.
        {"a reverb on the send", "sends", "send-effects-monitor", {effect("r", "reverb", reverb)}, 192960},
        {"a dry reverb", "sends", "send-effects-monitor", {effect("r", "reverb", {{"reverbMix", 0}})}, 48000},
        {"a voice stage with its reverb", "channels", "channel-effects", {effect("v", "voice", reverb)}, 192960},
        {"a voice stage switched off", "channels", "channel-effects",
         {effect("v", "voice", QJsonObject{{"reverbMix", 0.5}, {"enabled", false}})}, 48000},
        {"channel and send add up", "channels", "channel-effects", {vst3("p", 48000, 0), vst3("q", 0, 48000)}, 144000},
    };
    for (const Row &row : rows) {
        const Result r = materialize(withChain(SessionModel::defaults(), row.collection, row.owner, row.chain), active({0}));
        ASSERT_TRUE(r.ok) << row.name << ": " << qPrintable(r.error);
        EXPECT_EQ(r.routes[0].tailFrames, row.tail) << row.name;
    }
}

TEST(EffectSlots, SendLevelsComeFromTheClip)
{
    // A third mix reached from the effects channel.
    QJsonObject document = SessionModel::defaults();
    QJsonArray sends = document.value("sends").toArray();
    // The new send needs both ends set: the effects channel it leaves and the mix it reaches. The
    // default document has no such send, and the lookup of its copy below would then find nothing.
    QJsonObject capture = makeSend("send-effects-capture");
    capture["channelId"] = "channel-effects";
    capture["mixId"] = "mix-capture";
    sends.append(capture);
    document["sends"] = sends;

    struct Row {
        const char *name;
        QJsonObject controls;
        float monitor, live, capture; // factors of the base gains
    };
    // Without "mixes", the monitor and live levels scale their own sends and the third stays at 1;
    // "gain" changes none of them. With "mixes", its levels decide alone and a mix it does not
    // list gets 0, so in the third row the monitor send is silent although "monitor" is 1.
    const Row rows[] = {
        {"monitor and live levels", {{"monitor", 0.5}, {"live", 0.75}}, 0.5f, 0.75f, 1.0f},
        {"levels that are no numbers", {{"monitor", 1}, {"live", 1}, {"gain", 0.1}}, 1.0f, 1.0f, 1.0f},
        {"per-mix levels", {{"monitor", 1}, {"live", 1}, {"mixes", QJsonObject{{"mix-live", 0.25}}}}, 0.0f, 0.25f, 0.0f},
        {"per-mix levels of zero", {{"mixes", QJsonObject{{"mix-capture", 0}, {"mix-monitor", 1}}}}, 1.0f, 0.0f, 0.0f},
    };
    for (const Row &row : rows) {
        const Result r = materialize(document, active({1}, row.controls));
        ASSERT_TRUE(r.ok) << row.name << ": " << qPrintable(r.error);
        const float expected[] = {row.monitor, row.live, row.capture};
        const char *bases[] = {"send-effects-monitor", "send-effects-live", "send-effects-capture"};
        for (int i = 0; i < 3; ++i) {
            // A level of zero still produces a send copy, with zero gain, so the copy must be
            // found in every row. The base send is read from the same config because materialising
            // leaves it in place.
            const session::Send *copy = send(r.config, copyOf(1, "send", bases[i]));
            const session::Send *base = send(r.config, gid(bases[i]));
            ASSERT_TRUE(copy && base) << row.name;
            EXPECT_FLOAT_EQ(copy->linearGain, base->linearGain * expected[i]) << row.name << " " << bases[i];
        }
    }
}

// Each row is either refused with exactly the given text or, when its error is empty, accepted.
// Messages are compared in full, so rewording one means changing it here too.
TEST(EffectSlots, RefusalsNameTheirCause)
{
    const QJsonObject defaults = SessionModel::defaults();
    // Only the identity changes and the id stays "source-effects". The refusal below thus shows
    // that the effects source is recognised by its identity.
    auto withoutEffectsSource = [](QJsonObject document) {
        return edited(document, "sources", "source-effects", [](QJsonObject &s) { s["identity"] = "builtin:other"; });
    };
    // The effects source joins the microphone's channel, whose send carries the voice chain.
    const QJsonObject shared = edited(
        edited(defaults, "channels", "channel-mic",
               [](QJsonObject &c) { c["sourceIds"] = QJsonArray{"source-mic", "source-effects"}; }),
        "channels", "channel-effects", [](QJsonObject &c) { c["sourceIds"] = QJsonArray{}; });
    // The voice stage named "off" is still switched on here, and it alone keeps the shared chain
    // refused: the gain and the bypassed compressor are allowed, as the switched-off variant below
    // proves.
    const QJsonObject sharedQuietly = withChain(
        withChain(withChain(shared, "sends", "send-mic-monitor", {effect("g", "gain"), effect("off", "voice", {}, true)}),
                  "sends", "send-mic-live", {}),
        "channels", "channel-mic", {effect("b", "compressor", {}, false)});
    // Turns off the switch inside the voice stage's parameters and leaves the effect itself
    // enabled. Index 1 is the voice stage, placed after the gain above.
    const QJsonObject switchedOff = edited(sharedQuietly, "sends", "send-mic-monitor", [](QJsonObject &s) {
        QJsonArray chain = s["effects"].toArray();
        QJsonObject voice = chain[1].toObject();
        QJsonObject p = voice["parameters"].toObject();
        p["enabled"] = false;
        voice["parameters"] = p;
        chain[1] = voice;
        s["effects"] = chain;
    });
    const QJsonObject unconnected = edited(defaults, "channels", "channel-effects", [](QJsonObject &c) {
        c["sourceIds"] = QJsonArray{};
    });
    // 31 channels: two slots would need 33.
    QJsonObject crowded = defaults;
    QJsonArray channels = crowded["channels"].toArray();
    // Counting from the default channels brings the total to 31 however many the defaults hold.
    // One slot then makes 32, which fits, and two make 33, which is refused.
    for (int i = channels.size(); i < 31; ++i)
        channels.append(makeChannel(QStringLiteral("channel-extra-%1").arg(i), QStringLiteral("extra")));
    crowded["channels"] = channels;
    const QJsonObject level{{"monitor", 1}, {"live", 1}};

    struct Row {
        const char *name;
        QJsonObject document;
        Runtime::EffectRoutes routes;
        QString error; // empty: accepted
    };
    // A per-mix level for an unknown mix is refused even at 0. For a known mix without a send, 0
    // is accepted, as there is nothing to deliver, while 0.1 is refused.
    const Row rows[] = {
        {"no slot active, no effects source", withoutEffectsSource(defaults), {}, {}},
        {"no effects source", withoutEffectsSource(defaults), active({0}), "音效音源已删除，请先恢复音效音源及矩阵路由"},
        {"effects share the voice chain", shared, active({0}),
         "音效与其他音源共用人声处理链，无法单独调整片段发送而保持其他声音不变；请先将音效拆分到独立通道"},
        {"shared chain still holds a voice stage", sharedQuietly, active({0}),
         "音效与其他音源共用人声处理链，无法单独调整片段发送而保持其他声音不变；请先将音效拆分到独立通道"},
        {"shared chain of gain, bypassed and switched-off stages", switchedOff, active({0}), {}},
        {"effects alone on a channel with a voice stage",
         withChain(defaults, "channels", "channel-effects", {effect("v", "voice")}), active({0}), {}},
        {"effects source feeds no channel", unconnected, active({0}), "音效音源尚未连接通道，请先在矩阵中连接"},
        {"invalid controls", defaults, active({0}, {{"monitor", 2}}), "音效音量或发送超出范围"},
        {"per-mix level for an unknown mix", defaults, active({0}, {{"mixes", QJsonObject{{"mix-gone", 0}}}}),
         "音效发送引用了不存在的混音组：mix-gone"},
        {"per-mix level towards a mix without a send", defaults,
         active({0}, {{"mixes", QJsonObject{{"mix-capture", 0.1}}}}), "音效尚未连接目标组，请先在矩阵中建立发送：mix-capture"},
        {"zero towards a mix without a send", defaults, active({0}, {{"mixes", QJsonObject{{"mix-capture", 0}}}}), {}},
        {"one slot fits", crowded, active({0}, level), {}},
        {"two slots exceed the graph", crowded, active({0, 1}, level),
         "当前矩阵没有足够的通道、发送或音源容量供独立音效槽使用"},
    };
    for (const Row &row : rows) {
        const Result r = materialize(row.document, row.routes);
        EXPECT_EQ(r.ok, row.error.isEmpty()) << row.name << ": " << qPrintable(r.error);
        if (!row.error.isEmpty()) {
            EXPECT_EQ(r.error, row.error) << row.name;
        }
    }
}

TEST(EffectSlots, WithoutActiveSlotsTheConfigurationIsTheCompiledDocument)
{
    // Default routes have no active slot, so materialising must add nothing to the config and
    // leave the routes at their defaults.
    const Result r = materialize(SessionModel::defaults(), {});
    ASSERT_TRUE(r.ok);
    session::Config plain;
    QString error;
    SessionModel model;
    ASSERT_TRUE(model.toGraphConfig(plain, error));
    EXPECT_EQ(r.config.sources.size(), plain.sources.size());
    EXPECT_EQ(r.config.channels.size(), plain.channels.size());
    EXPECT_EQ(r.config.sends.size(), plain.sends.size());
    EXPECT_EQ(r.routes, Runtime::EffectRoutes{});
}

TEST(EffectRoutes, WithoutAnAudioHostARebuildMaterialisesAndCommits)
{
    // The store is emptied before the Runtime is built and again at the end, so stored state does
    // not pass between this test and others.
    parv::testing::clearEngineStore();
    Runtime runtime(nullptr, false);
    CoreState &core = runtime.coreState();
    Runtime::EffectRoutes routes = active({4}, {{"monitor", 0.5}, {"live", 1}});
    // The generation is set by the caller, not derived from the document, and must survive
    // materialising and the commit.
    routes[4].generation = 7;
    QString error;
    ASSERT_TRUE(runtime.configureEffectRoutes(routes, error, {})) << qPrintable(error);
    EXPECT_EQ(core.effectRoutes[4].generation, 7u);
    EXPECT_EQ(core.effectRoutes[4].source, copyOf(4, "source", "source-effects"));
    // The default effects chain adds no ringing, so just the base second remains: 1000 ms * 48 =
    // 48000 frames.
    EXPECT_EQ(core.effectRoutes[4].tailFrames, 48000u);
    EXPECT_EQ(core.effectRoutes[4].sends.size(), 2u);

    // A refused set leaves the routes as they were.
    Runtime::EffectRoutes refused = core.effectRoutes;
    refused[1].active = true;
    refused[1].controls = {{"mixes", QJsonObject{{"mix-gone", 0.5}}}};
    const Runtime::EffectRoutes before = core.effectRoutes;
    EXPECT_FALSE(runtime.configureEffectRoutes(refused, error, {}));
    EXPECT_EQ(error, "音效发送引用了不存在的混音组：mix-gone");
    EXPECT_EQ(core.effectRoutes, before);
    parv::testing::clearEngineStore();
}
