// Preparing a session's native modules with modules built by a test factory: what is built, reused with
// events or copied, how instances are named, and the refusals.
#include "graph/NativeModuleGraph.h"

#include "effects/RealtimeParameter.h"
#include "session/DocumentItems.h"
#include "session/SessionConfig.h"
#include "session/SessionModel.h"
#include "sources/EffectSlotStageKey.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <functional>
#include <set>

using namespace parv;
using namespace parv::engine;

namespace {

// A module that remembers what it was made from and what it restored, and refuses preparation on request.
struct Built {
    NativeModuleRecipe recipe;
    // Stays empty unless restore is called on the module, so the tests can tell modules given a
    // state afterwards from those that take it all at construction.
    QByteArray restored;
};

// Each instance writes into its own entry of a log it shares with the Preparer that made it. It
// holds a position instead of a pointer to the entry, because the vector may move its entries when
// a later module is added.
class RecordingModule final : public modules::Processor {
public:
    RecordingModule(std::shared_ptr<std::vector<Built>> log, std::size_t index, std::string refusal)
        : log_(std::move(log)), index_(index), refusal_(std::move(refusal))
    {
    }
    // An empty refusal means success. Otherwise the refusal text is handed back as the error, and
    // the refusal test expects to find it after the colon of the final message.
    bool prepare(modules::Format const &, std::string &error) override
    {
        error = refusal_;
        return refusal_.empty();
    }
    bool process(modules::Block const &, modules::Events) override { return true; }
    void reset() override {}
    modules::Snapshot snapshot() const override { return {}; }
    std::vector<std::uint8_t> serialize() const override { return {}; }
    // The QByteArray constructor used here copies the bytes, so the log stays valid after the
    // caller's state vector and this module are gone. A second restore would overwrite the first.
    bool restore(std::vector<std::uint8_t> const &state, std::string &) override
    {
        (*log_)[index_].restored = QByteArray(reinterpret_cast<char const *>(state.data()), qsizetype(state.size()));
        return true;
    }

private:
    std::shared_ptr<std::vector<Built>> log_;
    std::size_t index_;
    std::string refusal_;
};

// Returns the first row of the kind, or an empty object if there is none. Since withRow appends, a
// kind that already had a row still yields its original row here after being replaced, so a second
// edit through this function would not build on the first.
QJsonObject catalogRow(QJsonObject const &catalog, QString const &typeId)
{
    for (QJsonValue const &row : catalog.value("effects").toArray())
        if (row.toObject().value("typeId").toString() == typeId)
            return row.toObject();
    return {};
}

// Replaces (or adds) the catalogue row of a kind.
QJsonObject withRow(QJsonObject catalog, QJsonObject const &row)
{
    QJsonArray rows = catalog.value("effects").toArray();
    rows.append(row); // a later row of the same kind replaces the earlier one
    catalog.insert("effects", rows);
    return catalog;
}

// Called with the throwaway id "x" in several places, just to read the parameters a new effect of
// that kind starts with.
QJsonObject effect(QString const &id, QString const &type) { return makeEffect(id, type); }

// The default document with effects on the microphone channel (0), the sound-effect channel (3), the
// sound-effect channel's monitor send (3) and the live mix (2).
QJsonObject document(QJsonArray const &mic, QJsonArray const &soundEffects = {}, QJsonArray const &send = {},
                     QJsonArray const &live = {})
{
    QJsonObject doc = SessionModel::defaults();
    // Qt's JSON getters return copies, so the edited item has to be put back into the array and
    // the array back into the document; without either step the change is lost. The index must
    // exist, as replace does not extend the array. All four nodes are written on every call, so an
    // omitted chain leaves its node with an empty one.
    auto put = [&](char const *name, qsizetype index, QJsonArray const &effects) {
        QJsonArray array = doc.value(name).toArray();
        QJsonObject item = array.at(index).toObject();
        item.insert("effects", effects);
        array.replace(index, item);
        doc.insert(name, array);
    };
    put("channels", 0, mic);
    put("channels", 3, soundEffects);
    put("sends", 3, send);
    put("mixes", 2, live);
    return doc;
}

session::Config compile(QJsonObject const &doc)
{
    // A failed decode is reported as a non-fatal failure and the configuration is returned as far
    // as it got, so the calling test carries on.
    session::Config config;
    QString error;
    EXPECT_TRUE(SessionModel::decode(doc, config, error)) << error.toStdString();
    return config;
}

// Every native record of a configuration, by graph id.
std::map<std::uint64_t, session::Effect const *> nativeRecords(session::Config const &config)
{
    // The pointers lead into the configuration passed in. They outlive this map but not that
    // configuration, and adding to its vectors may invalidate them. If two records shared an id,
    // the later one would win.
    std::map<std::uint64_t, session::Effect const *> records;
    auto chain = [&](std::vector<session::Effect> const &effects) {
        for (session::Effect const &e : effects)
            if (e.type == session::EffectType::NativeModule)
                records[e.id] = &e;
    };
    for (auto const &c : config.channels)
        chain(c.effects);
    for (auto const &s : config.sends)
        chain(s.effects);
    for (auto const &m : config.mixes)
        chain(m.effects);
    return records;
}

// Holds what a preparation depends on besides document and configuration: the catalogue, the
// module factory and the kinds that refuse. The log sits behind a shared pointer, so const methods
// can still add to it, and a copy of a Preparer would write to the same log.
struct Preparer {
    QJsonObject catalog = SessionModel::effectCatalog();
    std::shared_ptr<std::vector<Built>> built = std::make_shared<std::vector<Built>>();
    std::set<QString> refusing; // kinds whose modules refuse preparation with the reason "refused"

