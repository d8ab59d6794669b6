// A model decoding an edit of its document takes unchanged channels, sends and mixes from the previous
// decoding: the outcome (compiled graph or first error) must be what decoding the edited document afresh gives,
// also when an unchanged element is the one that meets the error.

#include "QtPrinters.h"
#include "SessionTestDocuments.h"
#include "session/tests/MaximalDocument.h"

#include "session/SessionConfig.h"
#include "session/SessionModel.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

using namespace parv;
using namespace parv::engine;
using parv::testing::withArray;
using parv::testing::withItem;

namespace {

// Writes id, type, bypass flag and gain of each effect on the current line, with no line break, so
// the caller closes the line after the chain. Any other field an effect may have does not take
// part in the comparison; a new one that matters to the graph has to be added here to be checked.
void describe(std::ostringstream &out, const std::vector<session::Effect> &effects)
{
    for (const session::Effect &effect : effects)
        out << " fx" << effect.id << ':' << int(effect.type) << ':' << effect.bypass << ':' << effect.gain;
}

// What the graph is built from, as text: every element with its fields and chain, in order.
std::string describe(const session::Config &config)
{
    // The stream keeps its default precision of six significant digits, so two gains that differ
    // only beyond that give the same text.
    std::ostringstream out;
    for (const session::Source &source : config.sources)
        out << "source " << source.nodeId << ' ' << source.microphone << '\n';
    for (const session::Channel &channel : config.channels) {
        out << "channel " << channel.nodeId << ' ' << channel.linearGain << ' ' << channel.muted;
        // Source ids follow in the order the channel lists them, so a mere reordering of a
        // channel's sources counts as a difference too.
        for (std::uint64_t id : channel.sourceIds)
            out << " s" << id;
        describe(out, channel.effects);
        out << '\n';
    }
    for (const session::Mix &mix : config.mixes) {
        const DuckProcessor::Settings &duck = mix.duckSettings;
        out << "mix " << mix.nodeId << ' ' << mix.linearGain << ' ' << mix.muted << ' ' << mix.ceilingDb << ' '
            << mix.releaseMs << ' ' << mix.lookaheadMs << ' ' << mix.truePeak << " duck " << duck.enabled << ' '
            << duck.triggerChannelId << ' ' << duck.thresholdDb << ' ' << duck.attenuationDb << ' ' << duck.mode;
        describe(out, mix.effects);
        out << '\n';
    }
    for (const session::Send &send : config.sends) {
        out << "send " << send.nodeId << ' ' << send.channelId << ' ' << send.mixId << ' ' << send.linearGain << ' '
            << send.muted << " duckTarget " << send.duckTarget;
        describe(out, send.effects);
        out << '\n';
    }
    out << "monitor " << config.monitorMixId << " microphone " << config.microphoneSourceId << '\n';
    return out.str();
}

using Edit = std::function<QJsonObject(QJsonObject)>;

// One edit applied to a loaded document, with the outcome expected. The error is matched as a part
// of the message and read as UTF-8, so a case may give just the start of a long text.
struct Case
{
    const char *name;
    QJsonObject base;
    Edit edit;
    const char *error; // a part of the first error, or null when the edit is valid
};

QJsonObject maximal()
{
    return parv::enginetest::maximalDocument();
}

// An effect of a type the engine has no module for, carrying a blob of the given length. The
// letters are ASCII, so each one adds exactly one byte to the compact JSON, which lets a case
// steer the size of the document.
QJsonObject unknownEffect(const QString &id, qsizetype bytes)
{
    return {{"id", id}, {"type", "someone.else"}, {"enabled", true}, {"parameters", QJsonObject{{"blob", QString(bytes, u'x')}}}};
}

} // namespace

