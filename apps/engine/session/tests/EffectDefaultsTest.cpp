/*
 * Pins the default parameters of the effect kinds as exact text, checks that the decoder accepts
 * them, and checks the field lists that go with them. One table feeds the first two tests: each
 * row's kind goes through moduleDefaults, and the result is compared with the stored text or
 * handed to decodeModule. The other two tests cover names that have no defaults and the field
 * lists of five kinds, which must agree with the default objects. The tests share no mutable
 * state, so they can run in any order.
 */
#include "session/EffectDefaults.h"

#include "session/EffectDecoding.h"
#include "session/Effect.h"
#include "session/VoiceChangerParameters.h"
#include "session/tests/SessionTestDocuments.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <gtest/gtest.h>

using parv::engine::moduleDefaults;
using parv::testing::compact;
using parv::engine::moduleFields;

namespace {

struct DefaultCase {
    const char *kind;
    // The comparison is on text, so the way a number is written counts too. The equalizer's
    // 0.7070000171661377 is the float 0.707f widened to double, while denoise's strength of 0.35
    // is written short; changing the type that holds a default changes this text.
    const char *json; // compact text, keys sorted
};

// Every kind's default object, written out in full: the object is also the kind's required key set,
// so any change here changes which stored documents load.
const DefaultCase kDefaults[] = {
    {"expander",
     R"({"gateAttackMs":5,"gateHoldMs":120,"gateHysteresisDb":6,"gateKneeDb":6,"gateRangeDb":60,"gateRatio":4,)"
     R"("gateReleaseMs":150,"gateSidechainHPHz":0,"gateSidechainLPHz":21600,"gateThresholdDb":-55})"},
    {"equalizer",
     R"({"eqAttackMs":[10,10,10,10,10,10],"eqBandEnabled":[true,true,true,true,true,true],)"
     R"("eqDb":[0,0,0,0,0,0],"eqDynamic":[false,false,false,false,false,false],)"
     R"("eqHz":[80,200,500,1500,4000,10000],)"
     R"("eqQ":[0.7070000171661377,0.7070000171661377,0.7070000171661377,0.7070000171661377,)"
     R"(0.7070000171661377,0.7070000171661377],"eqRangeDb":[-6,-6,-6,-6,-6,-6],"eqRatio":[2,2,2,2,2,2],)"
     R"("eqReleaseMs":[150,150,150,150,150,150],"eqSlope":[12,12,12,12,12,12],)"
     R"("eqThresholdDb":[-24,-24,-24,-24,-24,-24],"eqType":[0,0,0,0,0,0],"linearPhase":false})"},
    {"compressor",
     R"({"attackMs":20,"compressorAutoMakeup":false,"compressorDetector":1,"compressorMix":1,)"
     R"("compressorRmsMs":10,"compressorSidechainHPHz":80,"kneeDb":9,"makeupGain":1,"ratio":2,)"
     R"("releaseMs":180,"thresholdDb":-18})"},
    {"deesser",
     R"({"deessAmount":0.5,"deessAttackMs":2,"deessBandwidthOct":1,"deessHz":6500,"deessMode":0,)"
     R"("deessRangeDb":4,"deessRatio":2,"deessRelative":true,"deessReleaseMs":100,"deessThresholdDb":-12})"},
    {"reverb",
     R"({"preDelayMs":0,"reverbDampingHz":6000,"reverbDiffusion":0.8,"reverbEarlyMix":0.2,)"
     R"("reverbHighCutHz":10000,"reverbLowCutHz":120,"reverbMix":0.08,"reverbModDepthMs":0,)"
     R"("reverbModRateHz":0.3,"reverbRoomSize":0.35,"reverbSeconds":0.7,"reverbWidth":1})"},
    {"denoise",
     R"({"gateAttackMs":5,"gateEnabled":false,"gateHoldMs":180,"gateHysteresisDb":6,"gateKneeDb":6,)"
     R"("gateRangeDb":8,"gateRatio":1.5,"gateReleaseMs":300,"gateSidechainHPHz":0,"gateSidechainLPHz":21600,)"
     R"("gateThresholdDb":-60,"mode":1,"preserveHigh":true,"preserveNatural":true,"strength":0.35})"},
    {"vst3",
     R"({"classId":"","latencyFrames":1024,"modulePath":"","name":"VST3","sidechainChannelId":"","state":"",)"
     R"("tailFrames":0,"values":{}})"},
    {"resonance",
     R"({"attackMs":2,"balance":0,"mode":0,"nodes":[)"
     R"({"enabled":true,"frequencyHz":80,"q":2,"sensitivityDb":0},)"
     R"({"enabled":true,"frequencyHz":400,"q":2,"sensitivityDb":0},)"
     R"({"enabled":true,"frequencyHz":1000,"q":2,"sensitivityDb":0},)"
     R"({"enabled":true,"frequencyHz":3500,"q":2,"sensitivityDb":0},)"
     R"({"enabled":true,"frequencyHz":8000,"q":2,"sensitivityDb":0},)"
     R"({"enabled":true,"frequencyHz":16000,"q":2,"sensitivityDb":0}],)"
     R"("outputDb":0,"quality":2,"releaseMs":100,"selectivity":3.8,"sharpness":4.5,"sidechainChannelId":"",)"
     R"("stereo":0,"strength":3,"wet":1})"},
    {"pitch",
     R"({"hysteresisCents":15,"key":0,"minConfidence":0.85,)"
     R"("notes":[true,true,true,true,true,true,true,true,true,true,true,true],"preserveFormants":true,)"
     R"("referenceHz":440,"scale":0,"speedMs":150,"strength":0.35,"toleranceCents":20})"},
    {"transform",
     R"({"color":0,"formantSemitones":0,"grain":0,"outputDb":0,"semitones":0,"strength":1,"wet":1,"width":1})"},
    {"stereo", R"({"invertLeft":false,"invertRight":false,"mode":0,"outputDb":0,"swap":false,"width":1})"},
    {"softclip", R"({"ceilingDb":0,"driveDb":0,"knee":0.5,"outputDb":0,"oversample":4,"wet":1})"},
    {"adaptiveeq",
     R"({"bands":[true,true,true],"freeze":false,"learnSeconds":8,"matchLevel":true,"strength":1,"target":0,)"
     R"("targetDb":[0,-8,-16]})"},
    {"voicechanger",
     R"({"cents":0,"formantCents":0,"formantCompensation":true,"formantSemitones":0,"highpassHz":20,)"
     R"("lowpassHz":20000,"mode":0,"outputDb":0,"ringHz":60,"ringMix":0,"semitones":0,"tiltAutomatic":true,)"
     R"("tiltCentreHz":1000,"tiltDb":0,"tonalityHz":5000,"wet":1})"},
};

} // namespace

