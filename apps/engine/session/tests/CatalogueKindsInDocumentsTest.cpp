// The "free." and "pro." kinds in session documents, which take their rules from the effect catalogue.
#include "QtPrinters.h"
#include "SessionTestDocuments.h"

#include "session/DocumentItems.h"
#include "session/EffectCatalogBuild.h"
#include "session/SessionConfig.h"
#include "session/SessionModel.h"

#include <gtest/gtest.h>

#include <functional>

using namespace parv;
using namespace parv::engine;
using parv::testing::withItem;

namespace {

// Positions in the "channels" array of the default document. The enum is unscoped so that its
// names convert to plain indices.
enum { MicChannel = 0, MusicChannel = 1 };

// Finds the row by exact typeId and returns its default parameters, or an empty object when no row
// matches. Callers that compare against the result must therefore also check that it is not empty.
QJsonObject catalogDefaults(const QString &typeId)
{
    for (const QJsonValue &row : SessionModel::effectCatalog().value("effects").toArray())
        if (row.toObject().value("typeId").toString() == typeId)
            return row.toObject().value("defaults").toObject();
    return {};
}

// Replaces the microphone channel's whole effect list in a default document, so the given effect
// is the only one there and sits at index 0 after decoding.
QJsonObject withEffect(const QJsonObject &effect)
{
    return withItem(SessionModel::defaults(), "channels", MicChannel,
                    [&](QJsonObject &channel) { channel.insert("effects", QJsonArray{effect}); });
}

// One edit to an otherwise valid parameter object and the outcome expected from decoding it. The
// error is the exact message, or the marker "smart-voice" where the codec words the message
// itself.
struct ParameterCase {
    const char *what;
    const char *type;
    std::function<void(QJsonObject &)> edit;
    const char *error; // nullptr: decodes as a native module
};

} // namespace

// Every case starts from the parameters makeEffect gives the type and changes at most one thing,
// so a refusal can only come from that change. The rows without an error show that the unedited
// defaults decode.
TEST(CatalogueKindsInDocuments, NativeParameterChecksUseTheCatalogueRow)
{
    // The table covers the checks from the outside in: the set of keys must match exactly, then
    // each switch and number must have the right type and range, then arrays their length and
    // elements. Limits are inclusive: a gainDb of 24 decodes and 24.5 does not.
    const ParameterCase cases[] = {
        {"free defaults", "free.input", [](QJsonObject &) {}, nullptr},
        {"free equalizer defaults", "free.equalizer8", [](QJsonObject &) {}, nullptr},
        {"smart voice defaults", "pro.rirezAvede", [](QJsonObject &) {}, nullptr},
        {"missing key", "free.input", [](QJsonObject &p) { p.remove("slope"); }, "原生效果器不可用或参数不完整"},
        {"extra key", "free.voice_delay", [](QJsonObject &p) { p.insert("x", 1); }, "原生效果器不可用或参数不完整"},
        {"switch as number", "free.input", [](QJsonObject &p) { p.insert("highpass", 1); }, "原生效果器开关类型无效"},
        {"number above max", "free.input", [](QJsonObject &p) { p.insert("gainDb", 24.5); }, "原生效果器参数超出范围"},
        {"number at max", "free.input", [](QJsonObject &p) { p.insert("gainDb", 24); }, nullptr},
        {"number as string", "free.stereo_position", [](QJsonObject &p) { p.insert("width", "1"); },
         "原生效果器参数超出范围"},
        {"array of 7", "free.equalizer8",
         [](QJsonObject &p) {
             // QJsonArray is a value, so this edits a copy that must be inserted again to reach
             // the parameters. The same holds for the other array cases.
             QJsonArray hz = p.value("eqHz").toArray();
             hz.removeLast();
             p.insert("eqHz", hz);
         },
         "原生效果器数组形状无效"},
        {"array value out of range", "free.equalizer8",
         [](QJsonObject &p) {
             QJsonArray db = p.value("eqDb").toArray();
             db[3] = 18.5;
             p.insert("eqDb", db);
         },
         "原生效果器数组值无效"},
        {"band switch as number", "free.equalizer8",
         [](QJsonObject &p) {
             QJsonArray on = p.value("eqBandEnabled").toArray();
             // A number where the row wants a switch is refused even though 1 could be read as
             // true; the eqHz case below tests the opposite mix-up.
             on[0] = 1;
             p.insert("eqBandEnabled", on);
         },
         "原生效果器数组值无效"},
        {"band number as switch", "free.equalizer8",
         [](QJsonObject &p) {
             QJsonArray hz = p.value("eqHz").toArray();
             hz[0] = true;
             p.insert("eqHz", hz);
         },
         "原生效果器数组值无效"},
        {"smart voice value refused by its codec", "pro.rirezAvede",
         [](QJsonObject &p) { p.insert("intensity", 2); }, "smart-voice"},
        {"smart voice key missing", "pro.rirezAvede", [](QJsonObject &p) { p.remove("tone"); },
         "原生效果器不可用或参数不完整"},
    };
    for (const ParameterCase &c : cases) {
        SCOPED_TRACE(c.what);
        QJsonObject effect = makeEffect("fx", c.type);
        QJsonObject parameters = effect.value("parameters").toObject();
        // With no parameters to begin with, the cases that expect a missing key would be refused
        // for the wrong reason.
        ASSERT_FALSE(parameters.isEmpty());
        c.edit(parameters);
        effect.insert("parameters", parameters);

        session::Config config;
        QString error;
        const bool ok = SessionModel::decode(withEffect(effect), config, error);
        if (c.error == nullptr) {
            ASSERT_TRUE(ok) << error.toStdString();
            // Asserted so that the at(0) below has an element to read.
            ASSERT_EQ(config.channels.at(MicChannel).effects.size(), 1u);
            EXPECT_EQ(config.channels.at(MicChannel).effects.at(0).type, session::EffectType::NativeModule);
        } else if (QByteArray(c.error) == "smart-voice") {
            // The smart-voice codec's own message is passed on.
            EXPECT_FALSE(ok);
            EXPECT_FALSE(error.isEmpty());
            // The catalogue's own messages in this table all begin with this prefix, so its
            // absence shows that the refusal came from the codec and not from the general
            // parameter checks.
            EXPECT_FALSE(error.startsWith(QStringLiteral("原生效果器")));
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, QString::fromUtf8(c.error));
        }
    }
}

