/*
 * Checks how two session documents, one from before a change and one from after it, are compared
 * to find the channels, sends, mixes and effects that the change reaches. Small JSON helpers build
 * a workspace, which a SessionModel loads and hands back as the previous document. The next
 * document comes either from applying an edit request to a second model or from a change made by
 * hand. Both go to analyseSessionImpact or emptyChannelRemoval together with the request, and
 * tables of cases hold the expected answers.
 */
#include "runtime/SessionImpact.h"

#include "session/DocumentItems.h"
#include "session/EffectDefaults.h"
#include "session/SessionModel.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using namespace parv::engine;

namespace {

// The id goes into the module path, so each effect names a different module. The sidechain
// argument is a full channel id such as "channel-music", and is stored on every effect, also when
// the caller leaves it out.
QJsonObject vst3(const QString &id, bool enabled = true, const QString &sidechain = {})
{
    // Starting from the defaults keeps the parameters not set here at their usual values; only
    // three keys are overwritten.
    QJsonObject parameters = moduleDefaults("vst3");
    parameters["modulePath"] = "/nonexistent/" + id + ".vst3";
    parameters["classId"] = "0123456789abcdefABCDEF0123456789";
    parameters["sidechainChannelId"] = sidechain;
    return {{"id", id}, {"type", "vst3"}, {"enabled", enabled}, {"parameters", parameters}};
}

using Edit = std::function<void(QJsonObject &)>;

// Qt's JSON values are copies, so a changed entry must be put back into the array and the array
// back into the document, or the change is lost. An unknown id calls nothing and raises no error,
// which means a misspelt id in a case goes unnoticed here.
void editEntry(QJsonObject &document, const char *collection, const QString &id,
               const std::function<void(QJsonObject &)> &change)
{
    QJsonArray entries = document.value(collection).toArray();
    for (qsizetype i = 0; i < entries.size(); ++i) {
        QJsonObject entry = entries.at(i).toObject();
        if (entry.value("id").toString() == id) {
            change(entry);
            entries.replace(i, entry);
        }
    }
    document.insert(collection, entries);
}

// Filters by any text field, so the same helper drops a channel by "id" and its sends by
// "channelId". An entry without the key reads as empty text and is kept unless the value is empty
// too.
void removeEntries(QJsonObject &document, const char *collection, const char *key, const QString &value)
{
    QJsonArray kept;
    for (const QJsonValue &entry : document.value(collection).toArray()) {
        if (entry[key].toString() != value)
            kept.append(entry);
    }
    document.insert(collection, kept);
}

// Adds at the end without looking for an entry of the same id; a missing collection starts as an
// empty array.
void append(QJsonObject &document, const char *collection, const QJsonObject &entry)
{
    QJsonArray entries = document.value(collection).toArray();
    entries.append(entry);
    document.insert(collection, entries);
}

// Takes the short names and adds the prefixes itself: "effects" and "capture" give the id
// "send-effects-capture" from "channel-effects" to "mix-capture". The expected lists below rely on
// this naming.
QJsonObject sendOf(const QString &channel, const QString &mix)
{
    QJsonObject send = makeSend("send-" + channel + "-" + mix);
    send["channelId"] = "channel-" + channel;
    send["mixId"] = "mix-" + mix;
    return send;
}

// Only the two keys are overwritten in the existing duck object, so its other settings survive.
void setDuck(QJsonObject &document, const QString &mix, bool enabled, const QString &trigger)
{
    editEntry(document, "mixes", mix, [&](QJsonObject &m) {
        QJsonObject duck = m.value("duck").toObject();
        duck["enabled"] = enabled;
        duck["triggerChannelId"] = trigger;
        m["duck"] = duck;
    });
}

// Replaces the whole list rather than adding to it; the collection may be channels, mixes or
// sends.
void setEffects(QJsonObject &document, const char *collection, const QString &id, const QJsonArray &effects)
{
    editEntry(document, collection, id, [&](QJsonObject &o) { o["effects"] = effects; });
}

// The default workspace with VST3 effects on every mix and on two channels, one of them sidechained from the music
// channel and sending to the capture mix as well; the capture mix ducked by the microphone, the monitor's disabled
// duck triggered by an empty channel, and a second empty channel that nothing refers to.
QJsonObject workspace(const Edit &variant = {})
{
    QJsonObject document = SessionModel::defaults();
    // The second effect is disabled, so it must be missing from every expected list of affected
    // effects, also when its channel changes.
    setEffects(document, "channels", "channel-music", {vst3("fx-music"), vst3("fx-music-off", false)});
    setEffects(document, "channels", "channel-effects", {vst3("fx-effects", true, "channel-music")});
    setEffects(document, "mixes", "mix-monitor", {vst3("fx-monitor")});
    setEffects(document, "mixes", "mix-capture", {vst3("fx-capture")});
    setEffects(document, "mixes", "mix-live", {vst3("fx-live")});
    append(document, "channels", makeChannel("channel-spare", "spare"));
    append(document, "channels", makeChannel("channel-trigger", "trigger"));
    append(document, "sends", sendOf("effects", "capture"));
    append(document, "sends", sendOf("spare", "monitor"));
    append(document, "sends", sendOf("trigger", "live"));
    setDuck(document, "mix-monitor", false, "channel-trigger");
    setDuck(document, "mix-capture", true, "channel-mic");
    setDuck(document, "mix-live", false, "channel-mic");
    // Written out, as removing a source's last channel writes them.
    for (const char *mix : {"mix-monitor", "mix-capture", "mix-live"})
        editEntry(document, "mixes", mix, [](QJsonObject &m) { m["excludedSourceIds"] = QJsonArray(); });
    // Runs last, so a case can override anything set up above, but before the load, so the model
    // still has to accept the result.
    if (variant)
        variant(document);
    SessionModel model;
    QString error;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a document.
    EXPECT_TRUE(model.load(document, error)) << error.toStdString();
    // Hands back the model's own document instead of the one built here, so that it has the same
    // form as the one edited() returns and a comparison shows only the change.
    return model.document();
}

QJsonObject parse(const char *json)
{
    return QJsonDocument::fromJson(json).object();
}

// The document an edit request gives, as the dispatcher makes it.
QJsonObject edited(const QJsonObject &document, const QJsonObject &args)
{
    SessionModel model;
    QString error;
    EXPECT_TRUE(model.load(document, error)) << error.toStdString();
    QJsonObject payload = args;
    // The action travels as its own argument to apply(), so the payload holds just the remaining
    // members.
    payload.remove("action");
    EXPECT_TRUE(model.apply(args.value("action").toString(), payload, error)) << error.toStdString();
    return model.document();
}

// A QSet has no fixed order. Sorting makes the comparison stable, and it is why the expected sends
// and mixes in the tables have to be written in alphabetical order.
QStringList sorted(const QSet<QString> &set)
{
    QStringList list(set.begin(), set.end());
    list.sort();
    return list;
}

// Takes the source out of one channel's list and puts it at the end of the other's. Both channels
// must already be in the document: with an unknown target the source would simply vanish, as
// editEntry skips ids it does not find.
void moveSource(QJsonObject &document, const QString &source, const QString &from, const QString &to)
{
    editEntry(document, "channels", from, [&](QJsonObject &c) {
        QJsonArray ids;
        for (const QJsonValue &id : c.value("sourceIds").toArray()) {
            if (id.toString() != source)
                ids.append(id);
        }
        c["sourceIds"] = ids;
    });
    editEntry(document, "channels", to, [&](QJsonObject &c) {
        QJsonArray ids = c.value("sourceIds").toArray();
        ids.append(source);
        c["sourceIds"] = ids;
    });
}

TEST(SessionImpact, WhatAChangeTouches)
{
    struct Case {
        const char *name;
        const char *args;
        const char *kind;
        Edit variant;     // of the previous document
        Edit handMade;    // the next document when the change is no edit request
        // Compared in order, unlike the sends and mixes, which are compared sorted.
        QStringList changed;
        QStringList sends;
        QStringList mixes;
        // Also compared in order: in these cases the effects of channels come before those of
        // mixes.
        QStringList effects;
        bool plainRemoval;
        const char *removedEmpty;
    };
    const QStringList none;
    // Shared by two cases whose request does not match the change exactly: one carries an extra
    // member, the other names a different send. Both reach the same items as the proper send
    // removal, but must not count as a plain removal.
    const Edit withoutSpareSend = [](QJsonObject &d) { removeEntries(d, "sends", "id", "send-spare-monitor"); };
    // Muting channel-music shows the full spread: channel-effects is sidechained from it, so its
    // sends count as well, and through them all three mixes. Muting channel-mic reaches
    // mix-capture without any send, by the enabled duck alone; the variant that disables the duck
    // drops that mix. Removing channel-spare touches no send or mix although its send goes too,
    // while removing only that send touches mix-monitor.
    const Case cases[] = {
        {"a send's gain alone", R"({"action":"send.update","id":"send-music-monitor","patch":{"gainDb":-3}})",
         "sessionRemoval", {}, {}, none, none, none, none, false, ""},
        {"a send switched off", R"({"action":"send.update","id":"send-music-monitor","patch":{"enabled":false}})",
         "sessionRemoval", {}, {}, none, {"send-music-monitor"}, {"mix-monitor"}, {"fx-monitor"}, false, ""},
        {"a muted channel reaches its sidechain users and their sends",
         R"({"action":"channel.update","id":"channel-music","patch":{"muted":true}})", "sessionRemoval", {}, {},
         {"channel-music", "channel-effects"},
         {"send-effects-capture", "send-effects-live", "send-effects-monitor", "send-music-live", "send-music-monitor"},
         {"mix-capture", "mix-live", "mix-monitor"},
         {"fx-music", "fx-effects", "fx-monitor", "fx-capture", "fx-live"}, false, ""},
        {"an enabled duck follows its trigger",
         R"({"action":"channel.update","id":"channel-mic","patch":{"muted":true}})", "sessionRemoval", {}, {},
         {"channel-mic"}, {"send-mic-live", "send-mic-monitor"}, {"mix-capture", "mix-live", "mix-monitor"},
         {"fx-monitor", "fx-capture", "fx-live"}, false, ""},
        {"a disabled duck does not",
         R"({"action":"channel.update","id":"channel-mic","patch":{"muted":true}})", "sessionRemoval",
         [](QJsonObject &d) { setDuck(d, "mix-capture", false, "channel-mic"); }, {}, {"channel-mic"},
         {"send-mic-live", "send-mic-monitor"}, {"mix-live", "mix-monitor"}, {"fx-monitor", "fx-live"}, false, ""},
        {"a muted mix",
         R"({"action":"mix.update","id":"mix-capture","patch":{"muted":true}})", "sessionRemoval", {}, {}, none,
         none, {"mix-capture"}, {"fx-capture"}, false, ""},
        {"an empty channel removed", R"({"action":"channel.remove","id":"channel-spare"})", "sessionRemoval", {}, {},
         {"channel-spare"}, none, none, none, true, "channel-spare"},
        {"an empty channel that a disabled duck names",
         R"({"action":"channel.remove","id":"channel-trigger"})", "sessionRemoval", {}, {}, {"channel-trigger"},
         {"send-trigger-live"}, {"mix-live"}, {"fx-live"}, true, ""},
        {"a channel that lists a source", R"({"action":"channel.remove","id":"channel-system"})", "sessionRemoval",
         {}, {}, {"channel-system"}, {"send-system-live", "send-system-monitor"}, {"mix-live", "mix-monitor"},
         {"fx-monitor", "fx-live"}, true, ""},
        {"a send removed", R"({"action":"send.remove","id":"send-spare-monitor"})", "sessionRemoval", {}, {}, none,
         {"send-spare-monitor"}, {"mix-monitor"}, {"fx-monitor"}, true, ""},
        {"a removal with a further argument", R"({"action":"send.remove","id":"send-spare-monitor","why":1})",
         "sessionRemoval", {}, withoutSpareSend, none, {"send-spare-monitor"}, {"mix-monitor"}, {"fx-monitor"}, false, ""},
        {"a removal that is not what the document shows", R"({"action":"send.remove","id":"send-mic-live"})",
         "sessionRemoval", {}, withoutSpareSend, none, {"send-spare-monitor"}, {"mix-monitor"}, {"fx-monitor"}, false, ""},
        {"a source moved between channels", R"({"sourceId":"source-music","targetChannelId":"channel-system"})",
         "sourceTransfer", {},
         [](QJsonObject &d) { moveSource(d, "source-music", "channel-music", "channel-system"); },
         {"channel-music", "channel-system", "channel-effects"},
         {"send-effects-capture", "send-effects-live", "send-effects-monitor", "send-music-live",
          "send-music-monitor", "send-system-live", "send-system-monitor"},
         {"mix-capture", "mix-live", "mix-monitor"},
         {"fx-music", "fx-effects", "fx-monitor", "fx-capture", "fx-live"}, false, ""},
        {"a source moved into a new channel",
         R"({"sourceId":"source-system","newChannel":{"icon":"i","id":"channel-new","name":"n"}})",
         "sourceTransfer", {},
         [](QJsonObject &d) {
             // The channel has to exist before moveSource runs, since the source is added by
             // looking up the target's id.
             append(d, "channels", makeChannel("channel-new", "n"));
             // This new send is what brings mix-capture into the expected mixes; the old channel's
             // sends lead to the live and monitor mixes only.
             append(d, "sends", sendOf("new", "capture"));
             moveSource(d, "source-system", "channel-system", "channel-new");
         },
         {"channel-system", "channel-new"}, {"send-new-capture", "send-system-live", "send-system-monitor"},
         {"mix-capture", "mix-live", "mix-monitor"}, {"fx-monitor", "fx-capture", "fx-live"}, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject previous = workspace(c.variant);
        const QJsonObject args = parse(c.args);
        QJsonObject next = previous;
        if (c.handMade)
            c.handMade(next);
        else
            next = edited(previous, args);
        // The request is passed whole, with its action, since the plain removal answer depends on
        // it and not on the documents alone.
        const SessionImpact impact = analyseSessionImpact(previous, next, args, c.kind);
        EXPECT_EQ(impact.changedChannels, c.changed);
        // The set must hold the same ids as the ordered list, so the expected list is sorted in a
        // copy and stays untouched for the order check above.
        EXPECT_EQ(sorted(impact.changedChannelSet), [&] {
            QStringList s = c.changed;
            s.sort();
            return s;
        }());
        EXPECT_EQ(sorted(impact.affectedSends), c.sends);
        EXPECT_EQ(sorted(impact.affectedMixes), c.mixes);
        EXPECT_EQ(impact.affectedEffects, c.effects);
        EXPECT_EQ(impact.plainRemoval, c.plainRemoval);
        EXPECT_EQ(impact.removedEmptyChannel, QString(c.removedEmpty));
        std::vector<std::uint64_t> graphIds;
        // Graph ids of the mixes are expected for a session removal only; for a source transfer
        // the list must be empty even though mixes are affected.
        if (QString(c.kind) == "sessionRemoval") {
            for (const QString &mix : c.mixes)
                graphIds.push_back(SessionModel::graphId(mix));
        }
        // Sorted on both sides, so the order in which the ids are reported is left open.
        std::vector<std::uint64_t> got = impact.affectedMixGraphIds;
        std::sort(got.begin(), got.end());
        std::sort(graphIds.begin(), graphIds.end());
        EXPECT_EQ(got, graphIds);
    }
}

TEST(SessionImpact, OnlyEnabledVst3EffectsArePreparedAgain)
{
    // Only a literal false disables an effect: "bare" has no enabled member and "odd" holds the
    // number 0, yet both count as enabled. The gain effect is left out because of its type,
    // although it is enabled.
    const QJsonObject previous = parse(R"({"channels":[{"id":"c","sourceIds":[],"muted":false,"effects":[
        {"id":"bare","type":"vst3"},{"id":"off","type":"vst3","enabled":false},{"id":"odd","type":"vst3","enabled":0},
        {"id":"native","type":"gain","enabled":true}]}],"sends":[],"mixes":[]})");
    QJsonObject next = previous;
    editEntry(next, "channels", "c", [](QJsonObject &c) { c["muted"] = true; });
    const SessionImpact impact = analyseSessionImpact(previous, next, parse(R"({"action":"channel.update"})"),
                                                      "sessionRemoval");
    EXPECT_EQ(impact.affectedEffects, QStringList({"bare", "odd"}));
    // The document has no mixes, so a changed channel alone yields no graph ids.
    EXPECT_TRUE(impact.affectedMixGraphIds.empty());
}