    NativeModuleSources sources() const
    {
        // The factory captures copies of the log pointer and the refusing set and so does not
        // depend on this object's lifetime. Because run calls sources() afresh, a change to
        // `refusing` takes effect from the next run.
        auto log = built;
        auto refuse = refusing;
        return {catalog, [log, refuse](NativeModuleRecipe const &recipe) -> std::unique_ptr<modules::Processor> {
                    // The entry is added before the module is constructed, which makes size() - 1
                    // the module's own position. Refused modules are logged too, so the log counts
                    // attempts to build and not successes.
                    log->push_back({recipe, {}});
                    return std::make_unique<RecordingModule>(log, log->size() - 1,
                                                             refuse.count(recipe.typeId) ? "refused" : "");
                }};
    }

    // Works on the caller's configuration in place and returns the outcome unchecked, which the
    // tests for refusals and for an untouched error need.
    bool run(QJsonObject const &doc, session::Config &config, NativeInstanceMap const &previous,
             NativeInstanceMap &prepared, QString &error, modules::Format format = {48000, 2, 1024}) const
    {
        return prepareNativeModuleGraph(doc, sources(), config, previous, prepared, error, format);
    }

    // A successful preparation of a fresh copy of the configuration.
    NativeInstanceMap prepare(QJsonObject const &doc, session::Config config, NativeInstanceMap const &previous = {},
                              modules::Format format = {48000, 2, 1024}, session::Config *out = nullptr) const
    {
        NativeInstanceMap prepared;
        QString error;
        EXPECT_TRUE(run(doc, config, previous, prepared, error, format)) << error.toStdString();
        EXPECT_TRUE(error.isEmpty());
        // `config` is this function's own copy, so callers can pass the same const configuration
        // repeatedly. The copy with modules and events attached is reachable through `out` alone.
        if (out)
            *out = config;
        return prepared;
    }
};

// The number of parameters of an open-source effect that reach a running module as events.
std::size_t liveParameters(QString const &kind, QJsonObject const &parameters)
{
    // A missing "mode" reads as 0. The mode is passed along because whether a parameter can be
    // changed live may depend on it.
    double const mode = parameters.value("mode").toDouble();
    std::size_t count = 0;
    for (QString const &key : parameters.keys())
        count += opensource::realtimeParameter(kind.toStdString(), key.toStdString(), mode) ? 1 : 0;
    return count;
}

QJsonArray chainOf(std::initializer_list<std::pair<char const *, char const *>> effects)
{
    // List order becomes chain order, and withMicEffect later addresses effects by that position:
    // the first pair is position 0.
    QJsonArray chain;
    for (auto const &[id, type] : effects)
        chain.append(effect(id, type));
    return chain;
}

} // namespace

