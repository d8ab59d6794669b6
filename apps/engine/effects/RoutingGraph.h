#pragma once

// The fixed mixer's routing matrix: five stereo sources into up to eight groups (each with up to four inserts
// and a fader) and four sinks. configure, reset and resetSink run between blocks; process runs on the mixer's
// rendering thread, one frame of one sink, and allocates nothing.

#include <array>
#include <cstddef>
#include <cstdint>

namespace parv::routing {

enum class Error : std::uint32_t {
    Ok = 0,
    Capacity = 1,
    InvalidParameter = 2,
    InvalidEndpoint = 3,
    Duplicate = 4,
    Cycle = 5,
    UnsupportedSampleRate = 6,
};

const char *errorMessage(Error error);

struct Insert
{
    std::uint32_t kind = 0; // 0 gain, 1 high-pass, 2 low-pass, 3 compressor, 4 limiter
    bool enabled = true;
    float gain = 1.0f;
    float frequency = 1000.0f;
    float thresholdDb = -18.0f;
    float ratio = 3.0f;
    float attackMs = 10.0f;
    float releaseMs = 150.0f;
};

struct Group
{
    float gain = 1.0f;
    bool muted = false;
    std::uint64_t insertCount = 0;
    std::array<Insert, 4> inserts{};
};

struct Edge
{
    std::uint8_t from = 0; // 0..4 sources, 5..12 groups
    std::uint8_t to = 13;  // 5..12 groups, 13..16 sinks
    float gain = 1.0f;
    bool preFader = false;
};

struct Config
{
    bool enabled = false;
    std::uint64_t groupCount = 0;
    std::uint64_t edgeCount = 0;
    std::array<Group, 8> groups{};
    std::array<Edge, 64> edges{};
};

using Frame = std::array<float, 2>;

// The enabled configuration that reproduces the fixed source sums of the four sinks.
Config directConfig();
bool validate(const Config &config, int sampleRate, Error *error = nullptr);

class RoutingGraph
{
public:
    struct Ramp
    {
        float current = 1.0f, target = 1.0f, step = 0.0f;
        std::uint32_t remaining = 0;
        void set(float value, std::uint32_t frames, bool immediate);
        float tick();
    };
    struct Coefficients
    {
        float filter = 0.0f, threshold = 1.0f, attack = 0.0f, release = 0.0f;
    };
    struct State
    {
        float filterLeft = 0.0f, filterRight = 0.0f, envelope = 0.0f, gain = 1.0f;
    };

    explicit RoutingGraph(int sampleRate);

    bool configure(const Config &config, Error *error = nullptr);
    const Config &installed() const { return config_; }
    void reset();
    void resetSink(std::size_t sink);
    Frame process(std::size_t sink, const std::array<Frame, 5> &sources, bool microphoneMuted, bool silent);
    static Frame insert(Frame x, const Insert &insert, const Coefficients &coefficients, State &state);

private:
    static Frame applyInsert(Frame x, const Insert &insert, const Coefficients &c, State &state, float gain);

    int sampleRate_;
    Config config_;
    std::array<std::uint8_t, 8> order_{};
    std::array<std::array<bool, 8>, 4> active_{};
    std::array<std::array<std::uint8_t, 64>, 12> incoming_{};
    std::array<std::uint64_t, 12> incomingCount_{};
    std::array<std::array<Coefficients, 4>, 8> coefficients_{};
    std::array<std::array<std::array<State, 4>, 8>, 4> states_{};
    std::array<std::array<Ramp, 8>, 4> faderRamps_{};
    std::array<std::array<Ramp, 64>, 4> edgeRamps_{};
    std::array<std::array<std::array<Ramp, 4>, 8>, 4> insertRamps_{};
    bool lastMicrophoneMuted_ = false;
    bool lastSilent_ = false;
};

} // namespace parv::routing
