// Curves of the LSP-backed effects from their parameters: a private module per call, warmed up on 6144 frames
// of silence so that it computes its curve ports, then read through its meshes. Any thread; nothing shared.

#include "effects/OpenSourceResponse.h"

#include "effects/LspModule.h"

#include <QJsonArray>

#include <cmath>
#include <memory>
#include <utility>

namespace parv::engine {

namespace {

// Together with the block count this sets the warm-up length: 12 * 512 = 6144 frames.
constexpr std::uint64_t kBlockFrames = 512;
constexpr int kWarmUpBlocks = 12;

// One pair per key, in the object's key order: a boolean as 1 or 0, a number as itself, anything else as 0.
opensource::LspModule::Parameters moduleParameters(const QJsonObject &parameters)
{
    opensource::LspModule::Parameters list;
    for (auto it = parameters.constBegin(); it != parameters.constEnd(); ++it) {
        const QJsonValue value = it.value();
        const float number = value.isBool() ? (value.toBool() ? 1.0f : 0.0f) : float(value.toDouble(0.0));
        list.emplace_back(it.key().toStdString(), number);
    }
    return list;
}

// A prepared module of the kind that has run 6144 silent frames; null on any failure.
std::unique_ptr<opensource::LspModule> warmedModule(const QString &kind, const QJsonObject &parameters)
{
    // The empty byte vector means no saved state, so the curve depends on the parameters alone.
    auto module = std::make_unique<opensource::LspModule>(kind.toStdString(), moduleParameters(parameters),
                                                          std::vector<std::uint8_t>{});
    std::string error;
    // The format is fixed at 48 kHz stereo, so the curves are those of that rate, whatever rate
    // the engine runs at.
    if (!module->prepare(modules::Format{48000, 2, kBlockFrames}, error))
        return nullptr;
    const std::vector<float> silence(2 * kBlockFrames, 0.0f);
    std::vector<float> output(2 * kBlockFrames, 0.0f);
    for (int block = 0; block < kWarmUpBlocks; ++block) {
        // Positions follow on without a gap, from 0 to 5632 for the last block, so the module sees
        // one continuous stream. No sidechain is given.
        const modules::Block run{silence.data(), nullptr, output.data(), kBlockFrames, kBlockFrames,
                                 std::uint64_t(block) * kBlockFrames};
        if (!module->process(run, modules::Events{}))
            return nullptr;
    }
    return module;
}

// The floor turns 0 into -240 dB instead of minus infinity, which JSON cannot hold. A gain of 1
// gives 0 dB, 0.5 about -6.02 dB.
float levelDb(float linear)
{
    return 20.0f * std::log10(std::max(linear, 1e-12f));
}

// Reads a mesh of two equally long rows, frequency and linear gain, and thins it out. An
// unexpected shape gives an empty array, which callers take as no curve.
QJsonArray frequencyCurve(const opensource::LspModule &module, const char *port)
{
    const std::vector<std::vector<float>> mesh = module.mesh(port);
    if (mesh.size() != 2 || mesh[0].size() != mesh[1].size())
        return {};
    std::vector<detail::CurvePoint> points;
    for (std::size_t i = 0; i < mesh[0].size(); ++i) {
        const float f = mesh[0][i];
        const float g = mesh[1][i];
        // Bad points and those outside 20 Hz to 20 kHz are left out one by one, and the rest still
        // forms a curve. The logarithm of the frequency becomes u, so simplification measures
        // against straight lines on a logarithmic axis.
        if (std::isfinite(f) && std::isfinite(g) && f >= 20.0f && f <= 20000.0f)
            points.push_back({double(f), levelDb(g), std::log(double(f))});
    }
    QJsonArray curve;
    for (const detail::CurvePoint &point : detail::simplifyCurve(points))
        curve.append(QJsonObject{{QStringLiteral("hz"), point.hz}, {QStringLiteral("db"), double(point.db)}});
    return curve;
}

} // namespace

namespace detail {

// Thins a curve in the manner of Douglas-Peucker, with a stack of index ranges instead of
// recursion. The error is the vertical distance in dB, not the distance at right angles to the
// line. Points not in strictly rising u come back unchanged, since the slope divides by
// differences of u.
std::vector<CurvePoint> simplifyCurve(const std::vector<CurvePoint> &points)
{
    for (std::size_t i = 1; i < points.size(); ++i)
        if (!(points[i].u > points[i - 1].u))
            return points;
    if (points.size() < 3)
        return points;
    std::vector<bool> kept(points.size(), false);
    // Both ends always stay, so the simplified curve covers the same range.
    kept.front() = kept.back() = true;
    std::vector<std::pair<std::size_t, std::size_t>> segments{{0, points.size() - 1}};
    while (!segments.empty()) {
        const auto [a, b] = segments.back();
        segments.pop_back();
        // Neighbours have no point between them, so there is nothing to test.
        if (a + 1 >= b)
            continue;
        const double slope = (double(points[b].db) - points[a].db) / (points[b].u - points[a].u);
        std::size_t farthest = a + 1;
        // Starts below any real distance, so the first inner point is taken even when it lies
        // exactly on the line.
        double distance = -1.0;
        for (std::size_t k = a + 1; k < b; ++k) {
            const double line = points[a].db + (points[k].u - points[a].u) * slope;
            const double d = std::fabs(double(points[k].db) - line);
            if (d > distance) { // the first point wins a tie
                distance = d;
                farthest = k;
            }
        }
        // The range is split where it strays most, if by more than 0.03 dB. For levels 0, 1, 0 at
        // u = 0, 1, 2 the line is 0 in the middle, so that point is kept; at 0.02 instead of 1 it
        // would be dropped.
        if (distance > 0.03) {
            kept[farthest] = true;
            // Each half on its own; the order of the halves does not change what is kept.
            segments.push_back({farthest, b});
            segments.push_back({a, farthest});
        }
    }
    std::vector<CurvePoint> out;
    for (std::size_t i = 0; i < points.size(); ++i)
        if (kept[i])
            out.push_back(points[i]);
    return out;
}

} // namespace detail

QJsonObject prepareOpenSourceEqResponse(const QJsonObject &parameters)
{
    const std::unique_ptr<opensource::LspModule> module = warmedModule(QStringLiteral("oss.equalizer"), parameters);
    if (!module)
        return {};
    const QJsonArray response = frequencyCurve(*module, "ag");
    // Without the overall response the result is empty as a whole.
    if (response.isEmpty())
        return {};
    QJsonArray bands;
    // A band without a usable curve adds an empty array, so the list keeps eight entries and the
    // index still names the band.
    for (const char *port : {"agf_0", "agf_1", "agf_2", "agf_3", "agf_4", "agf_5", "agf_6", "agf_7"})
        bands.append(frequencyCurve(*module, port));
    return {{QStringLiteral("response"), response},
            {QStringLiteral("bandResponses"), bands},
            {QStringLiteral("responseMode"), QStringLiteral("upstream-settings")}};
}

QJsonObject prepareOpenSourceSettingsResponse(const QString &kind, const QJsonObject &parameters)
{
    if (kind == u"oss.equalizer")
        return prepareOpenSourceEqResponse(parameters);
    // Picks the mesh that holds the transfer curve. Other kinds end here, before the cost of
    // building and warming up a module.
    const char *port = kind == u"oss.compressor" ? "ccg" : kind == u"oss.deesser" ? "curve" : nullptr;
    if (!port)
        return {};
    const std::unique_ptr<opensource::LspModule> module = warmedModule(kind, parameters);
    if (!module)
        return {};
    const std::vector<std::vector<float>> mesh = module->mesh(port);
    // Exactly 256 points are expected; any other size counts as a failure.
    if (mesh.size() != 2 || mesh[0].size() != 256 || mesh[1].size() != 256)
        return {};
    QJsonArray curve;
    for (std::size_t i = 0; i < 256; ++i) {
        const float x = mesh[0][i];
        const float y = mesh[1][i];
        // One bad point drops the whole curve: a shortened curve would draw a wrong shape.
        if (!std::isfinite(x) || !std::isfinite(y) || x <= 0.0f || y < 0.0f)
            return {};
        // An output of 0 passes the check above and appears as -240 dB, while an input of 0 has
        // already rejected the curve.
        curve.append(QJsonObject{{QStringLiteral("inputDb"), double(levelDb(x))},
                                 {QStringLiteral("outputDb"), double(levelDb(y))}});
    }
    return {{QStringLiteral("transferCurve"), curve},
            {QStringLiteral("transferCurveMode"), QStringLiteral("upstream-settings")}};
}

} // namespace parv::engine