TEST(NativeModuleGraph, ThreeSuccessivePreparationsBuildThenReuseWithEventsThenCopy)
{
    // Document, catalogue and format are the same in all three runs, so the different outcomes
    // come from the previous map alone: none, then the freshly built one, then the one that
    // already carries events.
    QJsonObject const doc = document(chainOf({{"c1", "oss.compressor"},
                                              {"c2", "oss.compressor"},
                                              {"dn", "oss.denoise"},
                                              {"eq8", "free.equalizer8"},
                                              {"rz", "pro.rirezAvede"}}),
                                     {}, {}, chainOf({{"lim", "oss.limiter"}, {"rv", "oss.reverb"}}));
    Preparer preparer;
    session::Config first;
    NativeInstanceMap const one = preparer.prepare(doc, compile(doc), {}, {48000, 2, 1024}, &first);

    // Built: every native effect but the denoiser, each module its own, the configuration attached.
    std::vector<QString> const ids{"c1", "c2", "eq8", "lim", "rv", "rz"};
    // Seven effects go in and the denoiser gets no module, which leaves six. The ids are listed in
    // sorted order because the serial check further down walks them in that order.
    ASSERT_EQ(one.size(), ids.size());
    ASSERT_EQ(preparer.built->size(), ids.size());
    std::set<session::NativeModuleInstance *> modules;
    for (QString const &id : ids) {
        NativeInstance const &record = one.at(id);
        EXPECT_TRUE(record.events.empty()) << id.toStdString();
        EXPECT_EQ(record.module->format.maxFrames, 1024u);
        modules.insert(record.module.get());
        // The map returned by nativeRecords is a temporary, but the pointer taken from it leads
        // into `first`, which lives to the end of the test.
        session::Effect const *attached = nativeRecords(first).at(SessionModel::graphId(id));
        EXPECT_EQ(attached->native, record.module) << id.toStdString();
        EXPECT_TRUE(attached->parameterEvents.empty());
    }
    EXPECT_EQ(modules.size(), ids.size()) << "effects that differ only in id share no module";
    EXPECT_EQ(one.at("c1").typeId, "oss.compressor");

    // What the modules were built from: the free state document and the pro chain's parameters as state.
    for (Built const &b : *preparer.built) {
        // The document used the effects unedited, so each recipe must carry the starting
        // parameters of its kind, whatever the effect's id.
        QJsonObject const parameters = effect("x", b.recipe.typeId).value("parameters").toObject();
        EXPECT_EQ(b.recipe.parameters, parameters) << b.recipe.typeId.toStdString();
        if (b.recipe.typeId == "free.equalizer8") {
            QJsonObject const state = QJsonDocument::fromJson(b.restored).object();
            EXPECT_EQ(state.value("schemaVersion"), QJsonValue(1));
            EXPECT_EQ(state.value("typeId"), QJsonValue("free.equalizer8"));
            // The size matches the equalizer's event ids, whose highest is 100 + 10 * 7 + 5 = 175,
            // so slots 0 to 175 are needed. Slot 1 is the switch, stored as a number, the same id
            // its live event uses.
            EXPECT_EQ(state.value("values").toArray().size(), 176);
            EXPECT_EQ(state.value("values").toArray().at(1), parameters.value("enabled").toBool() ? 1.0 : 0.0);
        } else if (b.recipe.typeId == "pro.rirezAvede") {
            // Compared byte for byte, so the state has to be the compact JSON form; indented JSON
            // with the same content would fail.
            EXPECT_EQ(b.restored, QJsonDocument(parameters).toJson(QJsonDocument::Compact));
        } else {
            EXPECT_TRUE(b.restored.isEmpty()) << "the LSP units and the reverb take their state when constructed";
        }
    }

    // Reused: the same modules; the open-source ones with one event per live parameter, one serial each.
    session::Config second;
    NativeInstanceMap const two = preparer.prepare(doc, compile(doc), one, {48000, 2, 1024}, &second);
    EXPECT_EQ(preparer.built->size(), ids.size()) << "nothing is built again";
    // Starting from 0 also requires the first serial to be at least 1. From there each open-source
    // module's batch must have a higher serial than that of the module before it in id order.
    std::uint64_t lastSerial = 0;
    for (QString const &id : ids) {
        NativeInstance const &record = two.at(id);
        EXPECT_EQ(record.module, one.at(id).module) << id.toStdString();
        bool const openSource = record.typeId.startsWith("oss.");
        if (!openSource) {
            EXPECT_TRUE(record.events.empty()) << id.toStdString();
            continue;
        }
        QJsonObject const descriptors = catalogRow(preparer.catalog, record.typeId).value("parameters").toObject();
        // Nothing in the document changed, yet a full batch is expected: one event for each live
        // parameter, not just for those that differ. The assertions stop the test before front()
        // could be called on an empty list.
        ASSERT_EQ(record.events.size(), liveParameters(record.typeId, record.parameters)) << id.toStdString();
        ASSERT_FALSE(record.events.empty());
        std::uint64_t const serial = record.events.front().serial;
        EXPECT_GT(serial, lastSerial) << "batches are numbered in instance id order";
        lastSerial = serial;
        // Collected as a set because the order of events within a batch is not part of what is
        // checked; the loop below looks up each live key's catalogue id in it.
        std::set<std::uint32_t> eventIds;
        for (modules::ParameterEvent const &e : record.events) {
            EXPECT_EQ(e.serial, serial);
            EXPECT_EQ(e.frame, 0u);
            eventIds.insert(e.id);
        }
        for (QString const &key : record.parameters.keys())
            if (opensource::realtimeParameter(record.typeId.toStdString(), key.toStdString(), 0.0))
                EXPECT_EQ(eventIds.count(std::uint32_t(descriptors.value(key).toObject().value("eventId").toInt())), 1u)
                    << key.toStdString();
        session::Effect const *attached = nativeRecords(second).at(SessionModel::graphId(id));
        EXPECT_EQ(attached->parameterEvents.size(), record.events.size());
    }

    // Copied: everything as it was, events and serials included.
    NativeInstanceMap const three = preparer.prepare(doc, compile(doc), two);
    EXPECT_EQ(preparer.built->size(), ids.size());
    for (QString const &id : ids) {
        EXPECT_EQ(three.at(id).module, two.at(id).module);
        // Asserted and not merely expected, since the loop below indexes both lists with the
        // length of one of them.
        ASSERT_EQ(three.at(id).events.size(), two.at(id).events.size());
        for (std::size_t i = 0; i < two.at(id).events.size(); ++i)
            EXPECT_EQ(three.at(id).events[i].serial, two.at(id).events[i].serial);
    }
}

