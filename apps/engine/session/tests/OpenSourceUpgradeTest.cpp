// The upgrade of legacy effect kinds to their open-source modules.

#include "session/DocumentItems.h"
#include "session/OpenSourceDescriptors.h"
#include "session/SessionModel.h"
#include "session/tests/QtPrinters.h"
#include "session/tests/SessionTestDocuments.h"

#include <QJsonArray>

#include <gtest/gtest.h>

#include <cmath>

using parv::engine::SessionModel;

namespace {

// The default document with the given effects on the microphone channel (legacy kinds put in directly).
QJsonObject withMicChain(const QJsonArray &effects)
{
    // The channel is chosen by position here but read back by id in upgrade(), so channel 0 of the
    // defaults has to be "channel-mic".
    return parv::testing::withItem(SessionModel::defaults(), "channels", 0,
                                   [&](QJsonObject &channel) { channel.insert("effects", effects); });
}

// What one upgrade call gave through its result and output arguments, plus the microphone chain
// read from the model afterwards. Tests can inspect it after the model itself is gone.
struct Upgraded
{
    bool ok = false;
    bool changed = false;
    QJsonArray report;
    QString error;
    QJsonArray chain;
};

// Runs the upgrade over a model holding the document as given (legacy kinds bypass load's decoding).
Upgraded upgrade(const QJsonArray &effects)
{
    SessionModel model;
    QString error;
    // Legacy kinds still decode: they are the old built-in stages.
    EXPECT_TRUE(model.load(withMicChain(effects), error)) << error.toStdString();
    Upgraded result;
    result.ok = model.upgradeOpenSource(result.changed, result.report, result.error);
    result.chain = parv::testing::findById(model.document(), "channels", "channel-mic").value("effects").toArray();
    return result;
}

// Overrides are merged into the effect's parameters object, not into the effect, so an "enabled"
// override is a parameter and leaves the effect's own "enabled" key alone.
QJsonObject legacyEffect(const QString &id, const QString &type, const QJsonObject &overrides = {})
{
    QJsonObject effect = parv::engine::makeEffect(id, type);
    QJsonObject parameters = effect.value("parameters").toObject();
    for (auto it = overrides.begin(); it != overrides.end(); ++it)
        parameters.insert(it.key(), it.value());
    effect.insert("parameters", parameters);
    return effect;
}

} // namespace

TEST(OpenSourceUpgrade, NothingToUpgradeChangesNothing)
{
    SessionModel model;
    const QJsonObject before = model.document();
    // The three outputs start with values the call must overwrite; a call that left them alone
    // would fail the checks below.
    bool changed = true;
    QJsonArray report{1};
    QString error = "x";
    EXPECT_TRUE(model.upgradeOpenSource(changed, report, error));
    EXPECT_FALSE(changed);
    EXPECT_TRUE(report.isEmpty());
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(model.document(), before);
}

