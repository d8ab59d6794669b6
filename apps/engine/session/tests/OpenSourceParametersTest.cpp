/*
 * Checks that an open-source effect's parameter object is accepted only when it fits its
 * descriptor in keys, JSON types, ranges and whole numbers. The first two tests hand small
 * descriptors straight to parametersMatchDescriptor, so they do not depend on the real ones. The
 * last test passes just a kind string and parameters to validateOpenSourceParameters and
 * decodeModule, and expects both to refuse.
 */
#include "session/OpenSourceParameters.h"

#include "session/Effect.h"
#include "session/EffectDecoding.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

using parv::engine::parametersMatchDescriptor;

namespace {

QJsonObject descriptor()
{
    return {{"parameters",
             QJsonObject{{"bypass", QJsonObject{{"type", "boolean"}}},
                         {"bands", QJsonObject{{"type", "integer"}, {"min", 1}, {"max", 8}}},
                         {"gain", QJsonObject{{"type", "number"}, {"min", -12}, {"max", 12}}}}},
            {"defaults", QJsonObject{{"bypass", false}, {"bands", 4}, {"gain", 0}}}};
}

QJsonObject denoiseDescriptor()
{
    // There is no "defaults" object here, so matching has to work from "parameters" alone.
    return {{"parameters", QJsonObject{{"strength", QJsonObject{{"type", "number"}, {"min", 0}, {"max", 1}}},
                                       {"residualAttenuationDb",
                                        QJsonObject{{"type", "number"}, {"min", 0}, {"max", 12}}}}}};
}

} // namespace

TEST(OpenSourceParameters, ChecksKeysTypesRangesAndIntegers)
{
    struct Case {
        QJsonObject parameters;
        bool accepted;
    };
    // Each refused row breaks one rule in an otherwise valid set. Range ends count as inside:
    // bands 8, gain -12 and gain 12 pass, while gain 12.01 and bands 0 fail. An integer is judged
    // by its value, so 2.0 passes and 2.5 does not. Booleans and numbers do not stand in for each
    // other.
    const Case cases[] = {
        {{{"bypass", false}, {"bands", 4}, {"gain", 0}}, true},
        {{{"bypass", true}, {"bands", 8}, {"gain", -12}}, true},
        {{{"bypass", false}, {"bands", 2.0}, {"gain", 12}}, true},
        {{{"bypass", false}, {"bands", 2.5}, {"gain", 0}}, false},
        {{{"bypass", 1}, {"bands", 4}, {"gain", 0}}, false},
        {{{"bypass", false}, {"bands", 4}, {"gain", true}}, false},
        {{{"bypass", false}, {"bands", 4}, {"gain", "0"}}, false},
        {{{"bypass", false}, {"bands", 4}, {"gain", 12.01}}, false},
        {{{"bypass", false}, {"bands", 0}, {"gain", 0}}, false},
        {{{"bypass", false}, {"bands", 4}}, false},
        {{{"bypass", false}, {"bands", 4}, {"gain", 0}, {"extra", 0}}, false},
    };
    for (auto const &c : cases)
        EXPECT_EQ(parametersMatchDescriptor("oss.equalizer", descriptor(), c.parameters), c.accepted)
            << QJsonDocument(c.parameters).toJson().toStdString();
    // An empty descriptor and an empty parameter set agree on having no keys, yet that must not
    // count as a match.
    EXPECT_FALSE(parametersMatchDescriptor("oss.equalizer", {}, {}));
}

TEST(OpenSourceParameters, OlderNoiseSuppressionHasNoResidualAttenuation)
{
    EXPECT_TRUE(parametersMatchDescriptor("oss.denoise", denoiseDescriptor(), {{"strength", 0.5}}));
    EXPECT_TRUE(parametersMatchDescriptor("oss.denoise", denoiseDescriptor(),
                                          {{"strength", 0.5}, {"residualAttenuationDb", 12}}));
    // Only the key's absence is forgiven; once present, 13 is still held to the maximum of 12.
    EXPECT_FALSE(parametersMatchDescriptor("oss.denoise", denoiseDescriptor(),
                                           {{"strength", 0.5}, {"residualAttenuationDb", 13}}));
    // The migration is the noise suppression's alone.
    EXPECT_FALSE(parametersMatchDescriptor("oss.limiter", denoiseDescriptor(), {{"strength", 0.5}}));
}

TEST(OpenSourceParameters, KindsWithoutADescriptorAreRefused)
{
    for (const char *kind : {"oss.duck", "OSS.DENOISE", "oss.compressor"}) {
        QString error;
        EXPECT_FALSE(parv::engine::validateOpenSourceParameters(kind, {{"strength", 0.5}}, error)) << kind;
        EXPECT_EQ(error, "效果器参数类型、范围或字段无效");
        parv::session::Effect effect;
        EXPECT_FALSE(parv::engine::decodeModule(kind, {}, effect, error));
        EXPECT_EQ(effect.type, parv::session::EffectType::Voice); // untouched
    }
}