// For each case the model loads the base document, then the edited one, while the static decode
// reads the same edited document with no previous decoding to draw on. Success flag, error text
// and compiled graph of the two must agree. Valid edits are followed by a second one, so that a
// decoding already made partly from kept elements becomes the basis of the next.
TEST(SessionDecodeReuse, AnEditDecodesAsTheWholeDocumentWould)
{
    const QJsonObject plain = SessionModel::defaults();
    // The monitor mix excludes the music source, and no send carries the music channel into it.
    const QJsonObject excluding = withArray(
        withItem(plain, "mixes", 0, [](QJsonObject &mix) { mix.insert("excludedSourceIds", QJsonArray{"source-music"}); }),
        "sends", [](QJsonArray &sends) { sends.removeAt(1); });

    const Case cases[] = {
        {"a fader of one channel", maximal(),
         [](QJsonObject d) { return withItem(d, "channels", 7, [](QJsonObject &c) { c.insert("gainDb", -4.5); }); }, nullptr},
        {"a gain inside one send's chain", maximal(),
         [](QJsonObject d) {
             return withItem(d, "sends", 40, [](QJsonObject &s) {
                 // QJson containers are values, so chain and effect are copies here; each has to
                 // be put back into its parent or the edit is lost.
                 QJsonArray chain = s.value("effects").toArray();
                 QJsonObject effect = chain.at(3).toObject();
                 effect.insert("parameters", QJsonObject{{"gainDb", 6.0}});
                 chain.replace(3, effect);
                 s.insert("effects", chain);
             });
         },
         nullptr},
        {"channels in another order", maximal(),
         [](QJsonObject d) { return withArray(d, "channels", [](QJsonArray &c) { c.insert(20, c.takeAt(0)); }); }, nullptr},
        {"a channel taken away with its sends", maximal(),
         [](QJsonObject d) {
             d = withArray(d, "channels", [](QJsonArray &c) { c.removeAt(31); });
             return withArray(d, "sends", [](QJsonArray &sends) {
                 // Runs from the end so that removing a send does not shift those still to be
                 // looked at. The sends have to go together with the channel, since a send naming
                 // an absent channel would make the edit invalid.
                 for (qsizetype i = sends.size() - 1; i >= 0; --i)
                     if (sends.at(i).toObject().value("channelId") == "ch31")
                         sends.removeAt(i);
             });
         },
         nullptr},
        // The unchanged channel decoded after the edited one meets the duplicate.
        {"an effect id taken from a later channel", maximal(),
         [](QJsonObject d) {
             return withItem(d, "channels", 0, [](QJsonObject &c) {
                 QJsonArray chain = c.value("effects").toArray();
                 QJsonObject effect = chain.at(0).toObject();
                 effect.insert("id", "ch5-fx2");
                 chain.replace(0, effect);
                 c.insert("effects", chain);
             });
         },
         "重复标识：ch5-fx2"},
        {"a channel id taken by a later send's effect", maximal(),
         [](QJsonObject d) { return withItem(d, "channels", 3, [](QJsonObject &c) { c.insert("id", "send-0-0-fx0"); }); },
         "重复标识：send-0-0-fx0"},
        // Unchanged sends take their duck targets from the edited mix.
        {"the monitor mix ducks music", plain,
         [](QJsonObject d) {
             return withItem(d, "mixes", 0, [](QJsonObject &mix) {
                 QJsonObject duck = mix.value("duck").toObject();
                 // The flags are flipped, not set, so the edit changes the targets whatever values
                 // the default document holds.
                 duck.insert("music", !duck.value("music").toBool());
                 duck.insert("system", !duck.value("system").toBool());
                 mix.insert("duck", duck);
             });
         },
         nullptr},
        {"a mix excludes a source an unchanged send carries into it", plain,
         [](QJsonObject d) {
             return withItem(d, "mixes", 2, [](QJsonObject &mix) { mix.insert("excludedSourceIds", QJsonArray{"source-music"}); });
         },
         "Mix-minus：混音组"},
        {"a source an unchanged mix excludes is taken away", excluding,
         [](QJsonObject d) {
             d = withArray(d, "sources", [](QJsonArray &s) { s.removeAt(1); });
             // The channel lets go of the removed source as well, which leaves the exclusion in
             // the unchanged mix 0 as the reference that no longer resolves. The error must
             // therefore come from an element the edit did not touch.
             return withItem(d, "channels", 1, [](QJsonObject &c) { c.insert("sourceIds", QJsonArray{}); });
         },
         "Mix-minus 排除音源无效、重复或不存在：source-music"},
        {"a channel grows past the size limit", maximal(),
         [](QJsonObject d) {
             return withItem(d, "channels", 30, [](QJsonObject &c) {
                 QJsonArray chain;
                 // Fourteen effects stay below the 16 a chain may hold, and 60000 characters stay
                 // below the 64 KiB allowed to an unknown module. The blobs make 840000 bytes,
                 // which pass 1048576 only together with the rest of the document, so the limit
                 // has to be applied to the whole and not to the edited channel.
                 for (int e = 0; e < 14; ++e)
                     chain.append(unknownEffect(QStringLiteral("big%1").arg(e), 60000));
                 c.insert("effects", chain);
             });
         },
         "配置超过 1 MiB 上限"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SessionModel model;
        QString error;
        ASSERT_TRUE(model.load(c.base, error)) << error.toStdString();
        // Decoded once more so that the elements kept are the very objects of the model's document.
        ASSERT_TRUE(model.load(model.document(), error)) << error.toStdString();
        // The edit starts from the model's own document and not from c.base, so that the elements
        // it leaves alone come back as the objects the model already decoded.
        const QJsonObject edited = c.edit(model.document());

        session::Config fresh;
        QString freshError;
        const bool freshOk = SessionModel::decode(edited, fresh, freshError);
        const bool ok = model.load(edited, error);
        EXPECT_EQ(ok, freshOk);
        EXPECT_EQ(error, freshError);
        // Agreement alone would also hold if both ways accepted a bad document or failed for
        // another reason, so the expected message is checked on its own. After a refusal there is
        // no new graph to compare.
        if (c.error) {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(error.contains(QString::fromUtf8(c.error))) << error.toStdString();
            continue;
        }
        ASSERT_TRUE(ok) << error.toStdString();
        session::Config reused;
        ASSERT_TRUE(model.toGraphConfig(reused, error));
        EXPECT_EQ(describe(reused), describe(fresh));
        // And the next edit of the edited document again.
        const QJsonObject again = withItem(model.document(), "channels", 0, [](QJsonObject &ch) { ch.insert("muted", true); });
        ASSERT_TRUE(model.load(again, error)) << error.toStdString();
        // Both configurations still hold the result of the first edit, so the two calls must
        // replace what is there; adding to it would show up in the text.
        ASSERT_TRUE(SessionModel::decode(model.document(), fresh, freshError)) << freshError.toStdString();
        ASSERT_TRUE(model.toGraphConfig(reused, error));
        EXPECT_EQ(describe(reused), describe(fresh));
    }
}
