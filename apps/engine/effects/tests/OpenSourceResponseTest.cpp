// The curves of the LSP-backed effects drawn from their parameters, measured: the equalizer's response and
// band curves against the impulse response of Debian's LSP parametric equalizer, the compressor's transfer
// curve against steady-tone gains of Debian's LSP compressor, the de-esser's curve against our own module's
// steady-tone gains (Debian's LSP has no de-esser), and the curve simplification on synthetic meshes.

#include "effects/LspModule.h"
#include "effects/OpenSourceResponse.h"

#include <QJsonArray>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#ifdef PARV_HAVE_LV2_HOST
#include <parv/testing/Lv2Host.h>
#endif

using namespace parv::engine;

namespace {

// Both the synthesised tones and the reference hosts take their rate from here, but the de-esser
// test prepares its module with a literal 48000, so the two must be changed together.
constexpr double kRate = 48000.0;

// Decibels to an amplitude factor, so -20 dB gives 0.1. The level parameters of the effects (al,
// thresh, g_0) are passed as such factors, not in dB.
float lin(float db)
{
    return std::pow(10.0f, db / 20.0f);
}

// Fills the third member with the natural logarithm of the frequency, the axis on which the
// simplification judges straightness, so every frequency must be above zero.
std::vector<detail::CurvePoint> line(std::initializer_list<std::pair<double, float>> points)
{
    std::vector<detail::CurvePoint> out;
    for (const auto &[hz, db] : points)
        out.push_back({hz, db, std::log(hz)});
    return out;
}

// Reduces a simplified curve to its frequencies for comparison with the expected list. They
// compare exactly, because kept points carry their original values.
std::vector<double> keptHz(const std::vector<detail::CurvePoint> &points)
{
    std::vector<double> hz;
    for (const detail::CurvePoint &point : points)
        hz.push_back(point.hz);
    return hz;
}

// Level in dB of the output over the input of the second half of a steady run.
double steadyGainDb(const std::vector<float> &in, const std::vector<float> &out)
{
    // Skipping the first half leaves the attack and any start-up out of the measurement: 250 ms of
    // a 24000-frame run at 48 kHz. The output must be at least as long as the input, and the input
    // must not be silent, or the ratio divides by zero.
    double a = 0.0, b = 0.0;
    for (std::size_t i = in.size() / 2; i < in.size(); ++i) {
        a += double(in[i]) * in[i];
        b += double(out[i]) * out[i];
    }
    return 10.0 * std::log10(b / a);
}

// The level is that of the peak. The RMS of the same tone lies 3.01 dB lower, which the callers
// subtract before reading a curve.
std::vector<float> tone(double hz, float peakDb, std::size_t frames)
{
    std::vector<float> x(frames);
    for (std::size_t i = 0; i < frames; ++i)
        x[i] = lin(peakDb) * float(std::sin(2.0 * M_PI * hz * double(i) / kRate));
    return x;
}

// The transfer curve's output level at an input level, linear between its points in dB.
double curveAt(const QJsonArray &curve, double inputDb)
{
    // Needs at least two points with rising input levels. Between (-30, -30) and (-20, -26), an
    // input of -25 gives -28. An input below the first point extends the first segment, while one
    // above the last point falls through to the last output level.
    for (qsizetype i = 1; i < curve.size(); ++i) {
        const double x0 = curve[i - 1].toObject().value("inputDb").toDouble();
        const double x1 = curve[i].toObject().value("inputDb").toDouble();
        if (inputDb <= x1) {
            const double y0 = curve[i - 1].toObject().value("outputDb").toDouble();
            const double y1 = curve[i].toObject().value("outputDb").toDouble();
            return y0 + (y1 - y0) * (inputDb - x0) / (x1 - x0);
        }
    }
    return curve.last().toObject().value("outputDb").toDouble();
}

} // namespace