TEST(CatalogueKindsInDocuments, NewEffectsStartFromTheCatalogueDefaults)
{
    for (const char *type : {"free.input", "free.stereo_position", "free.equalizer8", "free.voice_delay",
                             "pro.rirezAvede"}) {
        SCOPED_TRACE(type);
        const QJsonObject effect = makeEffect("id-1", type);
        EXPECT_EQ(effect.value("parameters").toObject(), catalogDefaults(type));
        // catalogDefaults gives an empty object for a type it cannot find, so the equality above
        // could hold between two empty objects.
        EXPECT_FALSE(effect.value("parameters").toObject().isEmpty());
        EXPECT_EQ(effect.value("enabled"), QJsonValue(true));
    }
    // An unknown type still yields an effect object, only without parameters. The next line shows
    // that the match is case-sensitive.
    EXPECT_TRUE(makeEffect("id-1", "free.unknown").value("parameters").toObject().isEmpty());
    EXPECT_TRUE(makeEffect("id-1", "Free.equalizer8").value("parameters").toObject().isEmpty());
}

// Adds the same effect through the model to two different channels and compares the parameters it
// receives with the catalogue's defaults.
TEST(CatalogueKindsInDocuments, NewEightBandEqualizerIsFlatAwayFromTheMicrophone)
{
    const QJsonObject defaults = catalogDefaults("free.equalizer8");
    const QJsonObject document = SessionModel::defaults();
    // Adds an equalizer without parameters to the channel at this position and returns the
    // parameters the model filled in, or an empty object if the effect is not found afterwards.
    const auto addTo = [&](int channel) {
        // A new model for each call, so the effect added to one channel cannot influence the
        // other.
        SessionModel model;
        // The id comes from a separate default document, which works because a new model starts
        // with the same channel ids.
        const QString ownerId = document.value("channels").toArray().at(channel).toObject().value("id").toString();
        QString error;
        EXPECT_TRUE(model.apply("effect.add",
                                {{"ownerType", "channel"}, {"ownerId", ownerId},
                                 {"item", QJsonObject{{"type", "free.equalizer8"}}}},
                                error))
            << error.toStdString();
        for (const QJsonValue &c : model.document().value("channels").toArray())
            if (c.toObject().value("id").toString() == ownerId)
                for (const QJsonValue &e : c.toObject().value("effects").toArray())
                    if (e.toObject().value("type").toString() == u"free.equalizer8")
                        return e.toObject().value("parameters").toObject();
        // Spelled out because the lambda's return type is deduced, and each return must name the
        // same type.
        return QJsonObject();
    };

    // On the microphone's own channel the catalogue's voice curve stays.
    EXPECT_EQ(addTo(MicChannel), defaults);

    // Only the three keys overwritten here may differ from the catalogue. Everything else, the
    // band frequencies included, has to arrive unchanged, since the comparison covers the whole
    // object.
    QJsonObject flat = defaults;
    flat.insert("eqType", QJsonArray{0, 0, 0, 0, 0, 0, 0, 0});
    flat.insert("eqDb", QJsonArray{0, 0, 0, 0, 0, 0, 0, 0});
    // Flat means that the bands stay switched on at 0 dB, not that they are switched off.
    flat.insert("eqBandEnabled", QJsonArray{true, true, true, true, true, true, true, true});
    EXPECT_EQ(addTo(MusicChannel), flat);
    EXPECT_EQ(flat.value("eqHz"), defaults.value("eqHz"));
}

TEST(CatalogueKindsInDocuments, OnlyRegisteredCatalogueKindsCanBeAdded)
{
    SessionModel model;
    const QString ownerId = model.document().value("channels").toArray().at(0).toObject().value("id").toString();
    QString error;
    // The item names only a type. Unlike makeEffect, which returns an effect without parameters
    // for an unknown type, the model refuses to add one.
    EXPECT_FALSE(model.apply("effect.add",
                             {{"ownerType", "channel"}, {"ownerId", ownerId},
                              {"item", QJsonObject{{"type", "free.unknown"}}}},
                             error));
    EXPECT_EQ(error, QStringLiteral("尚未注册的效果不能新建"));
    // Uses the same model, so this also shows that a refused add does not stop a later one.
    EXPECT_TRUE(model.apply("effect.add",
                            {{"ownerType", "channel"}, {"ownerId", ownerId},
                             {"item", QJsonObject{{"type", "pro.rirezAvede"}}}},
                            error))
        << error.toStdString();
}
