// Which session changes are proven single bypass toggles, by each of the three checks.
#include "graph/NativeTransitionVerifier.h"

#include "SilentModule.h"
#include "session/SessionModel.h"

#include <parv/testing/ScriptedPlugin.h>

#include <QJsonArray>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

using namespace parv;
using namespace parv::engine;
using session::DenoiseTransitionProof;

namespace parv::session {
// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of the type. Anywhere else, a failed comparison would no longer show the fields in this form.
void PrintTo(DenoiseTransitionProof const &p, std::ostream *os)
{
    *os << "{vst " << p.vstGraphSerial << "/" << p.vstEffectId << ", graph " << p.graphSerial << "/" << p.effectId
        << ", builtin " << p.builtinBypass << ", fallback " << p.denoiseFallback << "}";
}
} // namespace parv::session

namespace {

// Must not be 0: the table expects no proof at all for serial 0, and the proof helpers put 0 in
// the half they leave unused.
constexpr std::uint64_t kSerial = 7;

// Plug-in maps and proofs are keyed by this number, while the native maps are keyed by the effect
// id string itself.
std::uint64_t id(char const *effectId) { return SessionModel::graphId(effectId); }

// Starts enabled, so that toggle() with its default of false makes a real difference between the
// two documents.
QJsonObject effect(QString const &effectId, QString const &type, QJsonObject parameters = {})
{
    return {{"id", effectId}, {"type", type}, {"enabled", true}, {"parameters", parameters}};
}

// The committed and the new side of a change, with the instances behind each.
struct Change {
    QJsonObject committed;
    QJsonObject next;
    NativeInstanceMap committedNative;
    NativeInstanceMap nextNative;
    PluginInstanceMap committedPlugins;
    PluginInstanceMap nextPlugins;
    // Handed to all three checks; a successful proof is expected to carry it back as kSerial.
    std::uint64_t serial = kSerial;

    // Edits the effect with that id in both documents (both = true) or in the new one only.
    void edit(QString const &effectId, std::function<void(QJsonObject &)> const &change, bool both = false)
    {
        // With both = false the second entry is null and is skipped. With both = true the callback
        // runs once per document, so it must give the same result each time.
        for (QJsonObject *doc : {&next, both ? &committed : nullptr}) {
            if (!doc)
                continue;
            // An id that matches nothing leaves the effects as they were without any failure, so a
            // mistyped id would quietly turn a case into "nothing changed".
            for (char const *collection : {"channels", "sends", "mixes"}) {
                QJsonArray nodes = doc->value(collection).toArray();
                for (qsizetype i = 0; i < nodes.size(); ++i) {
                    QJsonObject node = nodes.at(i).toObject();
                    QJsonArray chain = node.value("effects").toArray();
                    for (qsizetype j = 0; j < chain.size(); ++j) {
                        // Qt JSON accessors return copies, so the edited effect has to be written
                        // back level by level: effect into chain, chain into node, node into
                        // array, array into document.
                        QJsonObject e = chain.at(j).toObject();
                        if (e.value("id").toString() != effectId)
                            continue;
                        change(e);
                        chain.replace(j, e);
                    }
                    node.insert("effects", chain);
                    nodes.replace(i, node);
                }
                doc->insert(collection, nodes);
            }
        }
    }
    // Sets the value in the new document only and does not invert it, so repeating a call changes
    // nothing. Taking a QJsonValue lets a case store a non-boolean such as a text.
    void toggle(QString const &effectId, QJsonValue enabled = false)
    {
        edit(effectId, [&](QJsonObject &e) { e.insert("enabled", enabled); });
    }
    // Appends an effect to a node's chain in both documents, with a native instance when given a kind.
    void add(char const *collection, qsizetype index, QJsonObject const &e, bool native)
    {
        // Both sides get the effect, so adding one is not itself a change the checks could see.
        // The index must name an existing node.
        for (QJsonObject *doc : {&committed, &next}) {
            QJsonArray nodes = doc->value(collection).toArray();
            QJsonObject node = nodes.at(index).toObject();
            QJsonArray chain = node.value("effects").toArray();
            chain.append(e);
            node.insert("effects", chain);
            nodes.replace(index, node);
            doc->insert(collection, nodes);
        }
        if (native)
            addNative(e.value("id").toString(), e.value("type").toString());
    }
    // One record is built and copied to both maps, so the two sides start out alike and a case can
    // then make just one of them differ.
    void addNative(QString const &effectId, QString const &type)
    {
        NativeInstance record{type, {}, parv::testing::preparedSilentModule(), {}, {}};
        committedNative[effectId] = record;
        nextNative[effectId] = record;
    }
    // The cast relies on eligibleSession() or a case having stored a ScriptedPlugin. While both
    // maps hold the same object, a status set here shows on the committed side too. at() throws
    // once the entry is erased.
    parv::testing::ScriptedPlugin &plugin() { return static_cast<parv::testing::ScriptedPlugin &>(*nextPlugins.at(id("v"))); }
};

// Microphone: denoiser, equalizer, compressor. Music: LSP limiter. First send: voice changer. Live mix: a VST3
// plug-in. Every stage can carry on, so each check has something to prove.
Change eligibleSession()
{
    Change c;
    c.committed = SessionModel::defaults();
    for (char const *collection : {"channels", "sends", "mixes"}) { // without the default voice stages
        QJsonArray nodes = c.committed.value(collection).toArray();
        for (qsizetype i = 0; i < nodes.size(); ++i) {
            QJsonObject node = nodes.at(i).toObject();
            node.insert("effects", QJsonArray{});
            nodes.replace(i, node);
        }
        c.committed.insert(collection, nodes);
    }
    // Copied after the chains are emptied and before the first add(), which appends to both
    // documents; from here on they stay equal until a case edits one.
    c.next = c.committed;
    c.add("channels", 0, effect("dn", "oss.denoise"), false);
    c.add("channels", 0, effect("eq", "oss.equalizer"), true);
    c.add("channels", 0, effect("cp", "oss.compressor", {{"sidechainChannelId", ""}}), true);
    // Kept out of the microphone chain on purpose: a limiter beside the denoiser costs the denoise
    // proof, as the "lim2" case shows.
    c.add("channels", 1, effect("lim", "oss.limiter"), true);
    c.add("sends", 0, effect("vc", "voicechanger", {{"mode", 0}}), false);
    c.add("mixes", 2, effect("v", "vst3"), false);
    // The same object goes into both maps, because a toggle is not proven when the plug-in object
    // behind it differs.
    auto plugin = std::make_shared<parv::testing::ScriptedPlugin>();
    c.committedPlugins[id("v")] = plugin;
    c.nextPlugins[id("v")] = plugin;
    return c;
}

DenoiseTransitionProof denoiseProof(char const *effectId) { return {0, 0, kSerial, id(effectId), false, false}; }
DenoiseTransitionProof vstProof(char const *effectId) { return {kSerial, id(effectId), 0, 0, false, false}; }
// In the table, fallback is true just where the denoise check proves the same toggle as well;
// limiter, voice changer and a denoiser beside a limiter give false.
DenoiseTransitionProof builtinProof(char const *effectId, bool fallback)
{
    return {0, 0, kSerial, id(effectId), true, fallback};
}

} // namespace