TEST(CurveSimplification, KeepsWhatLeavesTheLineByMoreThanThreeHundredthsOfADecibel)
{
    struct Case {
        const char *what;
        std::vector<detail::CurvePoint> points;
        std::vector<double> kept;
    };
    // Deviation is measured in dB from the straight line over log frequency. A rise of 1 dB per
    // decade therefore counts as straight, though it would bend on a linear axis. In the bump, the
    // line from 10 Hz to the 6 dB peak at 1000 Hz passes 3 dB at 100 Hz, where the curve is still
    // at 0, so the foot of the bump has to stay too. The 0.03 and 0.031 rows pin the limit from
    // both sides.
    const Case cases[] = {
        {"flat", line({{20, 1}, {100, 1}, {1000, 1}, {20000, 1}}), {20, 20000}},
        {"straight in log frequency", line({{10, 0}, {100, 1}, {1000, 2}, {10000, 3}}), {10, 10000}},
        {"a bump", line({{10, 0}, {100, 0}, {1000, 6}, {10000, 0}, {100000, 0}}), {10, 100, 1000, 10000, 100000}},
        {"just within", line({{10, 0}, {100, 0.03f}, {1000, 0}}), {10, 1000}},
        {"just outside", line({{10, 0}, {100, 0.031f}, {1000, 0}}), {10, 100, 1000}},
        {"a tie takes the first", line({{10, 0}, {100, 1}, {1000, 1}, {10000, 0}}), {10, 100, 1000, 10000}},
        {"frequencies that do not rise keep every point", line({{10, 0}, {100, 0}, {100, 0}, {1000, 0}}),
         {10, 100, 100, 1000}},
        {"two points", line({{10, 0}, {1000, 5}}), {10, 1000}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(keptHz(detail::simplifyCurve(c.points)), c.kept) << c.what;
}

TEST(OpenSourceResponse, KindsAndShapes)
{
    // Kinds without a drawn curve give an empty object, and so does the equalizer's name without
    // its oss. prefix.
    EXPECT_EQ(prepareOpenSourceSettingsResponse("oss.limiter", {}), QJsonObject{});
    EXPECT_EQ(prepareOpenSourceSettingsResponse("oss.autogain", {}), QJsonObject{});
    EXPECT_EQ(prepareOpenSourceSettingsResponse("equalizer", {}), QJsonObject{});

    // A flat equalizer: the lowest and highest mesh frequencies in 20 Hz..20 kHz, at one level.
    const QJsonObject flat = prepareOpenSourceSettingsResponse("oss.equalizer", {{"mode", 0}});
    EXPECT_EQ(flat.value("responseMode"), QJsonValue("upstream-settings"));
    const QJsonArray response = flat.value("response").toArray();
    // The indexing below relies on both points being there, so a wrong size ends the test here. A
    // flat response simplifies to just its two end points.
    ASSERT_EQ(response.size(), 2);
    EXPECT_GE(response[0].toObject().value("hz").toDouble(), 20.0);
    EXPECT_LE(response[1].toObject().value("hz").toDouble(), 20000.0);
    EXPECT_EQ(response[0].toObject().value("db"), response[1].toObject().value("db"));
    // The band curves are present even when no band has been given a setting.
    EXPECT_EQ(flat.value("bandResponses").toArray().size(), 8);

    for (const char *kind : {"oss.compressor", "oss.deesser"}) {
        const QJsonObject curve = prepareOpenSourceSettingsResponse(kind, {});
        EXPECT_EQ(curve.value("transferCurve").toArray().size(), 256) << kind;
        EXPECT_EQ(curve.value("transferCurveMode"), QJsonValue("upstream-settings")) << kind;
    }
    // Changing one parameter has to change the result. This catches a curve that is drawn from
    // defaults because a parameter's name is not picked up.
    EXPECT_NE(prepareOpenSourceSettingsResponse("oss.compressor", {{"al", lin(-30)}}),
              prepareOpenSourceSettingsResponse("oss.compressor", {{"al", lin(-12)}}));
    EXPECT_NE(prepareOpenSourceSettingsResponse("oss.deesser", {{"thresh", lin(-30)}, {"ratio", 2}}),
              prepareOpenSourceSettingsResponse("oss.deesser", {{"thresh", lin(-30)}, {"ratio", 8}}));
    // A boolean is 1 or 0, a text 0.
    EXPECT_EQ(prepareOpenSourceSettingsResponse("oss.equalizer", {{"mode", false}}),
              prepareOpenSourceSettingsResponse("oss.equalizer", {{"mode", 0}}));
    EXPECT_EQ(prepareOpenSourceSettingsResponse("oss.equalizer", {{"mode", "two"}}),
              prepareOpenSourceSettingsResponse("oss.equalizer", {{"mode", 0}}));
}

// The de-esser's curve against its own module: a steady tone above the detector's high-pass at levels below,
// in and above the knee.
TEST(OpenSourceResponse, DeesserCurveMatchesItsSteadyToneGains)
{
    // The same set feeds both the drawn curve and the running module, so any difference comes from
    // the drawing. The knee of 0.50118 is -6 dB written as a factor.
    const QJsonObject parameters{{"mode", 0},       {"hpf_s", 0},   {"lpf_s", 0},   {"scm", 1},  {"scr", 10},
                                 {"thresh", lin(-30)}, {"ratio", 4}, {"knee", 0.50118}, {"att", 1}, {"rel", 50},
                                 {"mk", 1}};
    const QJsonArray curve = prepareOpenSourceSettingsResponse("oss.deesser", parameters).value("transferCurve").toArray();
    ASSERT_EQ(curve.size(), 256);
    // Less 3.01 dB for the RMS, the levels -33, -27 and -20 reach the detector at about -36.01,
    // -30.01 and -23.01. All three are within 7 dB of the threshold at -30 and get the wider
    // tolerance; the other four get the narrow one.
    for (float level : {-48.0f, -40.0f, -33.0f, -27.0f, -20.0f, -12.0f, -6.0f}) {
        parv::opensource::LspModule::Parameters list;
        for (auto it = parameters.begin(); it != parameters.end(); ++it)
            list.emplace_back(it.key().toStdString(), float(it.value().toDouble()));
        // A new module for each level, so no gain reduction left over from the previous tone
        // enters the measurement.
        parv::opensource::LspModule module("oss.deesser", list, {});
        std::string error;
        ASSERT_TRUE(module.prepare({48000, 2, 512}, error)) << error;
        // 94 blocks make 48128 frames, about one second, and every call below gets a full 512
        // frames.
        const std::vector<float> mono = tone(7000.0, level, 512 * 94); // whole blocks
        std::vector<float> in(2 * mono.size()), out(2 * mono.size());
        for (std::size_t i = 0; i < mono.size(); ++i)
            in[2 * i] = in[2 * i + 1] = mono[i];
        // The buffers are interleaved stereo, so the pointers advance by two samples per frame,
        // while the position handed over counts frames.
        for (std::size_t at = 0; at < mono.size(); at += 512)
            ASSERT_TRUE(module.process({in.data() + 2 * at, nullptr, out.data() + 2 * at, 512, 512, at}, {}));
        // Both channels carry the same tone, so the left one alone is measured.
        std::vector<float> left(mono.size()), outLeft(mono.size());
        for (std::size_t i = 0; i < mono.size(); ++i) {
            left[i] = in[2 * i];
            outLeft[i] = out[2 * i];
        }
        const double measured = steadyGainDb(left, outLeft);
        const double detector = level - 3.0103; // the RMS of a sine
        // The curve gives an output level. Taking the input level away turns it into a gain, which
        // is what the tone measurement yields.
        const double drawn = curveAt(curve, detector) - detector;
        const bool inKnee = std::fabs(detector + 30.0) < 7.0;
        EXPECT_NEAR(drawn, measured, inKnee ? 1.5 : 0.5) << "level " << level;
    }
}

#ifdef PARV_HAVE_LV2_HOST

namespace {

// Runs planar stereo through a reference plug-in in blocks of 512, its side-chain inputs silent.
std::vector<float> runReference(parv::testing::Lv2Host &host, const std::vector<float> &in)
{
    // The one input signal feeds both channels and only the left output is returned; the right one
    // needs its own buffer so that it does not overwrite the left. The plug-in's state carries
    // over from call to call, which lets a caller run silence first to settle it.
    std::vector<float> out(in.size()), right(in.size()), silence(512, 0.0f), discard(512);
    for (std::size_t at = 0; at < in.size(); at += 512) {
        // The last block may be shorter: 48000 frames end with one of 384.
        const auto n = std::uint32_t(std::min<std::size_t>(512, in.size() - at));
        std::vector<const float *> inputs{in.data() + at, in.data() + at};
        while (inputs.size() < host.audioInputs())
            inputs.push_back(silence.data());
        // All surplus outputs share one scratch block, since nothing reads them.
        std::vector<float *> outputs{out.data() + at, right.data() + at};
        while (outputs.size() < host.audioOutputs())
            outputs.push_back(discard.data());
        host.run(inputs, outputs, n);
    }
    return out;
}

// A Fourier sum at a single frequency, so the drawn points can be checked exactly where they lie
// instead of at the nearest bin of a transform. Each call walks the whole impulse response.
double magnitudeDb(const std::vector<float> &ir, double hz)
{
    double re = 0.0, im = 0.0;
    for (std::size_t i = 0; i < ir.size(); ++i) {
        const double phase = -2.0 * M_PI * hz * double(i) / kRate;
        re += ir[i] * std::cos(phase);
        im += ir[i] * std::sin(phase);
    }
    // The floor keeps the logarithm finite, at -240 dB, when the sum is zero.
    return 10.0 * std::log10(std::max(re * re + im * im, 1e-24));
}

} // namespace

// Every kept point of the drawn response and of the band's own curve, against the measured magnitude of
// Debian's para_equalizer_x16_stereo at the same settings.
TEST(OpenSourceResponse, EqualizerCurvesMatchTheReference)
{
    struct Case {
        float type, model, slope, hz, gainDb, q;
    };
    const Case cases[] = {
        {1, 0, 0, 1000, 12, 0}, {1, 1, 0, 8000, -9, 0.5f}, {1, 6, 0, 3000, 12, 2}, {2, 0, 0, 1000, 0, 0},
        {2, 1, 1, 500, 0, 0},   {3, 0, 0, 4000, 9, 0},     {3, 1, 0, 2000, -6, 1}, {4, 0, 2, 5000, 0, 0},
        {5, 0, 0, 200, 9, 0},   {6, 0, 0, 4000, 0, 3},     {7, 0, 0, 600, -9, 1},
    };
    // The recording has to outlast the filter's ringing, as a cut-off tail would falsify the
    // magnitude. This length gives 0.68 s.
    std::vector<float> impulse(32768, 0.0f);
    impulse[0] = 1.0f;
    const std::vector<float> silence(48000, 0.0f);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " model " << c.model << " slope " << c.slope << " "
                                        << c.hz << " Hz " << c.gainDb << " dB q " << c.q);
        // A new host for each case, so neither settings nor filter history pass from one case to
        // the next. If the plug-in is missing, the skip leaves the whole test.
        parv::testing::Lv2Host reference("http://lsp-plug.in/plugins/lv2/para_equalizer_x16_stereo", kRate, 512);
        if (!reference.valid())
            GTEST_SKIP() << "Debian's LSP parametric equalizer is not installed";
        const std::pair<const char *, float> settings[] = {{"mode", 0},      {"ft_0", c.type}, {"fm_0", c.model},
                                                           {"s_0", c.slope}, {"f_0", c.hz},    {"g_0", lin(c.gainDb)},
                                                           {"q_0", c.q}};
        QJsonObject parameters;
        for (const auto &[id, v] : settings) {
            // An identifier the plug-in does not accept fails here, rather than leaving it at a
            // default that the drawn curve does not share.
            ASSERT_TRUE(reference.setControl(id, v)) << id;
            parameters.insert(id, double(v));
        }
        runReference(reference, silence); // its settings glide home
        const std::vector<float> ir = runReference(reference, impulse);
        const QJsonObject drawn = prepareOpenSourceEqResponse(parameters);
        // Only the first band is set, so the overall response and that band's own curve must both
        // match the same measurement.
        const QJsonArray curves[] = {drawn.value("response").toArray(), drawn.value("bandResponses").toArray().at(0).toArray()};
        for (const QJsonArray &curve : curves) {
            // Without this an empty curve would pass, because the worst error would stay at 0.
            ASSERT_GE(curve.size(), 2);
            double worst = 0.0;
            for (const QJsonValue &point : curve) {
                const double hz = point.toObject().value("hz").toDouble();
                const double ref = magnitudeDb(ir, hz);
                if (ref < -40.0)
                    continue; // deep stop bands: the reference's single precision shows there
                worst = std::max(worst, std::fabs(point.toObject().value("db").toDouble() - ref));
            }
            EXPECT_LT(worst, 0.1);
        }
    }
}

