#pragma once

// A small session for the mix tests: a trigger channel and a music channel, each with its own source and a
// send into one mix, and a sink on that mix. Blocks are pushed through SessionGraph::process and the mix
// output, monitor input and meters collected.

#include "graph/SessionGraph.h"
#include "session/SessionConfig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace parv::session::mixtest {

constexpr std::uint64_t kVoiceSource = 11, kMusicSource = 12;
constexpr std::uint64_t kVoiceChannel = 21, kMusicChannel = 22;
constexpr std::uint64_t kVoiceSend = 31, kMusicSend = 32;
constexpr std::uint64_t kMix = 41, kSink = 51;

inline Config mixConfig(const Mix &mixSettings = Mix{})
{
    Config c;
    c.sources = {{kVoiceSource, false}, {kMusicSource, false}};
    Channel voice;
    voice.nodeId = kVoiceChannel;
    voice.sourceIds = {kVoiceSource};
    Channel music;
    music.nodeId = kMusicChannel;
    music.sourceIds = {kMusicSource};
    c.channels = {voice, music};
    Send voiceSend;
    voiceSend.nodeId = kVoiceSend;
    voiceSend.channelId = kVoiceChannel;
    voiceSend.mixId = kMix;
    Send musicSend;
    musicSend.nodeId = kMusicSend;
    musicSend.channelId = kMusicChannel;
    musicSend.mixId = kMix;
    musicSend.duckTarget = true;
    c.sends = {voiceSend, musicSend};
    Mix mix = mixSettings;
    mix.nodeId = kMix;
    c.mixes = {mix};
    c.sinkBindings = {{kSink, kMix, 7, 0}};
    return c;
}

inline std::unique_ptr<SessionGraph> build(const Config &config, int rate = 48000, std::size_t maxFrames = 240)
{
    Error error = Error::Ok;
    auto graph = SessionGraph::prepare(config, rate, maxFrames, &error);
    EXPECT_TRUE(graph) << "preparation failed with code " << int(error);
    return graph;
}

// What a run left: the mix output and the monitor input of every block, concatenated.
struct MixRun {
    std::vector<float> output;
    std::vector<float> monitor;
    bool accepted = true;
};

// Pushes voice and music (interleaved stereo, equal length or empty) in blocks of `block` frames.
inline MixRun run(SessionGraph &graph, const std::vector<float> &voice, const std::vector<float> &music,
               std::size_t block = 240, SafetyState safety = {})
{
    MixRun r;
    const std::size_t frames = std::max(voice.size(), music.size()) / 2;
    for (std::size_t at = 0; at < frames; at += block) {
        const std::size_t n = std::min(block, frames - at);
        SourceBlock blocks[2] = {{kVoiceSource, voice.empty() ? nullptr : voice.data() + 2 * at, false},
                                 {kMusicSource, music.empty() ? nullptr : music.data() + 2 * at, false}};
        r.accepted = graph.process(blocks, 2, n, safety, nullptr) && r.accepted;
        const float *out = graph.mixOutput(kMix);
        const float *monitor = graph.monitorInput(kMix);
        r.output.insert(r.output.end(), out, out + 2 * n);
        if (monitor)
            r.monitor.insert(r.monitor.end(), monitor, monitor + 2 * n);
        else
            r.monitor.insert(r.monitor.end(), 2 * n, std::nanf(""));
    }
    return r;
}

// Interleaved stereo with both sides equal.
template <class F> std::vector<float> signal(std::size_t frames, F &&sample)
{
    std::vector<float> x(2 * frames);
    for (std::size_t f = 0; f < frames; ++f)
        x[2 * f] = x[2 * f + 1] = float(sample(f));
    return x;
}

inline std::vector<float> impulse(std::size_t frames, std::size_t at, float level = 0.5f)
{
    return signal(frames, [&](std::size_t f) { return f == at ? level : 0.0f; });
}

// Frame of the largest absolute left sample.
inline std::size_t peakFrame(const std::vector<float> &x)
{
    std::size_t best = 0;
    for (std::size_t f = 0; 2 * f < x.size(); ++f)
        if (std::fabs(x[2 * f]) > std::fabs(x[2 * best]))
            best = f;
    return best;
}

inline float peak(const std::vector<float> &x, std::size_t fromFrame = 0)
{
    float p = 0.0f;
    for (std::size_t i = 2 * fromFrame; i < x.size(); ++i)
        p = std::max(p, std::fabs(x[i]));
    return p;
}

} // namespace parv::session::mixtest
