/*
 * Checks how a tuning result becomes an equalizer in an effect chain and how the tuned parameters
 * go back to their defaults. applyTuningEq takes a chain, a result and a number used in new ids,
 * and returns either a changed chain or the same one when it declines; resetTuningParameters works
 * on a whole session document and one channel. Both write only to equalizers whose ownership
 * record still matches their parameters, so the helpers have to set parameters first and take
 * ownership last. Two equalizer forms are covered, the eight-band "free.equalizer8" and the LSP
 * "oss.equalizer", and the other effects in the chain decide which one is used.
 */
#include "session/tests/QtPrinters.h"
#include "session/tests/SessionTestDocuments.h"

#include "session/DocumentItems.h"
#include "session/EffectDefaults.h"
#include "session/EqOwnership.h"
#include "session/OpenSourceDescriptors.h"
#include "session/SessionModel.h"
#include "tuning/TuningEq.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace parv;
using namespace parv::engine;
using parv::testing::withItem;

namespace {

// Builds a result that passes the outcome checks, so a declined case comes down to the chain or to
// the three corrections given here.
SmartTuning::Result usable(float low, float mid, float high)
{
    SmartTuning::Result r;
    r.ok = true;
    r.outcome = SmartTuning::Usable;
    r.lowEqDb = low;
    r.midEqDb = mid;
    r.highEqDb = high;
    return r;
}

QJsonObject effect(const QString &id, const QString &type)
{
    return makeEffect(id, type);
}

// Ids count up from fx-0 in chain order, so two effects of the same type still differ.
QJsonArray chainOf(std::initializer_list<const char *> types)
{
    QJsonArray chain;
    int n = 0;
    for (const char *type : types)
        chain.append(effect(QStringLiteral("fx-%1").arg(n++), type));
    return chain;
}

QStringList typesOf(const QJsonArray &chain)
{
    QStringList types;
    for (const QJsonValue &e : chain)
        types << e.toObject().value("type").toString();
    return types;
}

// Records ownership for the parameters as they are at this moment; a later change to them makes
// the equalizer count as edited by the user. The last argument, false here, is the pause mark.
QJsonObject owned(QJsonObject e, const char *origin = "smartTuning") { return ownTuningEq(e, origin, false); }

// Looks the choice up by its label in the descriptor, so the expectations do not depend on the
// order of the list. A missing key or label gives -1, since absent JSON values read as empty
// containers.
int itemIndex(const char *key, const char *item)
{
    const QJsonArray items = openSourceEffectDescriptor("oss.equalizer")
                                 .value("parameters").toObject().value(key).toObject().value("upstreamItems").toArray();
    for (int i = 0; i < items.size(); ++i)
        if (items.at(i).toString() == QLatin1String(item))
            return i;
    return -1;
}

} // namespace

// Declining means returning the chain exactly as it came in. The cases cover results that are not
// ok, too large or not finite, effects that rule out either form, and equalizers that are not
// owned or not unique.
TEST(ApplyTuningEq, DeclinesUnusableResultsAndForeignChains)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    SmartTuning::Result notOk = usable(1, 0, 1);
    notOk.ok = false;
    // Owned first and edited afterwards, the reverse of the usual order, to get an ownership
    // record that no longer fits its parameters.
    QJsonObject edited = owned(effect("mine", "free.equalizer8"));
    QJsonObject params = edited.value("parameters").toObject();
    params.insert("eqDb", QJsonArray{1, 0, 0, 0, 0, 0, 0, 0});
    edited.insert("parameters", params); // fingerprint no longer matches

    const struct {
        const char *what;
        QJsonArray chain;
        SmartTuning::Result result;
    } cases[] = {
        {"not ok", chainOf({"expander"}), notOk},
        {"3.5 dB", chainOf({"expander"}), usable(3.5f, 0, 0)},
        {"NaN", chainOf({"expander"}), usable(0, 0, nan)},
        {"infinity", chainOf({"expander"}), usable(0, inf, 0)},
        {"built-in equalizer", chainOf({"equalizer"}), usable(1, 0, 1)},
        {"vst3", chainOf({"vst3"}), usable(1, 0, 1)},
        {"voice", chainOf({"voice", "compressor"}), usable(1, 0, 1)},
        {"resonance blocks the eight-band form", chainOf({"resonance"}), usable(1, 0, 1)},
        {"smart voice blocks the eight-band form", chainOf({"pro.rirezAvede"}), usable(1, 0, 1)},
        {"unknown kind", chainOf({"mystery"}), usable(1, 0, 1)},
        {"user-edited equalizer", QJsonArray{effect("c", "compressor"), edited}, usable(1, 0, 1)},
        {"unowned equalizer", chainOf({"free.equalizer8"}), usable(1, 0, 1)},
        {"two tunable equalizers",
         QJsonArray{owned(effect("a", "free.equalizer8")), owned(effect("b", "free.equalizer8"))}, usable(1, 0, 1)},
        {"built-in equalizer in the LSP form", chainOf({"oss.compressor", "equalizer"}), usable(1, 0, 1)},
        {"vst3 in the LSP form", chainOf({"oss.compressor", "vst3"}), usable(1, 0, 1)},
        {"eight-band equalizer in the LSP form", chainOf({"oss.limiter", "free.equalizer8"}), usable(1, 0, 1)},
        {"active matcher", chainOf({"oss.matcher"}), usable(1, 0, 1)},
        {"two LSP equalizers",
         QJsonArray{owned(effect("a", "oss.equalizer")), owned(effect("b", "oss.equalizer"))}, usable(1, 0, 1)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Compares whole chains, so a changed parameter or ownership record would fail as surely
        // as an added effect.
        EXPECT_EQ(applyTuningEq(c.chain, c.result, 7), c.chain);
    }
}