// The compressor's transfer curve against the steady gain of a 1 kHz tone through Debian's LSP compressor.
TEST(OpenSourceResponse, CompressorCurveMatchesTheReference)
{
    parv::testing::Lv2Host reference("http://lsp-plug.in/plugins/lv2/compressor_stereo", kRate, 512);
    if (!reference.valid())
        GTEST_SKIP() << "Debian's LSP compressor is not installed";
    const float threshold = -24.0f;
    const std::pair<const char *, float> settings[] = {{"al", lin(threshold)}, {"cr", 4},   {"kn", 0.50118f},
                                                       {"at", 20},             {"rt", 100}, {"scm", 1},
                                                       {"scr", 10},            {"cm", 0},   {"sct", 0},
                                                       {"scs", 0},             {"mk", 1}};
    QJsonObject parameters;
    for (const auto &[id, v] : settings) {
        ASSERT_TRUE(reference.setControl(id, v)) << id;
        parameters.insert(id, double(v));
    }
    const QJsonArray curve = prepareOpenSourceSettingsResponse("oss.compressor", parameters).value("transferCurve").toArray();
    ASSERT_EQ(curve.size(), 256);
    // One host serves all levels, so each tone starts from the state the previous one left, and
    // the skipped first half must also cover that change. Here only -24 and -18 fall within 7 dB
    // of the threshold, at about -27.01 and -21.01 for the detector; -12 arrives at -15.01, 8.99
    // dB above it, and gets the narrow tolerance.
    for (float level : {-40.0f, -30.0f, -24.0f, -18.0f, -12.0f, -6.0f, 0.0f}) {
        const std::vector<float> in = tone(1000.0, level, 24000);
        const double measured = steadyGainDb(in, runReference(reference, in));
        const double detector = level - 3.0103; // the RMS of a sine
        const double drawn = curveAt(curve, detector) - detector;
        const bool inKnee = std::fabs(detector - threshold) < 7.0;
        EXPECT_NEAR(drawn, measured, inKnee ? 1.5 : 0.5) << "level " << level;
    }
}

#endif