TEST(NativeModuleGraph, AnotherFormatOrNativeStateBuildsTheModuleAnew)
{
    QJsonObject const doc = document(chainOf({{"c1", "oss.compressor"}, {"eq8", "free.equalizer8"},
                                              {"rz", "pro.rirezAvede"}, {"rv", "oss.reverb"}}));
    Preparer preparer;
    NativeInstanceMap const one = preparer.prepare(doc, compile(doc));
    // The largest block size is the one thing that differs, 256 frames instead of 1024. That alone
    // must replace every module, and a new module needs no events because it was made from the
    // current parameters.
    NativeInstanceMap const smaller = preparer.prepare(doc, compile(doc), one, {48000, 2, 256});
    ASSERT_EQ(smaller.size(), one.size());
    for (auto const &[id, record] : smaller) {
        EXPECT_NE(record.module, one.at(id).module) << id.toStdString();
        EXPECT_EQ(record.module->format.maxFrames, 256u);
        EXPECT_TRUE(record.events.empty());
    }

    // A learned state (as smart tuning leaves in "nativeState") is the module's own: it is built anew with it.
    QJsonObject withState = doc;
    // Channels, channel, chain and effect are each taken out as copies, then written back from the
    // inside out; a level left out would drop the edit.
    QJsonArray channels = withState.value("channels").toArray();
    QJsonObject mic = channels.at(0).toObject();
    QJsonArray chain = mic.value("effects").toArray();
    QJsonObject c1 = chain.at(0).toObject();
    // The hex escape ends at the "s", which is not a hex digit, so the bytes are P, L, S, 2 and
    // then "state". Base64 lets the JSON string carry the non-printing byte, and the checks below
    // compare the decoded bytes.
    c1.insert("nativeState", QString::fromLatin1(QByteArray("PLS\x02state").toBase64()));
    chain.replace(0, c1);
    mic.insert("effects", chain);
    channels.replace(0, mic);
    withState.insert("channels", channels);
    // Counted after the smaller-format run, which added entries of its own. The next run starts
    // from `one`, whose format is 1024 frames again, so the compressor's state is the sole
    // difference and exactly one build may follow.
    std::size_t const before = preparer.built->size();
    NativeInstanceMap const restated = preparer.prepare(withState, compile(doc), one);
    ASSERT_EQ(preparer.built->size(), before + 1);
    EXPECT_EQ(preparer.built->back().recipe.nativeState, QByteArray("PLS\x02state"));
    EXPECT_NE(restated.at("c1").module, one.at("c1").module);
    EXPECT_EQ(restated.at("c1").nativeState, QByteArray("PLS\x02state"));
    EXPECT_EQ(restated.at("rv").module, one.at("rv").module);
}

namespace {

// The document with one effect of the microphone channel edited.
QJsonObject withMicEffect(QJsonObject doc, qsizetype position, std::function<void(QJsonObject &)> const &edit)
{
    // `doc` is taken by value, so the caller's document stays unchanged and can serve as the base
    // for further edits. The position must exist in the chain.
    QJsonArray channels = doc.value("channels").toArray();
    QJsonObject mic = channels.at(0).toObject();
    QJsonArray chain = mic.value("effects").toArray();
    QJsonObject e = chain.at(position).toObject();
    edit(e);
    chain.replace(position, e);
    mic.insert("effects", chain);
    channels.replace(0, mic);
    doc.insert("channels", channels);
    return doc;
}

std::function<void(QJsonObject &)> parameter(QString const &key, QJsonValue const &value)
{
    // Key and value are captured by copy because the returned function is kept in case tables and
    // runs long after the arguments are gone. An undefined value stands for removing the key.
    return [key, value](QJsonObject &e) {
        QJsonObject p = e.value("parameters").toObject();
        if (value.isUndefined())
            p.remove(key);
        else
            p.insert(key, value);
        e.insert("parameters", p);
    };
}

// A compressor parameter that a running unit cannot take.
QString rebuildingCompressorKey()
{
    // Picked by asking realtimeParameter instead of naming a key, so the test follows the set of
    // live parameters. An empty result means that every key is live, and the caller asserts
    // against that.
    for (QString const &key : effect("x", "oss.compressor").value("parameters").toObject().keys())
        if (!opensource::realtimeParameter("oss.compressor", key.toStdString(), 0.0))
            return key;
    return {};
}

} // namespace