// Comparing whole objects as text means that a missing, extra or renamed key fails just as a
// changed value does, and so does an array with one band too many.
TEST(EffectDefaults, EveryKindHasItsExactDefaultObject)
{
    for (auto const &c : kDefaults)
        EXPECT_EQ(compact(moduleDefaults(c.kind)), QByteArray(c.json)) << c.kind;
}

// Guards against defaults and decoder drifting apart: a default outside the decoder's range, or a
// key that it requires and the defaults lack, fails here for the kind concerned.
TEST(EffectDefaults, EveryDefaultObjectDecodes)
{
    for (auto const &c : kDefaults) {
        // QLatin1String compares the characters; a plain == between two const char pointers would
        // compare addresses.
        if (QLatin1String(c.kind) == QLatin1String("vst3"))
            continue; // a template: refused until it names a plug-in
        // Effect and error are fresh for each row, so values left by one kind cannot hide a
        // failure in the next.
        parv::session::Effect effect;
        // A marker text instead of an empty string, because it also reveals a decoder that clears
        // the error on success.
        QString error = "untouched";
        EXPECT_TRUE(parv::engine::decodeModule(c.kind, moduleDefaults(c.kind), effect, error))
            << c.kind << " " << error.toStdString();
        EXPECT_EQ(error, "untouched") << c.kind;
    }
}

TEST(EffectDefaults, KindsWithoutDefaultsGiveAnEmptyObject)
{
    // Lookup is exact and case-sensitive: "equalizer" has defaults and "Equalizer" has none. An
    // unknown name gives an empty object, so callers have to check for that before they use the
    // result as parameters.
    for (const char *kind : {"Equalizer", "voice", "gain", "free.equalizer8", "pro.rirezAvede", "oss.duck", ""})
        EXPECT_TRUE(moduleDefaults(kind).isEmpty()) << kind;
}

TEST(EffectDefaults, StageFieldListsKeepTheirOrder)
{
    // The order is part of the contract here, so the list is compared unsorted. It differs from
    // the alphabetical order of the default object, which starts with preDelayMs.
    EXPECT_EQ(moduleFields("reverb"),
              (QStringList{"reverbMix", "reverbSeconds", "preDelayMs", "reverbRoomSize", "reverbDiffusion",
                           "reverbDampingHz", "reverbLowCutHz", "reverbHighCutHz", "reverbEarlyMix", "reverbWidth",
                           "reverbModDepthMs", "reverbModRateHz"}));
    EXPECT_EQ(moduleFields("expander").size(), 10);
    EXPECT_EQ(moduleFields("equalizer").size(), 13);
    EXPECT_EQ(moduleFields("compressor").size(), 11);
    EXPECT_EQ(moduleFields("deesser").size(), 10);
    // An empty list does not mean an unknown kind: denoise has a default object in the table above
    // but no field list.
    EXPECT_TRUE(moduleFields("denoise").isEmpty());
    EXPECT_TRUE(moduleFields("voice").isEmpty());
    // Every default object of a stage kind holds exactly its field list.
    for (const char *kind : {"expander", "equalizer", "compressor", "deesser", "reverb"}) {
        // QJsonObject::keys() returns the keys sorted, so the field list has to be sorted before
        // the two can be compared. For reverb this moves preDelayMs from third place to first.
        QStringList fields = moduleFields(kind);
        fields.sort();
        EXPECT_EQ(moduleDefaults(kind).keys(), fields) << kind;
    }
}