TEST(NativeTransitionVerifier, ProvesExactlyTheSingleTogglesEachCheckCanCarry)
{
    DenoiseTransitionProof const none{};
    struct Case {
        char const *what;
        std::function<void(Change &)> change;
        DenoiseTransitionProof denoise;
        DenoiseTransitionProof vst;
        DenoiseTransitionProof builtin;
    };
    Case const cases[] = {
        {"nothing changed", [](Change &) {}, none, none, none},
        {"denoiser toggled among equalizer and compressor", [](Change &c) { c.toggle("dn"); }, denoiseProof("dn"),
         none, builtinProof("dn", true)},
        {"denoiser toggled beside a limiter",
         [](Change &c) {
             // Added on both sides, so the toggle stays the only difference. The denoise check
             // gives up, while the builtin check still proves the toggle, now without fallback.
             c.add("channels", 0, effect("lim2", "oss.limiter"), true);
             c.toggle("dn");
         },
         none, none, builtinProof("dn", false)},
        {"two toggles",
         [](Change &c) {
             // The builtin check proves either toggle alone, but the two together are no longer a
             // single change.
             c.toggle("dn");
             c.toggle("lim");
         },
         none, none, none},
        {"a toggle and a gain",
         [](Change &c) {
             c.toggle("dn");
             QJsonArray channels = c.next.value("channels").toArray();
             QJsonObject music = channels.at(1).toObject();
             // Only the new document gets the gain, on another channel than the denoiser's, and
             // that is enough to lose all proofs.
             music.insert("gainDb", -3);
             channels.replace(1, music);
             c.next.insert("channels", channels);
         },
         none, none, none},
        {"a toggle and a parameter", [](Change &c) {
             c.toggle("dn");
             c.edit("eq", [](QJsonObject &e) { e.insert("parameters", QJsonObject{{"mode", 1}}); });
         },
         none, none, none},
        {"enabled turned into a text", [](Change &c) { c.toggle("dn", "off"); }, none, none, none},
        {"serial 0",
         [](Change &c) {
             c.toggle("dn");
             c.serial = 0;
         },
         none, none, none},
        {"only pending events differ",
         [](Change &c) {
             c.toggle("dn");
             // Pending events on one side do not count as a difference, unlike the parameters and
             // native state in the cases below.
             c.nextNative["cp"].events.push_back({1, 0, 0.5, 9});
         },
         denoiseProof("dn"), none, builtinProof("dn", true)},
        {"VST3 toggled", [](Change &c) { c.toggle("v"); }, none, vstProof("v"), none},
        {"VST3 toggled onto a new plug-in object",
         [](Change &c) {
             c.toggle("v");
             c.nextPlugins[id("v")] = std::make_shared<parv::testing::ScriptedPlugin>();
         },
         none, none, none},
        {"VST3 toggled without a new instance",
         [](Change &c) {
             c.toggle("v");
             c.nextPlugins.erase(id("v"));
         },
         none, none, none},
        {"VST3 toggled, native parameters differ",
         [](Change &c) {
             c.toggle("v");
             // The documents differ by the toggle alone here; the extra difference sits in the
             // native map, so comparing documents would not catch it.
             c.nextNative["cp"].parameters.insert("al", 0.5);
         },
         none, none, none},
        {"VST3 toggled, native state differs",
         [](Change &c) {
             c.toggle("v");
             c.nextNative["cp"].nativeState = "PLS";
         },
         none, none, none},
        {"a sidechain anywhere",
         [](Change &c) {
             // Edited on both sides, so the sidechain is not a change but a property of the
             // session. It costs the builtin proof and leaves the denoise proof.
             c.edit("cp", [](QJsonObject &e) {
                 e.insert("parameters", QJsonObject{{"sidechainChannelId", "channel-music"}});
             }, true);
             c.toggle("dn");
         },
         denoiseProof("dn"), none, none},
        {"a voice changer in mode 4",
         [](Change &c) {
             // The voice changer sits on a send, away from the toggled denoiser, yet the builtin
             // check still refuses: it judges stages beyond the toggled chain.
             c.edit("vc", [](QJsonObject &e) { e.insert("parameters", QJsonObject{{"mode", 4}}); }, true);
             c.toggle("dn");
         },
         denoiseProof("dn"), none, none},
        {"an enabled plug-in not ready",
         [](Change &c) {
             // The plug-in is enabled on both sides and is not the toggled effect. Only the
             // builtin proof is lost; the denoise check is not given the plug-in maps.
             c.plugin().setStatus(plugins::PluginStatus::Late);
             c.toggle("dn");
         },
         denoiseProof("dn"), none, none},
        {"an enabled plug-in without dry fallback",
         [](Change &c) {
             c.plugin().setDryFallbackAllowed(false);
             c.toggle("dn");
         },
         denoiseProof("dn"), none, none},
        {"a disabled plug-in need only be there",
         [](Change &c) {
             c.plugin().setStatus(plugins::PluginStatus::Crashed);
             c.toggle("v", false);
             // Makes the disabled plug-in part of both sides. The denoiser must be toggled after
             // this copy, or the documents would end up equal.
             c.committed = c.next;
             c.toggle("dn");
         },
         denoiseProof("dn"), none, builtinProof("dn", true)},
        {"a stage without a native module",
         [](Change &c) {
             c.add("channels", 1, effect("g", "gain", {{"gainDb", 0}}), false);
             c.toggle("dn");
         },
         denoiseProof("dn"), none, none},
        {"limiter toggled", [](Change &c) { c.toggle("lim"); }, none, none, builtinProof("lim", false)},
        {"limiter toggled whose instance is no limiter",
         [](Change &c) {
             // Changed in both maps, so the sides still agree, while the documents go on saying
             // "oss.limiter". The instance's own type therefore has to matter to the check.
             c.committedNative["lim"].typeId = "oss.compressor";
             c.nextNative["lim"].typeId = "oss.compressor";
             c.toggle("lim");
         },
         none, none, none},
        {"voice changer toggled", [](Change &c) { c.toggle("vc"); }, none, none, builtinProof("vc", false)},
        {"voice changer enabled from a missing value",
         [](Change &c) {
             // Removed from both sides first, then set to true in the new one: the change runs
             // from missing to true, which is not accepted as a toggle.
             c.edit("vc", [](QJsonObject &e) { e.remove("enabled"); }, true);
             c.toggle("vc", true);
         },
         none, none, none},
    };
    for (Case const &k : cases) {
        SCOPED_TRACE(k.what);
        // Built anew for each case, so edits and plug-in states cannot leak into the next one.
        Change c = eligibleSession();
        k.change(c);
        // Snapshots taken after the case's edits, to show at the end that none of the three checks
        // altered the documents passed to it.
        QJsonObject const committed = c.committed;
        QJsonObject const next = c.next;
        EXPECT_EQ(prepareDenoiseTransition(c.committed, c.next, c.committedNative, c.nextNative, c.serial), k.denoise);
        EXPECT_EQ(prepareVstBypassTransition(c.committed, c.next, c.committedNative, c.nextNative, c.committedPlugins,
                                             c.nextPlugins, c.serial),
                  k.vst);
        EXPECT_EQ(prepareBuiltinBypassTransition(c.committed, c.next, c.committedNative, c.nextNative,
                                                 c.committedPlugins, c.nextPlugins, c.serial),
                  k.builtin);
        EXPECT_EQ(c.committed, committed);
        EXPECT_EQ(c.next, next);
    }
}