TEST(NativeModuleGraph, EditsReuseTheRunningModuleWithEventsOrBuildItAnew)
{
    QJsonObject const doc = document(chainOf({{"c1", "oss.compressor"}, {"vd", "free.voice_delay"},
                                              {"eq8", "free.equalizer8"}, {"rz", "pro.rirezAvede"}}));
    QJsonObject const compressor = effect("x", "oss.compressor").value("parameters").toObject();
    QString const rebuilding = rebuildingCompressorKey();
    ASSERT_FALSE(rebuilding.isEmpty());

    // 49 events of the equalizer: its switch and the six arrays of eight bands, ids 100 + 10 band + array.
    std::set<std::uint32_t> equalizerIds{1};
    // Band 0 gives 100 to 105 and band 7 gives 170 to 175. Six arrays fit within the step of ten,
    // so no two ids collide and the total is 1 + 8 * 6 = 49.
    for (std::uint32_t band = 0; band < 8; ++band)
        for (std::uint32_t array = 0; array < 6; ++array)
            equalizerIds.insert(100 + 10 * band + array);
    ASSERT_EQ(equalizerIds.size(), 49u);

    // `reused` says whether the running module must be kept, and `events` how many events the new
    // record must hold. In these cases a rebuilt module has 0 events, while a reused one gets a
    // whole batch.
    struct Case {
        char const *what;
        qsizetype position;
        std::function<void(QJsonObject &)> edit;
        bool reused;
        std::size_t events;
        std::set<std::uint32_t> ids; // checked when not empty
    };
    // Halving one live compressor value still expects events for all live parameters. Adding or
    // removing a key rebuilds the module even where the key itself is live, as with "al". For the
    // voice delay, "wet" is taken live, but a delay time or switching it on needs a new module.
    Case const cases[] = {
        {"live compressor threshold", 0, parameter("al", compressor.value("al").toDouble() * 0.5), true,
         liveParameters("oss.compressor", compressor), {}},
        {"compressor parameter that needs a new unit", 0,
         parameter(rebuilding, compressor.value(rebuilding).isBool() ? QJsonValue(!compressor.value(rebuilding).toBool())
                                                                     : QJsonValue(compressor.value(rebuilding).toDouble() + 1)),
         false, 0, {}},
        {"compressor key added", 0, parameter("extra", 1), false, 0, {}},
        {"compressor key removed", 0, parameter("al", QJsonValue::Undefined), false, 0, {}},
        {"voice delay wet", 1, parameter("wet", 0.5), true, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"voice delay left time", 1, parameter("leftMs", 300), false, 0, {}},
        {"voice delay switched on", 1, parameter("enabled", true), false, 0, {}},
        {"equalizer band gain", 2, parameter("eqDb", QJsonArray{3, 0, 0, 0, 0, 0, 0, 0}), true, 49, equalizerIds},
        {"pro chain parameter", 3,
         [](QJsonObject &e) {
             // The pro chain has no live route here: a single extra key gives a new module and no
             // events.
             QJsonObject p = e.value("parameters").toObject();
             p.insert("extra", true);
             e.insert("parameters", p);
         },
         false, 0, {}},
    };
    Preparer preparer;
    // Compiled once from the unedited document and used for every case, so the edited values reach
    // the preparation through the document argument and not through the configuration.
    session::Config const config = compile(doc);
    // Every case starts from this same map and not from the previous case's result. That keeps the
    // cases independent and is why a free module's batch has serial 2 in each of them.
    NativeInstanceMap const running = preparer.prepare(doc, config);
    for (Case const &c : cases) {
        SCOPED_TRACE(c.what);
        QJsonObject const edited = withMicEffect(doc, c.position, c.edit);
        QString const id = doc.value("channels")[0]["effects"][c.position]["id"].toString();
        // Taken inside the loop because rebuilding cases add to the shared log. The exact count
        // afterwards also covers the compressor, which the module comparison at the end of the
        // loop does not name.
        std::size_t const before = preparer.built->size();
        session::Config attached;
        NativeInstanceMap const next = preparer.prepare(edited, config, running, {48000, 2, 1024}, &attached);
        NativeInstance const &record = next.at(id);
        EXPECT_EQ(record.module == running.at(id).module, c.reused);
        EXPECT_EQ(preparer.built->size(), before + (c.reused ? 0 : 1)) << "only the edited effect may be built";
        EXPECT_EQ(record.parameters, edited.value("channels")[0]["effects"][c.position]["parameters"].toObject());
        ASSERT_EQ(record.events.size(), c.events);
        EXPECT_EQ(nativeRecords(attached).at(SessionModel::graphId(id))->parameterEvents.size(), c.events);
        std::set<std::uint32_t> ids;
        for (modules::ParameterEvent const &e : record.events) {
            ids.insert(e.id);
            EXPECT_EQ(e.serial, record.events.front().serial);
            if (record.typeId.startsWith("free."))
                EXPECT_EQ(e.serial, 2u) << "the first batch of a free module";
        }
        if (!c.ids.empty())
            EXPECT_EQ(ids, c.ids);
        for (QString const &other : {QStringLiteral("vd"), QStringLiteral("eq8"), QStringLiteral("rz")})
            if (other != id)
                EXPECT_EQ(next.at(other).module, running.at(other).module);
    }
}

