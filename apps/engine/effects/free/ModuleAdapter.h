#pragma once

// One of the four free effects as a native module of the session graph. Every parameter of every kind
// lives in one flat array of 176 doubles indexed by event id; the array is the whole persisted state.
// prepare, serialize and restore run off the audio thread; process, reset and snapshot run on the audio
// thread and never allocate, lock or throw. One owner serialises all calls.

#include "effects/free/DelayProcessor.h"
#include "effects/free/Equalizer8.h"
#include "effects/free/InputProcessor.h"
#include "effects/free/StereoTools.h"
#include "effects/NativeModuleInstance.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace parv::freefx {

class ModuleAdapter final : public modules::Processor {
public:
    enum class Kind : std::int32_t { Input = 0, StereoPosition = 1, Equalizer8 = 2, VoiceDelay = 3 };
    static constexpr std::size_t kSlots = 176;
    using Values = std::array<double, kSlots>;

    // Statuses written into the snapshot.
    static constexpr std::int32_t kHealthy = 0;
    static constexpr std::int32_t kBlockRefused = 2;
    static constexpr std::int32_t kEventsRefused = 3;
    static constexpr std::int32_t kProcessorFault = 5;

    explicit ModuleAdapter(Kind kind);
    ~ModuleAdapter() override;

    // All zeros except the kind's parameter defaults; all zeros for an unknown kind.
    static Values defaults(Kind kind);
    // "" for an unknown kind.
    static const char *typeId(Kind kind);
    // Every value finite and every parameter of the kind within its rule at the format's rate.
    static bool validValues(Kind kind, const modules::Format &format, const Values &values);

    bool eventId(std::uint32_t id) const;
    bool valid(const Values &values) const;
    // Hands the array, converted to the kind's settings record, to the processor; the array is not kept.
    bool configure(const Values &values);

    bool prepare(const modules::Format &format, std::string &error) override;
    bool process(const modules::Block &block, modules::Events events) override;
    void reset() override;
    modules::Snapshot snapshot() const override { return snapshot_; }
    std::vector<std::uint8_t> serialize() const override;
    bool restore(const std::vector<std::uint8_t> &state, std::string &error) override;

    Kind kind() const { return kind_; }
    const Values &values() const { return values_; }

private:
    bool checkEvents(const modules::Block &block, modules::Events events) const;
    bool runFrame(float &left, float &right);
    std::uint32_t currentTail() const;
    void destroyProcessors();

    Kind kind_;
    Values values_{};
    modules::Format format_{48000, 2, 512};
    modules::Snapshot snapshot_{};
    std::unique_ptr<InputProcessor> input_;
    std::unique_ptr<StereoTools> stereo_;
    std::unique_ptr<Equalizer8> equalizer_;
    std::unique_ptr<DelayProcessor> delay_;
    bool prepared_ = false;
};

} // namespace parv::freefx
