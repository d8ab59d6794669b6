// The engine IO self test's binding and route checks: output bindings and the preview selection with their
// refusals, the audio mode, a document without the default mixes; then the eight sound-effect slots wired into a
// compiled configuration and a prepared graph (gains, stable ids, refusals, the DC through the graph), the rules
// of application sources, the channel capacity and the start of a preview voice.

#include "selftest/BindingRouteContracts.h"

#include "selftest/Operations.h"
#include "selftest/SelfTestSupport.h"

#include "graph/BlockRecords.h"
#include "graph/SessionGraph.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "session/SessionConfig.h"
#include "session/SessionModel.h"
#include "sources/EffectMixes.h"
#include "sources/EffectVoiceArming.h"

#include <QJsonArray>

#include <cmath>
#include <memory>
#include <vector>

// Checks the engine's binding, preview and sound-effect rules without audio devices, by driving a
// Runtime and SessionModel documents directly and comparing the results with fixed expectations.
// The small helpers build bindings and slot fixtures and reduce calls that report an error text to
// a plain yes or no. The first check sends bindings, preview selections and documents through a
// Runtime and reads its reports back. The second turns a document plus slot routes into a
// configuration, runs constant signals through the graph prepared from it, then tests application
// sources, capacity and voices. Steps inside a block build on one another, so their order matters.
#define CHECK(condition) PARV_SELFTEST_CHECK(condition, "engine panel contract failed at line %d\n")

