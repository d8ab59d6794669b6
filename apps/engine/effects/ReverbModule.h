#pragma once

// The "oss.reverb" native module: the reverb behind the native module contract, with its ten
// parameters (ReverbParameters) and its 84-byte "PVR" state. prepare, serialize and restore run off
// the audio thread; process, reset and snapshot on the producer thread, without allocating.

#include "effects/ReverbParameters.h"
#include "effects/dsp/FeedbackDelayReverb.h"
#include "effects/NativeModuleInstance.h"

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace parv::opensource {

class ReverbModule final : public parv::modules::Processor {
public:
    static constexpr std::size_t kStateBytes = 84;
    static constexpr std::size_t kBufferFrames = 1024;

    // The initial parameters are checked and taken by prepare.
    explicit ReverbModule(std::vector<std::pair<std::string, double>> parameters = {});
    ~ReverbModule() override;

    bool prepare(parv::modules::Format const &format, std::string &error) override;
    bool process(parv::modules::Block const &block, parv::modules::Events events) override;
    void reset() override;
    parv::modules::Snapshot snapshot() const override;
    std::vector<std::uint8_t> serialize() const override;
    bool restore(std::vector<std::uint8_t> const &state, std::string &error) override;

    struct Data {
        parv::effects::FeedbackDelayReverb effect;
        parv::modules::Format format{48000, 2, 512};
        parv::modules::Snapshot snapshot{};
        std::array<double, 10> values{};
        std::vector<float> inputLeft, inputRight, outputLeft, outputRight; // kBufferFrames each
        bool configured = false;
        std::vector<std::pair<std::string, double>> parameters;

        // Hands the values to the reverb (gliding, or at once) and sets the tail.
        void apply(bool jump);
        // Frames [from, to) of the block through the reverb.
        void run(parv::modules::Block const &block, std::uint64_t from, std::uint64_t to);
    };

private:
    std::unique_ptr<Data> data_;
};

} // namespace parv::opensource