TEST(NativeModuleGraph, AReusedFreeModuleNumbersEachBatchOneAboveTheLast)
{
    QJsonObject const doc = document(chainOf({{"eq8", "free.equalizer8"}}));
    Preparer preparer;
    session::Config const config = compile(doc);
    NativeInstanceMap map = preparer.prepare(doc, config);
    // Each round feeds the last map back in, so the numbering has to continue from the stored
    // record: 2, 3, 4. The gain of the first band takes the serial's value, which makes every
    // round a real change, while the module from the first preparation is kept.
    for (std::uint64_t serial : {2u, 3u, 4u}) {
        QJsonObject const edited =
            withMicEffect(doc, 0, parameter("eqDb", QJsonArray{double(serial), 0, 0, 0, 0, 0, 0, 0}));
        map = preparer.prepare(edited, config, map);
        ASSERT_EQ(map.at("eq8").events.size(), 49u);
        EXPECT_EQ(map.at("eq8").events.back().serial, serial);
    }
    EXPECT_EQ(preparer.built->size(), 1u);
}

TEST(NativeModuleGraph, MoreThanSixtyFourLiveChangesBuildTheModuleAnew)
{
    // An equalizer in its IIR mode takes band frequency, gain and Q live: 3 per band.
    auto doc = [](int bands) {
        // Keys are the prefix and the band number, f_0, g_0, q_0 and so on. "mode" is present as
        // well but is not among the events counted, so 21 bands make 63 and not 64.
        QJsonObject parameters{{"mode", 0}};
        for (int band = 0; band < bands; ++band)
            for (char const *prefix : {"f_", "g_", "q_"})
                parameters.insert(QString::fromLatin1(prefix) + QString::number(band), 1.0);
        QJsonObject e = effect("eq", "oss.equalizer");
        e.insert("parameters", parameters);
        return document(QJsonArray{e});
    };
    auto catalog = [](int bands) {
        // Must describe the same keys as the document above. Ids run on from 1 after the mode's 0:
        // band 0 gets 1, 2 and 3, and the last band of 22 ends at 66.
        QJsonObject descriptors{{"mode", QJsonObject{{"eventId", 0}}}};
        int eventId = 1;
        for (int band = 0; band < bands; ++band)
            for (char const *prefix : {"f_", "g_", "q_"})
                descriptors.insert(QString::fromLatin1(prefix) + QString::number(band), QJsonObject{{"eventId", eventId++}});
        return QJsonObject{{"typeId", "oss.equalizer"}, {"available", true}, {"parameters", descriptors}};
    };
    // With three events per band these are the nearest counts on either side of the limit: 63 fits
    // within 64, 66 does not. Going over is no error; the second run then returns a new module
    // with no events.
    for (int bands : {21, 22}) { // 63 and 66 events
        SCOPED_TRACE(bands);
        Preparer preparer;
        preparer.catalog = withRow(preparer.catalog, catalog(bands));
        // Compiled from an equalizer with its starting parameters; the made-up bands appear just
        // in the document handed to the preparation.
        session::Config const config = compile(document(chainOf({{"eq", "oss.equalizer"}})));
        NativeInstanceMap const first = preparer.prepare(doc(bands), config);
        NativeInstanceMap const second = preparer.prepare(doc(bands), config, first);
        bool const fits = bands * 3 <= 64;
        EXPECT_EQ(second.at("eq").module == first.at("eq").module, fits);
        EXPECT_EQ(second.at("eq").events.size(), fits ? std::size_t(bands * 3) : 0u);
    }
}