// The new equalizer goes ahead of the first compressor or de-esser, and to the end when the chain
// has neither. With gain, free.input, deesser and reverb it lands third.
TEST(ApplyTuningEq, InsertsTheEightBandFormBeforeTheDynamics)
{
    const struct {
        QJsonArray chain;
        QStringList types;
    } cases[] = {
        {chainOf({"expander", "compressor"}), {"expander", "free.equalizer8", "compressor"}},
        {chainOf({"expander"}), {"expander", "free.equalizer8"}},
        {chainOf({"gain", "free.input", "deesser", "reverb"}), {"gain", "free.input", "free.equalizer8", "deesser", "reverb"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(typesOf(applyTuningEq(c.chain, usable(-3, 0, 0.3f), 42)), c.types);

    const QJsonArray tuned = applyTuningEq(chainOf({"expander", "compressor"}), usable(-3, 0, 0.3f), 42);
    const QJsonObject eq = tuned.at(1).toObject();
    // The id is made from the number passed in, here 42, and a suffix for the form; the LSP form
    // has a suffix of its own.
    EXPECT_EQ(eq.value("id"), QJsonValue("tune-42-eq8"));
    EXPECT_EQ(eq.value("enabled"), QJsonValue(true));
    // The new equalizer must be tunable again at once, which requires ownership to be recorded
    // after the last parameter is written.
    EXPECT_TRUE(mayTuneEq(eq));
    EXPECT_EQ(eq.value("eqOwnership").toObject().value("origin"), QJsonValue("smartTuning"));
    const QJsonObject p = eq.value("parameters").toObject();
    const double q = 0.7071067811865476;
    // The low, mid and high corrections use bands 0, 2 and 4, at 220, 1500 and 4500 Hz. The middle
    // band is switched on although its correction is 0, so a zero does not leave a band out.
    EXPECT_EQ(p.value("eqBandEnabled"), QJsonValue(QJsonArray{true, false, true, false, true, false, false, false}));
    EXPECT_EQ(p.value("eqType"), QJsonValue(QJsonArray{1, 0, 0, 0, 2, 0, 0, 0}));
    EXPECT_EQ(p.value("eqHz"), QJsonValue(QJsonArray{220, 500, 1500, 3000, 4500, 8000, 12000, 16000}));
    // Exactly -3 dB is written; 0.3 dB as its single-precision value.
    EXPECT_EQ(p.value("eqDb"), QJsonValue(QJsonArray{-3, 0, 0, 0, 0.30000001192092896, 0, 0, 0}));
    EXPECT_EQ(p.value("eqQ"), QJsonValue(QJsonArray{q, q, q, q, q, q, q, q}));
    EXPECT_EQ(p.value("eqSlope"), QJsonValue(QJsonArray{12, 12, 12, 12, 12, 12, 12, 12}));
    EXPECT_EQ(p.value("enabled"), QJsonValue(true)); // the free equalizer's own switch keeps its default
}

TEST(ApplyTuningEq, RewritesAnOwnedEightBandEqualizerInPlace)
{
    // An equalizer of factory origin may be tuned as well, and its origin then changes to
    // smartTuning.
    QJsonObject factory = owned(effect("users-eq", "free.equalizer8"), "factory");
    // The equalizer stays behind the compressor, where a newly inserted one would not go:
    // rewriting keeps both position and id.
    const QJsonArray tuned = applyTuningEq(QJsonArray{effect("c", "compressor"), factory}, usable(1, 0, -1), 3);
    EXPECT_EQ(typesOf(tuned), (QStringList{"compressor", "free.equalizer8"}));
    const QJsonObject eq = tuned.at(1).toObject();
    EXPECT_EQ(eq.value("id"), QJsonValue("users-eq"));
    EXPECT_EQ(eq.value("eqOwnership").toObject().value("origin"), QJsonValue("smartTuning"));
    EXPECT_EQ(eq.value("parameters").toObject().value("eqDb").toArray().at(0), QJsonValue(1));
    EXPECT_TRUE(mayTuneEq(eq));
}

// An empty chain also gets the LSP form, while a lone expander gets the eight-band one in the test
// above; it takes an LSP effect in a non-empty chain to switch. Placement follows the same idea,
// ahead of the LSP compressor or limiter and otherwise last.
TEST(ApplyTuningEq, TakesTheLspFormInChainsOfLspEffects)
{
    const struct {
        QJsonArray chain;
        QStringList types;
    } cases[] = {
        {QJsonArray{}, {"oss.equalizer"}},
        {chainOf({"expander", "oss.compressor"}), {"expander", "oss.equalizer", "oss.compressor"}},
        {chainOf({"oss.autogain", "oss.limiter"}), {"oss.autogain", "oss.equalizer", "oss.limiter"}},
        {chainOf({"oss.autogain"}), {"oss.autogain", "oss.equalizer"}},
        // A switched-off matcher is no obstacle; a resonance suppressor only blocks the eight-band form.
        {QJsonArray{[] {
                        QJsonObject m = makeEffect("m", "oss.matcher");
                        m.insert("enabled", false);
                        return m;
                    }()},
         {"oss.matcher", "oss.equalizer"}},
        {chainOf({"oss.denoise", "resonance"}), {"oss.denoise", "resonance", "oss.equalizer"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(typesOf(applyTuningEq(c.chain, usable(-1.5f, 0.5f, 2), 9)), c.types);

    const QJsonObject eq = applyTuningEq(QJsonArray{}, usable(-1.5f, 0.5f, 2), 9).at(0).toObject();
    EXPECT_EQ(eq.value("id"), QJsonValue("tune-9-lsp-eq"));
    EXPECT_EQ(eq.value("enabled"), QJsonValue(true));
    EXPECT_EQ(eq.value("eqOwnership").toObject().value("origin"), QJsonValue("smartTuning"));
    EXPECT_TRUE(mayTuneEq(eq));

    // Starts from the module's defaults and overwrites only what tuning sets, so the full
    // comparison at the end also catches a parameter changed by mistake.
    QJsonObject expected = moduleDefaults("oss.equalizer");
    // Without defaults the expected object would hold nothing but the tuned keys, so the test
    // stops here.
    ASSERT_FALSE(expected.isEmpty());
    // Only bands 0 to 2 carry corrections; the other five get type 0 explicitly, whatever the
    // defaults say.
    for (int band = 3; band <= 7; ++band)
        expected.insert(QStringLiteral("ft_%1").arg(band), 0);
    expected.insert("ft_0", itemIndex("ft_0", "Lo-shelf"));
    expected.insert("ft_1", itemIndex("ft_1", "Bell"));
    expected.insert("ft_2", itemIndex("ft_2", "Hi-shelf"));
    const float corrections[3] = {-1.5f, 0.5f, 2.0f};
    const int hz[3] = {220, 1500, 4500};
    for (int v = 0; v < 3; ++v) {
        expected.insert(QStringLiteral("f_%1").arg(v), hz[v]);
        // This form stores linear gain, not decibels: 10^(dB/20) turns -1.5 dB into about 0.841
        // and 2 dB into about 1.259. Rounding to float and widening again reproduces the stored
        // value exactly, which the comparison needs.
        expected.insert(QStringLiteral("g_%1").arg(v), double(float(std::pow(10.0, corrections[v] / 20.0))));
        // The single-precision value of 1/sqrt(2), widened to double. The eight-band form stores
        // the double-precision value instead, so the two constants are not interchangeable.
        expected.insert(QStringLiteral("q_%1").arg(v), 0.7071067690849304);
    }
    // Guards the lookup itself: if the label were missing, -1 would have gone into the expected
    // object unnoticed.
    EXPECT_GE(itemIndex("ft_0", "Lo-shelf"), 0);
    EXPECT_EQ(eq.value("parameters").toObject(), expected);
}

TEST(ApplyTuningEq, ResumesAPausedLspEqualizer)
{
    QJsonObject paused = makeEffect("eq", "oss.equalizer");
    paused.insert("enabled", false);
    // Ownership is recorded with the pause mark set, after the effect is switched off. A paused
    // equalizer is still tunable, as the assertion below confirms.
    paused = ownTuningEq(paused, "smartTuning", true);
    ASSERT_TRUE(mayTuneEq(paused));
    const QJsonArray tuned = applyTuningEq(QJsonArray{paused}, usable(1, 0, 1), 1);
    ASSERT_EQ(tuned.size(), 1);
    const QJsonObject eq = tuned.at(0).toObject();
    EXPECT_EQ(eq.value("id"), QJsonValue("eq"));
    // Tuning switches the paused equalizer on again and removes the mark, and it keeps its id
    // because no second equalizer is added.
    EXPECT_EQ(eq.value("enabled"), QJsonValue(true));
    EXPECT_FALSE(eq.value("eqOwnership").toObject().contains("pausedByMatcher"));
}

namespace {

// The default document with the given chain on one channel.
QJsonObject documentWith(int channel, const QJsonArray &chain)
{
    return withItem(SessionModel::defaults(), "channels", channel,
                    [&](QJsonObject &c) { c.insert("effects", chain); });
}

// Reads the channel at index 0, the one the reset tests fill through documentWith and then address
// as channel-mic.
QJsonArray micChain(const QJsonObject &document)
{
    return document.value("channels").toArray().at(0).toObject().value("effects").toArray();
}

// Changes one parameter and leaves any ownership record alone. For an equalizer that should stay
// owned, call this first and take ownership of the result.
QJsonObject tuned(QJsonObject e, const char *key, const QJsonValue &value)
{
    QJsonObject p = e.value("parameters").toObject();
    p.insert(key, value);
    e.insert("parameters", p);
    return e;
}

} // namespace

TEST(ResetTuningParameters, RestoresTheFirstCompressorAndOwnedEqualizers)
{
    // Two parameters differ from the usual setup, so the test can tell a reset of the threshold
    // from a reset of the whole effect: -30 must go and the ratio of 5 must stay.
    QJsonObject compressor = tuned(makeEffect("c1", "compressor"), "thresholdDb", -30);
    compressor = tuned(compressor, "ratio", 5);
    const QJsonObject second = tuned(makeEffect("c2", "oss.compressor"), "al", 0.5);
    const QJsonObject ownedEq = owned(tuned(makeEffect("eq8", "free.equalizer8"), "eqDb",
                                            QJsonArray{1, 1, 1, 1, 1, 1, 1, 1}), "factory");
    // Same type as the equalizer before it but without ownership, so it must come through the
    // reset unchanged.
    const QJsonObject userEq = tuned(makeEffect("user", "free.equalizer8"), "eqDb", QJsonArray{2, 2, 2, 2, 2, 2, 2, 2});
    QJsonObject pausedLsp = tuned(makeEffect("lsp", "oss.equalizer"), "f_0", 100);
    pausedLsp.insert("enabled", false);
    pausedLsp = ownTuningEq(pausedLsp, "smartTuning", true);
    const QJsonObject document = documentWith(0, {compressor, second, ownedEq, userEq, pausedLsp});

    // Both outputs start with old content, to show that the call replaces them instead of adding
    // to them.
    QJsonObject output{{"stale", true}};
    QString error = "stale";
    ASSERT_TRUE(resetTuningParameters(document, "channel-mic", output, error)) << error.toStdString();
    EXPECT_TRUE(error.isEmpty());
    const QJsonArray chain = micChain(output);
    ASSERT_EQ(chain.size(), 5);

    // Only the threshold of the first compressor; later compressors are left alone.
    const QJsonObject c1 = chain.at(0).toObject().value("parameters").toObject();
    EXPECT_EQ(c1.value("thresholdDb"), moduleDefaults("compressor").value("thresholdDb"));
    EXPECT_EQ(c1.value("ratio"), QJsonValue(5));
    EXPECT_EQ(chain.at(1).toObject(), micChain(document).at(1).toObject());

    const QJsonObject eq8 = chain.at(2).toObject();
    // A freshly made effect supplies the reference values; its id does not matter because only the
    // parameters are compared.
    EXPECT_EQ(eq8.value("parameters").toObject(), makeEffect("x", "free.equalizer8").value("parameters").toObject());
    // A reset keeps the origin, unlike applying a tuning, which changes factory to smartTuning.
    EXPECT_EQ(eq8.value("eqOwnership").toObject().value("origin"), QJsonValue("factory"));
    EXPECT_TRUE(mayTuneEq(eq8));

    EXPECT_EQ(chain.at(3).toObject(), userEq);

    // Paused stays switched off, with defaults and without the pause mark.
    const QJsonObject lsp = chain.at(4).toObject();
    EXPECT_EQ(lsp.value("enabled"), QJsonValue(false));
    EXPECT_EQ(lsp.value("parameters").toObject(), moduleDefaults("oss.equalizer"));
    EXPECT_FALSE(lsp.value("eqOwnership").toObject().contains("pausedByMatcher"));

    // The input is untouched.
    EXPECT_EQ(micChain(document).at(0).toObject(), compressor);
}

// A locked first compressor still counts as the first: the reset neither touches it nor moves on
// to the next one, so the later -40 stays. The lock does not stop the owned equalizer from being
// reset.
TEST(ResetTuningParameters, LockedThresholdStaysButEqualizersReset)
{
    QJsonObject compressor = tuned(makeEffect("c1", "oss.compressor"), "al", 0.5);
    compressor.insert("lockedParameterIds", QJsonArray{"al"});
    const QJsonObject later = tuned(makeEffect("c2", "compressor"), "thresholdDb", -40);
    const QJsonObject eq = owned(tuned(makeEffect("eq", "oss.equalizer"), "f_0", 100));
    const QJsonObject document = documentWith(0, {compressor, later, eq});
    QJsonObject output;
    QString error;
    ASSERT_TRUE(resetTuningParameters(document, "channel-mic", output, error)) << error.toStdString();
    const QJsonArray chain = micChain(output);
    EXPECT_EQ(chain.at(0).toObject(), compressor);
    EXPECT_EQ(chain.at(1).toObject(), later);
    EXPECT_EQ(chain.at(2).toObject().value("parameters").toObject(), moduleDefaults("oss.equalizer"));
}

TEST(ResetTuningParameters, RefusesChannelsThatAreNotOneMicrophone)
{
    const QJsonObject defaults = SessionModel::defaults();
    // Channel 1 gives up its sources as channel 0 takes a second one, so the two channels do not
    // share a source and the refusal is about the count alone.
    const QJsonObject twoSources = withItem(
        withItem(defaults, "channels", 0,
                 [](QJsonObject &c) { c.insert("sourceIds", QJsonArray{"source-mic", "source-music"}); }),
        "channels", 1, [](QJsonObject &c) { c.insert("sourceIds", QJsonArray{}); });
    const struct {
        const char *what;
        QJsonObject document;
        const char *channel;
        const char *error;
    } cases[] = {
        {"unknown channel", defaults, "channel-nowhere", "所选麦克风通道不存在"},
        {"application source", defaults, "channel-music", "请选择单一麦克风所属通道恢复智能参数默认"},
        {"two sources", twoSources, "channel-mic", "请选择单一麦克风所属通道恢复智能参数默认"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QJsonObject output{{"stale", true}};
        QString error;
        EXPECT_FALSE(resetTuningParameters(c.document, c.channel, output, error));
        EXPECT_EQ(error, QString::fromUtf8(c.error));
        // A refusal must also empty the output, so a caller that overlooks the return value does
        // not go on with an old document.
        EXPECT_TRUE(output.isEmpty());
    }

    // A document that does not load gives the loader's own message.
    QJsonObject broken = defaults;
    // A number where the loader expects an array makes loading fail before the channel is looked
    // up. The text belongs to the loader, so the test only requires that there is one.
    broken.insert("channels", 5);
    QJsonObject output{{"stale", true}};
    QString error;
    EXPECT_FALSE(resetTuningParameters(broken, "channel-mic", output, error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_TRUE(output.isEmpty());
}