// The first case meets every condition for an empty channel; each later one breaks something, in
// the documents or in the request, and must turn the answer to false.
TEST(SessionImpact, EmptyChannelRemoval)
{
    struct Case {
        const char *name;
        const char *args;
        // Kept apart from the id in the request, so that the two can disagree, as in the cases
        // with a numeric id or an unknown channel.
        const char *removed; // the channel the next document lacks
        Edit previous;       // variant of the workspace
        Edit next;           // applied to the edited document
        bool empty;
    };
    // Used once on the previous document and once on the next. In the first use the reference
    // stands in both documents, because next is copied from previous; in the second it appears
    // only after the change.
    const auto sidechainSpare = [](QJsonObject &d) {
        setEffects(d, "channels", "channel-effects", {vst3("fx-effects", true, "channel-spare")});
    };
    const Case cases[] = {
        {"nothing audible", R"({"action":"channel.remove","id":"channel-spare"})", "channel-spare", {}, {}, true},
        {"a disabled duck's trigger", R"({"action":"channel.remove","id":"channel-trigger"})", "channel-trigger", {}, {}, false},
        {"a source listed", R"({"action":"channel.remove","id":"channel-system"})", "channel-system", {}, {}, false},
        {"an effect on the channel", R"({"action":"channel.remove","id":"channel-spare"})", "channel-spare",
         [](QJsonObject &d) { setEffects(d, "channels", "channel-spare", {vst3("fx-spare")}); }, {}, false},
        {"an effect on one of its sends", R"({"action":"channel.remove","id":"channel-spare"})", "channel-spare",
         [](QJsonObject &d) {
             // A plain gain effect on the send is enough to make the channel count as not empty;
             // it need not be a VST3 one, nor sit on the channel itself.
             setEffects(d, "sends", "send-spare-monitor", {makeEffect("g", "gain")});
         },
         {}, false},
        {"a sidechain source before", R"({"action":"channel.remove","id":"channel-spare"})", "channel-spare", sidechainSpare, {},
         false},
        {"a sidechain source after", R"({"action":"channel.remove","id":"channel-spare"})", "channel-spare", {}, sidechainSpare,
         false},
        {"still in the next document", R"({"action":"channel.remove","id":"channel-spare"})", "channel-spare", {},
         [](QJsonObject &d) { append(d, "channels", makeChannel("channel-spare", "again")); }, false},
        {"a further argument", R"({"action":"channel.remove","id":"channel-spare","x":0})", "channel-spare", {}, {}, false},
        {"another removal", R"({"action":"mix.remove","id":"channel-spare"})", "channel-spare", {}, {}, false},
        {"an id that is no text", R"({"action":"channel.remove","id":7})", "channel-spare", {}, {}, false},
        {"no such channel", R"({"action":"channel.remove","id":"channel-gone"})", "channel-spare", {}, {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject previous = workspace(c.previous);
        // Removed by hand: the model refuses a removal that leaves a sidechain dangling.
        QJsonObject next = previous;
        // The channel and its sends go together: for channel-spare that is also
        // send-spare-monitor, so no send is left pointing at a channel that is gone.
        removeEntries(next, "channels", "id", c.removed);
        removeEntries(next, "sends", "channelId", c.removed);
        // Must follow the removal; otherwise the case that adds channel-spare again would have it
        // filtered out.
        if (c.next)
            c.next(next);
        EXPECT_EQ(emptyChannelRemoval(previous, next, parse(c.args)), c.empty);
    }
}

} // namespace