TEST(NativeModuleGraph, SoundEffectSlotCopiesGetInstancesOfTheirOwn)
{
    QJsonObject const doc = document(chainOf({{"c1", "oss.compressor"}}), chainOf({{"fxc", "oss.compressor"}}),
                                     chainOf({{"fxs", "free.input"}}), chainOf({{"lim", "oss.limiter"}}));
    session::Config config = compile(doc);
    // A slot route's copy of the microphone's compressor, as the runtime adds it for slot 2.
    session::Effect copy = *nativeRecords(config).at(SessionModel::graphId("c1"));
    // The origin has to be stored before the id is overwritten, and the new id is derived from the
    // old one. The record is a copy by value, so adding the route to `config.channels` below
    // cannot invalidate it.
    copy.sourceEffect = copy.id;
    copy.id = SessionModel::graphId(effectSlotStageKey(2, copy.id));
    session::Channel route;
    route.nodeId = 77;
    route.effects.push_back(copy);
    config.channels.push_back(route);

    auto slotZero = [](char const *id) {
        // Mirrors the naming of instances that have no document id: the effect's graph id goes
        // into the slot's stage key, that key is hashed to a graph id again, and its decimal form
        // follows "runtime:".
        return "runtime:" + QString::number(SessionModel::graphId(effectSlotStageKey(0, SessionModel::graphId(id))));
    };
    QString const routeId = "runtime:" + QString::number(copy.id);
    Preparer preparer;
    session::Config attached;
    NativeInstanceMap const map = preparer.prepare(doc, config, {}, {48000, 2, 1024}, &attached);
    // The originals, the route's copy, and slot-0 copies of what lies on the sound-effect source's way.
    std::set<QString> ids;
    for (auto const &entry : map)
        ids.insert(entry.first);
    // Four originals, one route copy and two slot-0 copies make seven. The microphone's compressor
    // and the live mix's limiter get no slot-0 copy, while the sound-effect channel's compressor
    // and the effect on its monitor send do.
    EXPECT_EQ(ids, (std::set<QString>{"c1", "fxc", "fxs", "lim", routeId, slotZero("fxc"), slotZero("fxs")}));
    EXPECT_EQ(map.at(slotZero("fxs")).typeId, "free.input");
    EXPECT_EQ(map.at(routeId).typeId, "oss.compressor");
    EXPECT_EQ(map.at(routeId).parameters, map.at("c1").parameters);
    // Equal kind and parameters are not enough to share a module; the copy runs in a route of its
    // own and needs its own state.
    EXPECT_NE(map.at(routeId).module, map.at("c1").module);
    EXPECT_EQ(nativeRecords(attached).at(copy.id)->native, map.at(routeId).module);
    EXPECT_EQ(nativeRecords(attached).at(SessionModel::graphId("c1"))->native, map.at("c1").module);

    // A copy keeps its instance while slot and origin stay.
    NativeInstanceMap const again = preparer.prepare(doc, config, map);
    EXPECT_EQ(again.at(routeId).module, map.at(routeId).module);
    EXPECT_EQ(again.at(slotZero("fxs")).module, map.at(slotZero("fxs")).module);
}

TEST(NativeModuleGraph, WhatIsNoFailure)
{
    Preparer preparer;
    // A document without native effects: nothing prepared, nothing attached, the error left alone.
    QJsonObject const plain = document(chainOf({{"dn", "oss.denoise"}}));
    session::Config config = compile(plain);
    NativeInstanceMap prepared;
    // A recognisable text is put in first to show that a successful run does not clear or
    // overwrite the caller's error.
    QString error = "untouched";
    ASSERT_TRUE(preparer.run(plain, config, {}, prepared, error));
    EXPECT_TRUE(prepared.empty());
    EXPECT_EQ(error, "untouched");

    // An unavailable kind the configuration does not use gets no record; the others still do.
    QJsonObject const doc = document(chainOf({{"c1", "oss.compressor"}, {"rz", "pro.rirezAvede"}}));
    preparer.catalog = withRow(preparer.catalog, QJsonObject{{"typeId", "pro.rirezAvede"}, {"available", false}});
    // Leaves out the pro chain that the document still contains. That is what makes the
    // unavailable kind harmless here; when the configuration does use such a kind, the run is
    // refused, as the last refusal case shows.
    session::Config withoutPro = compile(document(chainOf({{"c1", "oss.compressor"}})));
    ASSERT_TRUE(preparer.run(doc, withoutPro, {}, prepared, error));
    EXPECT_EQ(prepared.size(), 1u);
    EXPECT_EQ(prepared.count("c1"), 1u);

    // A live parameter the catalogue gives no event id: the module is built anew rather than refused.
    Preparer noEventId;
    QJsonObject row = catalogRow(noEventId.catalog, "oss.compressor");
    QJsonObject descriptors = row.value("parameters").toObject();
    // Replaces the whole descriptor, so "al" is still a live parameter but has no "eventId". The
    // first preparation needs no events and is unaffected; the second cannot address the parameter
    // and falls back to a new module.
    descriptors.insert("al", QJsonObject{{"name", "threshold"}});
    row.insert("parameters", descriptors);
    noEventId.catalog = withRow(noEventId.catalog, row);
    QJsonObject const compressor = document(chainOf({{"c1", "oss.compressor"}}));
    session::Config const compressorConfig = compile(compressor);
    NativeInstanceMap const first = noEventId.prepare(compressor, compressorConfig);
    NativeInstanceMap const second = noEventId.prepare(compressor, compressorConfig, first);
    EXPECT_NE(second.at("c1").module, first.at("c1").module);
    EXPECT_TRUE(second.at("c1").events.empty());
}