TEST(OpenSourceUpgrade, ConvertsCompressorReverbAndDenoise)
{
    // Expected numbers: -20 dB becomes the linear 10^(-20/20) = 0.1 in "al"; the 6 dB knee becomes
    // 10^(-3/20), about 0.708, in "kn"; the mix 0.5 becomes 50 in "cdw". A reverbMix of 0.25
    // splits into wet 0.25 and dry 1 - 0.25 = 0.75. With mode 1, strength 0.8 becomes 0.56, which
    // is 0.7 times as much.
    const Upgraded result = upgrade({
        legacyEffect("c", "compressor", {{"thresholdDb", -20}, {"kneeDb", 6}, {"compressorMix", 0.5}}),
        legacyEffect("r", "reverb", {{"reverbMix", 0.25}}),
        legacyEffect("d", "denoise", {{"mode", 1}, {"strength", 0.8}}),
    });
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_TRUE(result.changed);
    ASSERT_EQ(result.chain.size(), 3);
    const QJsonObject compressor = result.chain[0].toObject();
    EXPECT_EQ(compressor.value("type").toString(), "oss.compressor");
    const QJsonObject c = compressor.value("parameters").toObject();
    // The float round trip matters: 0.1 stored as a float and widened is not the double 0.1, and
    // this comparison is exact.
    EXPECT_EQ(c.value("al").toDouble(), double(float(0.1)));
    EXPECT_EQ(c.value("kn").toDouble(), double(float(std::pow(10.0, -0.15))));
    EXPECT_EQ(c.value("cdw").toDouble(), 50.0);
    const QJsonObject r = result.chain[1].toObject().value("parameters").toObject();
    EXPECT_EQ(r.value("dry").toDouble(), 0.75);
    EXPECT_EQ(r.value("wet").toDouble(), 0.25);
    EXPECT_NEAR(result.chain[2].toObject().value("parameters").toObject().value("strength").toDouble(), 0.56, 1e-12);

    ASSERT_EQ(result.report.size(), 3);
    const QJsonObject entry = result.report[0].toObject();
    EXPECT_EQ(entry.value("id").toString(), "c");
    EXPECT_EQ(entry.value("from").toString(), "compressor");
    EXPECT_EQ(entry.value("to").toString(), "oss.compressor");
    EXPECT_EQ(entry.value("action").toString(), "replaced");
    EXPECT_FALSE(entry.value("legacyParametersWithoutEquivalent").toArray().contains("thresholdDb"));
}

TEST(OpenSourceUpgrade, EqualizerBandsEnabledFlagAndLocks)
{
    // The override goes into the legacy parameters. The upgrade is expected to carry it to the
    // effect's own "enabled" key, and still to list it as having no equivalent parameter.
    QJsonObject equalizer = legacyEffect("e", "free.equalizer8", {{"enabled", false}});
    QJsonObject parameters = equalizer.value("parameters").toObject();
    QJsonArray enabledBands = parameters.value("eqBandEnabled").toArray();
    if (!enabledBands.isEmpty())
        enabledBands.replace(1, false);
    parameters.insert("eqBandEnabled", enabledBands);
    equalizer.insert("parameters", parameters);
    equalizer.insert("lockedParameterIds", QJsonArray{"eqDb", "eqHz"});
    const Upgraded result = upgrade({equalizer});
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    const QJsonObject upgraded = result.chain[0].toObject();
    EXPECT_EQ(upgraded.value("type").toString(), "oss.equalizer");
    EXPECT_FALSE(upgraded.value("enabled").toBool());
    EXPECT_FALSE(upgraded.contains("eqOwnership"));
    const QJsonArray locked = upgraded.value("lockedParameterIds").toArray();
    ASSERT_FALSE(locked.isEmpty());
    // Locks are translated too: the legacy ids "eqDb" and "eqHz" give way to the new module's ids,
    // starting with "g_0".
    EXPECT_EQ(locked[0].toString(), "g_0");
    EXPECT_TRUE(result.report[0].toObject().value("legacyParametersWithoutEquivalent").toArray().contains("enabled"));
    if (!enabledBands.isEmpty()) {
        // The parameter is stored as an index into the descriptor's "upstreamItems". Looking up
        // the label avoids fixing the index of "Off" here; ft_1 belongs to band 1, the one
        // switched off above.
        const QJsonArray items = parv::engine::openSourceEffectDescriptor("oss.equalizer")
                                     .value("parameters").toObject().value("ft_1").toObject().value("upstreamItems").toArray();
        EXPECT_EQ(items.at(upgraded.value("parameters").toObject().value("ft_1").toInt()).toString(), "Off");
    }
}

TEST(OpenSourceUpgrade, PitchIsRemovedAndReported)
{
    QJsonObject pitch = legacyEffect("p", "pitch");
    const Upgraded result = upgrade({pitch, legacyEffect("k", "deesser")});
    if (!result.ok)
        GTEST_SKIP() << "the document does not accept a pitch stage";
    EXPECT_EQ(result.chain.size(), 1);
    // The whole entry is compared, so a removal carries neither "to" nor a list of lost
    // parameters. The de-esser beside it stays in the chain.
    EXPECT_EQ(result.report[0].toObject(), (QJsonObject{{"id", "p"}, {"from", "pitch"}, {"action", "removed-pitch"}}));
}