namespace parv::engine {

namespace {

using selftest::ok;
using selftest::reply;


QJsonObject binding(const char *id, const char *mix, const char *endpoint)
{
    return {{"id", id}, {"mixId", mix}, {"endpointId", endpoint}, {"left", 0}, {"right", 1}};
}

// The order is part of the fixture: the checks read position 0 as the monitor binding and position
// 1 as the live one.
QJsonArray bindingsB()
{
    return {binding("binding-monitor", "mix-monitor", "offline-monitor"),
            binding("binding-live", "mix-live", "offline-live")};
}

QJsonObject previewP()
{
    return {{"endpointId", "offline-preview"}, {"left", 0}, {"right", 1}};
}

// Drops the error text, since callers look at success alone. `preview` is a pointer so that a call
// can pass no preview argument at all (nullptr), which differs from passing an empty object: the
// latter makes the preview follow the monitor.
bool configure(Runtime &runtime, const QJsonArray &bindings, const QJsonObject *preview, const char *mix)
{
    QString error;
    return runtime.configureBindings(bindings, error, preview, QLatin1String(mix));
}

bool configureDocument(Runtime &runtime, const SessionModel &model)
{
    QString error;
    return runtime.configureSession(model, error, false, true, false, {}, false, false);
}

// Applies one document action to the model in place. Callers that must keep the original pass a
// copy.
bool edit(SessionModel &model, const char *action, const QJsonObject &payload)
{
    QString error;
    return model.apply(QLatin1String(action), payload, error);
}

// The gain of the first send from the slot's first channel copy into the mix, or -1 when there is none.
float slotSendGain(const session::Config &config, const Runtime::EffectRoutes &routes, int slot, const char *mixId)
{
    const Runtime::EffectRoute &route = routes[std::size_t(slot)];
    if (route.channels.empty())
        return -1.0f;
    // A compiled configuration knows mixes by numeric graph id, so the document's text id is
    // converted before the sends are searched.
    const std::uint64_t mix = SessionModel::graphId(QLatin1String(mixId));
    for (const session::Send &send : config.sends)
        if (send.channelId == route.channels.front() && send.mixId == mix)
            return send.linearGain;
    // Zero could not stand for "no send": slot 1 has a real send to the live mix at gain 0.0, and
    // the check must tell it from a missing one.
    return -1.0f;
}

bool hasSource(const QJsonObject &document, const char *id)
{
    for (const QJsonValue &source : document.value(QStringLiteral("sources")).toArray())
        if (source.toObject().value(QStringLiteral("id")) == QLatin1String(id))
            return true;
    return false;
}

// Two active slots that cover both ways of giving send levels: slot 0 with the "monitor" and
// "live" pair, slot 1 with a "mixes" table keyed by mix id. The remaining slots stay
// value-initialised. No source or channel ids are set here; materialising fills them in.
Runtime::EffectRoutes routeFixture()
{
    Runtime::EffectRoutes routes{};
    routes[0].active = true;
    routes[0].generation = 1;
    routes[0].controls = QJsonObject{{"monitor", 0.25}, {"live", 0.75}};
    routes[1].active = true;
    routes[1].generation = 2;
    routes[1].controls = QJsonObject{{"mixes", QJsonObject{{"mix-monitor", 1.0}, {"mix-live", 0.0}}}};
    return routes;
}

// Compiles the document and the slots into `config` and writes each slot's source and channel ids
// back into `routes`. The configuration is emptied first, so nothing from an earlier case can
// satisfy a later check.
bool materialize(const SessionModel &model, Runtime::EffectRoutes &routes, session::Config &config, QString &error)
{
    config = session::Config();
    return Runtime::materializeEffects(model, routes, config, error);
}

} // namespace

namespace selftest {

// Uses two scopes with a Runtime each, so that bindings, preview and settings left by the first
// cannot influence the fallback cases of the second.
bool bindingsPreviewAndAudioMode()
{
    {
        const auto runtime = std::make_unique<Runtime>(nullptr, false);
        CoreState &core = runtime->coreState();
        const QJsonArray b = bindingsB();
        const QJsonObject p = previewP();
        // Commits the default document first, so that the mix ids named by the bindings are known
        // to the Runtime.
        CHECK(ok(*runtime, "sessionCommit", {{"schemaVersion", 5}, {"document", SessionModel::defaults()}}));
        CHECK(configure(*runtime, b, nullptr, ""));
        CHECK(configure(*runtime, b, &p, "mix-capture"));
        const QJsonObject selection = runtime->previewSelection();
        CHECK(selection.value(QStringLiteral("mixId")) == QStringLiteral("mix-capture")
              && selection.value(QStringLiteral("online")) == QJsonValue(false)
              && selection.value(QStringLiteral("followsMonitor")) == QJsonValue(false));
        const QJsonArray blocks = runtime->sessionBindings();
        CHECK(blocks.at(0).toObject().value(QStringLiteral("preview")) == QJsonValue(false)
              && blocks.at(1).toObject().value(QStringLiteral("effectiveMixId")) == QStringLiteral("mix-live"));
        // A fractional channel, or the preview on the live endpoint, is refused without a trace.
        const QJsonObject saved = runtime->snapshot();
        // Each bad selection differs from the accepted one in a single field, so a refusal can be
        // put down to that field: first a channel of 0.5, then the endpoint the live binding
        // already uses.
        QJsonObject fractional = p;
        fractional.insert(QStringLiteral("left"), 0.5);
        QJsonObject onLive = p;
        onLive.insert(QStringLiteral("endpointId"), QStringLiteral("offline-live"));
        for (const QJsonObject &bad : {fractional, onLive})
            CHECK(!configure(*runtime, b, &bad, "mix-capture") && runtime->snapshot() == saved);
        // An empty object takes the selection back: the preview then follows the monitor, and the
        // monitor binding reports mix-live, the mix passed along, as its effective mix instead of
        // its own.
        const QJsonObject none;
        CHECK(configure(*runtime, b, &none, "mix-live"));
        CHECK(runtime->sessionBindings().at(0).toObject().value(QStringLiteral("effectiveMixId")) == QStringLiteral("mix-live")
              && runtime->previewSelection().value(QStringLiteral("followsMonitor")) == QJsonValue(true));
        CHECK(!ok(*runtime, "previewSelect",
                  {{"endpointId", ""}, {"left", 0}, {"right", 1}, {"mixId", "absent"}, {"replace", false}}));
        CHECK(!ok(*runtime, "start", {{"mode", "unknown"}}));
        CHECK(ok(*runtime, "audioMode", {{"mode", "shared"}}));
        // The flag is set by hand to imitate running audio; nothing is started. The answer is kept
        // in a variable so that the flag is false again before the check looks at it.
        core.running = true;
        const bool exclusiveRefused = !ok(*runtime, "audioMode", {{"mode", "exclusive-low-latency"}});
        core.running = false;
        CHECK(exclusiveRefused);
        // The preview selection belongs to neither the scene settings nor the session document, so
        // saving or loading those must not carry it.
        CHECK(!runtime->sceneSettings().contains(QStringLiteral("previewSelection"))
              && !runtime->sessionState().model.document().contains(QStringLiteral("previewSelection")));
        // The isolated inventory lists no output device, so the system-capture conflict has nothing to bind.
        SessionModel withoutDefaultMixes = runtime->sessionState().model;
        CHECK(edit(withoutDefaultMixes, "mix.remove", {{"id", "mix-monitor"}})
              && edit(withoutDefaultMixes, "mix.remove", {{"id", "mix-live"}}));
        // With both default mixes gone the preview has no mix to fall back on. The key must still
        // be present and hold an empty string: a missing value would not compare equal to one.
        CHECK(configureDocument(*runtime, withoutDefaultMixes)
              && runtime->previewSelection().value(QStringLiteral("mixId")) == QString());
        // The bindings still name the two removed mixes and are accepted all the same, and an
        // explicit choice of a mix that remains takes effect.
        CHECK(configure(*runtime, b, &none, "mix-capture")
              && runtime->previewSelection().value(QStringLiteral("mixId")) == QStringLiteral("mix-capture"));
    }
    {
        const auto runtime = std::make_unique<Runtime>(nullptr, false);
        CoreState &core = runtime->coreState();
        SessionModel workspace = runtime->sessionState().model;
        QString error;
        CHECK(workspace.load(SessionModel::freshWorkspace(), error));
        // Without the monitor mix, the preview set to live below has to resolve to mix-live.
        CHECK(edit(workspace, "mix.remove", {{"id", "mix-monitor"}}) && configureDocument(*runtime, workspace));
        core.settings.previewLive = true;
        CHECK(runtime->previewSelection().value(QStringLiteral("mixId")) == QStringLiteral("mix-live"));
        const QJsonArray b = bindingsB();
        // Goes from one binding to two: the saved list must then equal the whole new list in the
        // same order, and the live binding is kept although its endpoint is not online.
        CHECK(configure(*runtime, QJsonArray{b.at(0)}, nullptr, ""));
        CHECK(configure(*runtime, b, nullptr, "") && core.savedOutputBindings == b
              && runtime->sessionBindings().at(1).toObject().value(QStringLiteral("online")) == QJsonValue(false));
    }
    return true;
}

// One document is carried through the slot and graph checks and edited on the way, so each
// expected number depends on the edits above it. Cases that would spoil it work on copies or on
// documents of their own.
bool effectRoutesAndVoices()
{
    SessionModel model;
    // Kept untouched, because materialising writes into the routes it is given; each fresh case
    // starts from a copy.
    const Runtime::EffectRoutes fixture = routeFixture();
    Runtime::EffectRoutes routes = fixture;
    session::Config config;
    QString error;

    // Taken to prove that the slots are added to the compiled configuration and not to the user's
    // document.
    const QJsonObject before = model.document();
    CHECK(materialize(model, routes, config, error));
    CHECK(model.document() == before && config.sources.size() == 6 && config.channels.size() == 6
          && routes[0].source != 0 && routes[0].source != routes[1].source && !routes[0].channels.empty()
          && !routes[1].channels.empty() && routes[0].channels.front() != routes[1].channels.front());
    // Both slot 0 levels are its controls scaled by the same 0.7: 0.25 × 0.7 = 0.175 for the
    // monitor and 0.75 × 0.7 = 0.525 for live. Slot 1 asks for 0.0 on live, which must come out
    // exactly zero.
    CHECK(std::fabs(slotSendGain(config, routes, 0, "mix-monitor") - 0.175f) <= 1e-6f
          && std::fabs(slotSendGain(config, routes, 0, "mix-live") - 0.525f) <= 1e-6f
          && slotSendGain(config, routes, 1, "mix-live") == 0.0f);
    // Ids stay stable across a mix reorder.
    const std::uint64_t source0 = routes[0].source;
    const std::uint64_t channel0 = routes[0].channels.front();
    CHECK(edit(model, "mix.move", {{"id", "mix-live"}, {"index", 0}}) && materialize(model, routes, config, error)
          && routes[0].source == source0 && routes[0].channels.front() == channel0);
    // A slot may not name a mix the document lacks. The next case, mix-capture, is refused too,
    // and there the message is checked to pin down the reason.
    Runtime::EffectRoutes wrong = fixture;
    wrong[0].controls = QJsonObject{{"mixes", QJsonObject{{"absent", 1.0}}}};
    CHECK(!materialize(model, wrong, config, error));
    wrong = fixture;
    wrong[0].controls = QJsonObject{{"mixes", QJsonObject{{"mix-capture", 1.0}}}};
    CHECK(!materialize(model, wrong, config, error) && error.contains(QStringLiteral("矩阵")));
    // Three malformed tables: a gain given as text, a gain above 1, and one with six entries.
    CHECK(!validateEffectMixes(QJsonObject{{"mix-monitor", "1"}}, error)
          && !validateEffectMixes(QJsonObject{{"mix-monitor", 1.1}}, error)
          && !validateEffectMixes(QJsonObject{{"0", 1}, {"1", 1}, {"2", 1}, {"3", 1}, {"4", 1}, {"5", 1}}, error));

    // The graph: slot sources and the music through the effects channel's gain, then the mixes' protection.
    CHECK(edit(model, "send.remove", {{"id", "send-music-monitor"}}) && edit(model, "send.remove", {{"id", "send-music-live"}}));
    CHECK(edit(model, "channel.update",
               {{"id", "channel-effects"}, {"patch", QJsonObject{{"sourceIds", QJsonArray{"source-effects", "source-music"}}}}}));
    // This gain is a factor of 0.5 (10 to the power of -6.0206 / 20). It is linear, so halving
    // each slot's channel copy gives the same sum as halving the whole channel.
    CHECK(edit(model, "effect.add",
               {{"ownerType", "channel"}, {"ownerId", "channel-effects"},
                {"item", QJsonObject{{"id", "linear-fx"}, {"type", "gain"}, {"enabled", true},
                                     {"parameters", QJsonObject{{"gainDb", -6.020599913279624}}}}}}));
    // Starts from the bare fixture again so that the ids and sends belong to the edited document;
    // the result is kept for the comparison at the end.
    routes = fixture;
    CHECK(materialize(model, routes, config, error));
    const Runtime::EffectRoutes prepared = routes;
    const std::unique_ptr<session::SessionGraph> graph = session::SessionGraph::prepare(config, 48000, 1024, nullptr);
    CHECK(graph != nullptr);
    // 256 samples are 128 frames of two channels, one block of the loop below. Index 255, read
    // later, is therefore the last sample of the last block.
    const std::vector<float> slot0(256, 0.2f), slot1(256, 0.4f), music(256, 0.3f);
    const session::SourceBlock blocks[] = {
        {routes[0].source, slot0.data(), false},
        {routes[1].source, slot1.data(), false},
        {SessionModel::graphId(QStringLiteral("source-music")), music.data(), false},
    };
    // 24 blocks of 128 frames are 3072 frames, or 64 ms at 48 kHz. The call to process stands
    // before `&& processed` so that every block runs even after one has failed.
    bool processed = true;
    for (int i = 0; i < 24; ++i)
        processed = graph->process(blocks, 3, 128, session::SafetyState{}, nullptr) && processed;
    CHECK(processed);
    const std::uint64_t monitorMix = SessionModel::graphId(QStringLiteral("mix-monitor"));
    const std::uint64_t liveMix = SessionModel::graphId(QStringLiteral("mix-live"));
    const float *monitorOut = graph->mixOutput(monitorMix);
    const float *liveOut = graph->mixOutput(liveMix);
    const float *monitorIn = graph->monitorInput(monitorMix);
    CHECK(monitorOut && liveOut && monitorIn);
    std::fprintf(stderr, "soundboard protection DC monitor=%g live=%g\n", double(monitorOut[255]), double(liveOut[255]));
    // 64 ms after preparation the 8 ms gain glides, which start at unity, still lie about 0.03 % above their
    // targets, and the output, behind the limiter's look-ahead, reads an earlier and higher point of them: the
    // bound on the output allows that much.
    CHECK(std::fabs(monitorIn[255] - 0.21f) <= 1e-4f && monitorOut[255] > 0.2f && monitorOut[255] <= 0.21f + 2e-4f
          && std::fabs(liveOut[255] - 0.126f) <= 1e-4f);
    // A nonlinear effect on a sum differs from the sum of the effect on each part, so the channel
    // cannot be copied per slot without changing the sound. The refusal is expected to say so. The
    // edit is made on a copy because `model` is materialised again at the end.
    SessionModel nonlinear = model;
    CHECK(edit(nonlinear, "effect.add",
               {{"ownerType", "channel"}, {"ownerId", "channel-effects"},
                {"item", QJsonObject{{"id", "nonlinear-fx"}, {"type", "voice"}}}}));
    Runtime::EffectRoutes copy = fixture;
    CHECK(!materialize(nonlinear, copy, config, error) && error.contains(QStringLiteral("拆分")));

    // Application sources: removing the last channel of one removes it and its exclusions.
    SessionModel apps;
    CHECK(apps.load(SessionModel::freshWorkspace(), error));
    CHECK(edit(apps, "source.add",
               {{"item", QJsonObject{{"id", "owned-app"}, {"name", "Owned"}, {"kind", "application"}, {"identity", "test:owned"}}}}));
    CHECK(edit(apps, "channel.add",
               {{"item", QJsonObject{{"id", "owned-channel"}, {"name", "Owned"}, {"sourceIds", QJsonArray{"owned-app"}}}}}));
    // The exclusion is made while the channel still exists, so that removing the channel has
    // something to clean up. The check below reads the mix at position 0, which must be this one.
    CHECK(edit(apps, "mix.update", {{"id", "mix-monitor"}, {"patch", QJsonObject{{"excludedSourceIds", QJsonArray{"owned-app"}}}}}));
    CHECK(edit(apps, "channel.remove", {{"id", "owned-channel"}}));
    CHECK(!hasSource(apps.document(), "owned-app")
          && apps.document().value(QStringLiteral("mixes")).toArray().at(0).toObject()
                 .value(QStringLiteral("excludedSourceIds")).toArray().isEmpty());
    CHECK(edit(apps, "source.add",
               {{"item", QJsonObject{{"id", "shared-app"}, {"name", "Shared"}, {"kind", "application"}, {"identity", "test:shared"}}}}));
    CHECK(edit(apps, "channel.add",
               {{"item", QJsonObject{{"id", "shared-first"}, {"name", "shared-first"}, {"sourceIds", QJsonArray{"shared-app"}}}}})
          && edit(apps, "channel.add",
                  {{"item", QJsonObject{{"id", "shared-second"}, {"name", "shared-second"}, {"sourceIds", QJsonArray{"shared-app"}}}}}));
    // The source has a second channel here, so removing the first must leave it in place.
    CHECK(edit(apps, "channel.remove", {{"id", "shared-first"}}) && hasSource(apps.document(), "shared-app"));

    // Capacity: a full document leaves no room for the slots' copies.
    SessionModel full;
    bool filled = true;
    // Adds 28 channels, each of which the document itself must accept. The limit shows up only
    // when the slots' channel copies are added on top.
    for (int n = 4; n <= 31; ++n)
        filled = filled
                 && edit(full, "channel.add",
                         {{"item", QJsonObject{{"id", QStringLiteral("capacity-%1").arg(n)}, {"name", "Capacity"},
                                               {"sourceIds", QJsonArray{"source-music"}}}}});
    CHECK(filled);
    copy = fixture;
    CHECK(!materialize(full, copy, config, error) && error.contains(QStringLiteral("容量")));

    // Effect voices: no free slot refuses; a preview voice plays on the monitor only.
    EffectVoices voices{};
    const auto clip = std::make_shared<const std::vector<float>>(256, 0.1f);
    // The same clip and slot are tried twice, differing in the preview flag and the last argument.
    // The refused call returns a negative number and must leave the voice inactive.
    CHECK(startEffectVoice(voices, clip, {{"id", 0}}, error, 255) < 0 && !voices[0].active);
    CHECK(startEffectVoice(voices, clip, {{"id", 0}, {"preview", true}}, error, 0) >= 0);
    // The preview voice carries route token 0 and a live send of zero, which keeps it out of the
    // live output.
    CHECK(voices[0].routeToken == 0 && voices[0].liveSend == 0.0f);

    // Materialising again keeps a slot's wiring and leaves its clip-start number alone.
    Runtime::EffectRoutes again = prepared;
    // Begins from routes that are already wired and changes the generation from 1 to 99, a value
    // materialising would not produce by itself, so an overwrite would show.
    again[0].generation = 99;
    CHECK(materialize(model, again, config, error) && again[0].source == prepared[0].source
          && again[0].channels.front() == prepared[0].channels.front() && again[0].sends == prepared[0].sends
          && again[0].generation == 99);
    return true;
}

} // namespace selftest

} // namespace parv::engine