TEST(NativeModuleGraph, RefusalsNameTheirCause)
{
    QJsonObject const base = document(chainOf({{"c1", "oss.compressor"}, {"eq8", "free.equalizer8"},
                                               {"rz", "pro.rirezAvede"}}));
    // The order of the fields matters, since the loop below fills them by position. A setup
    // changes just the part its refusal depends on.
    struct Scenario {
        QJsonObject doc;
        Preparer preparer;
        session::Config config;
        NativeInstanceMap previous;
    };
    // A nonzero origin marks the record as a slot copy, whose original is then looked up. With
    // origin 0 the record stands for itself and must match an effect of the document. The two
    // cases using this therefore end in different errors.
    auto strayRecord = [](std::uint64_t id, std::uint64_t origin) {
        session::Effect e;
        e.type = session::EffectType::NativeModule;
        e.id = id;
        e.sourceEffect = origin;
        return e;
    };
    // Goes through withRow, so the edited row is appended and takes precedence over the original.
    // The catalogue belongs to the scenario, and other cases do not see the change.
    auto editRow = [](Scenario &s, QString const &kind, std::function<void(QJsonObject &)> const &edit) {
        QJsonObject row = catalogRow(s.preparer.catalog, kind);
        edit(row);
        s.preparer.catalog = withRow(s.preparer.catalog, row);
    };
    struct Case {
        char const *what;
        std::function<void(Scenario &)> setup;
        char const *error;
    };
    Case const cases[] = {
        {"a slot copy whose origin is gone",
         [&](Scenario &s) { s.config.channels[0].effects.push_back(strayRecord(5, SessionModel::graphId("gone"))); },
         "音效原生效果的原始实例已不存在"},
        {"an unknown free kind",
         [&](Scenario &s) {
             // The catalogue is told that the made-up kind is available, so that the refusal comes
             // from the kind being unknown and not from its availability.
             s.doc = withMicEffect(s.doc, 0, [](QJsonObject &e) { e.insert("type", "free.chorus"); });
             s.preparer.catalog = withRow(s.preparer.catalog, QJsonObject{{"typeId", "free.chorus"}, {"available", true}});
         },
         "未知免费原生效果器：free.chorus"},
        {"an event id beyond the free slots",
         [&](Scenario &s) {
             editRow(s, "free.equalizer8", [](QJsonObject &row) {
                 QJsonObject p = row.value("parameters").toObject();
                 // The first id past the end: the free module's state has 176 values, so valid ids
                 // stop at 175.
                 p.insert("enabled", QJsonObject{{"eventId", 176}});
                 row.insert("parameters", p);
             });
         },
         "原生参数事件标识超出范围"},
        {"an array shorter than its length",
         [&](Scenario &s) { s.doc = withMicEffect(s.doc, 1, parameter("eqDb", QJsonArray{0, 0, 0, 0, 0, 0, 0})); },
         "原生数组事件映射无效"},
        {"a reused free module given a value out of range",
         [&](Scenario &s) {
             // The running module has to come from the unedited document, so this line precedes
             // the edit. The value of 40 then meets a module that would be reused, which is the
             // path this case is about.
             s.previous = s.preparer.prepare(s.doc, s.config);
             s.doc = withMicEffect(s.doc, 1, parameter("eqDb", QJsonArray{40, 0, 0, 0, 0, 0, 0, 0}));
         },
         "原生效果器参数无效"},
        {"a new free module refused", [](Scenario &s) { s.preparer.refusing = {"free.equalizer8"}; },
         "原生效果器准备失败：refused"},
        {"a new pro chain refused", [](Scenario &s) { s.preparer.refusing = {"pro.rirezAvede"}; },
         "智能人声准备失败：refused"},
        {"a new LSP unit refused", [](Scenario &s) { s.preparer.refusing = {"oss.compressor"}; },
         "效果器准备失败：refused"},
        {"a native record the document does not know",
         [&](Scenario &s) { s.config.mixes[0].effects.push_back(strayRecord(SessionModel::graphId("stray"), 0)); },
         "原生效果实例身份无法解析"},
        {"an unavailable kind the configuration uses",
         [&](Scenario &s) { editRow(s, "oss.compressor", [](QJsonObject &row) { row.insert("available", false); }); },
         "原生效果实例尚未准备"},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, with a fresh catalogue, log and empty previous map, so nothing
        // a setup changes reaches the next case.
        Scenario s{base, {}, compile(base), {}};
        c.setup(s);
        NativeInstanceMap prepared;
        QString error;
        EXPECT_FALSE(s.preparer.run(s.doc, s.config, s.previous, prepared, error));
        // The whole message is compared, so a setup that ran into a different refusal first would
        // fail. The prefix also differs by family: a refusal of a free module, the pro chain or an
        // LSP unit is worded differently before the module's own reason.
        EXPECT_EQ(error, QString::fromUtf8(c.error));
    }
}
