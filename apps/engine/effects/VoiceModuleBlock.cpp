// A voice module over a block of frames (the owner's audio thread; nothing allocates). The compressor runs
// its detector, its curve and its gain follower each over a run of frames, so the curve's logarithm and
// power, which need no history, run four frames side by side; every frame gets the
// arithmetic process gives it, in the same order, so the two give the same bits.

#include "effects/CompressorTargets.h"
#include "effects/StereoFold.h"
#include "effects/VoiceModuleImpl.h"

#include <algorithm>
#include <cmath>

namespace parv {

namespace {

// Frames per run: the run's per-frame values stay in a few small arrays on the stack.
constexpr std::size_t kRun = 64;

void compressorRun(VoiceModule::Impl &m, float *x, std::size_t frames)
{
    auto &c = std::get<voice::CompressorState>(m.state);
    const VoiceSettings &v = m.settings;
    const float k = m.smoothing;
    const float s = v.enabled && v.compressor ? 1.0f : 0.0f;
    float level[kRun] = {}, makeup[kRun], position[kRun], mix[kRun]; // level: read whole by the curve's groups
    double target[kRun];

    for (std::size_t f = 0; f < frames; ++f) {
        float *frame = x + 2 * f;
        frame[0] = voice::sanitise(frame[0], 64.0f);
        frame[1] = voice::sanitise(frame[1], 64.0f);
        foldStereo(m.meter.input.peak.data(), m.sums.data(), frame);
        c.stageMix += (s - c.stageMix) * k;
        c.mix += (v.compressorMix - c.mix) * k;
        c.makeup += (m.makeupTarget - c.makeup) * k;
        position[f] = c.stageMix;
        mix[f] = c.mix;
        makeup[f] = c.makeup;
        level[f] = voice::compressorLevel(c, v, frame, 2);
    }
    voice::compressorTargets(v, level, target, frames);
    for (std::size_t f = 0; f < frames; ++f) {
        float *frame = x + 2 * f;
        const float g = voice::compressorFollow(c, target[f], makeup[f], position[f] * mix[f]);
        frame[0] = voice::sanitise(frame[0] * g, 64.0f);
        frame[1] = voice::sanitise(frame[1] * g, 64.0f);
        foldStereo(m.meter.output.peak.data(), m.sums.data() + 2, frame);
        m.lowestGain = std::min(m.lowestGain, voice::blendedGain(float(c.gain), position[f] * mix[f]));
    }
    m.frameCount += frames;
}

} // namespace

void VoiceModule::processBlock(float *x, std::size_t frames)
{
    Impl &m = *impl_;
    if (m.kind != Kind::Compressor) {
        for (std::size_t f = 0; f < frames; ++f)
            process(x[2 * f], x[2 * f + 1]);
        return;
    }
    for (std::size_t done = 0; done < frames; done += kRun)
        compressorRun(m, x + 2 * done, std::min(kRun, frames - done));
}

} // namespace parv
