#pragma once

// "pro.rirezAvede": the pro voice processor as a native module of the session graph. Its state is the
// smart-voice settings record in JSON. prepare, restore and serialize run on the control side before
// the module is installed; process, reset and snapshot run on the audio thread and never allocate,
// lock or throw. One owner serialises all calls.

#include "effects/ProVoiceSettings.h"
#include "effects/NativeModuleInstance.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace parv::pro {
class ProVoiceProcessor;
}

namespace parv::engine {

class RirezAvedeModule final : public modules::Processor {
public:
    // Statuses written into the snapshot.
    static constexpr std::int32_t kReady = 0;
    static constexpr std::int32_t kBlockRefused = 2;
    static constexpr std::int32_t kProcessorFault = 5;

    RirezAvedeModule();
    ~RirezAvedeModule() override;

    bool prepare(const modules::Format &format, std::string &error) override;
    bool process(const modules::Block &block, modules::Events events) override;
    void reset() override;
    modules::Snapshot snapshot() const override { return snapshot_; }
    std::vector<std::uint8_t> serialize() const override;
    bool restore(const std::vector<std::uint8_t> &state, std::string &error) override;

    const pro::Settings &settings() const { return settings_; }

private:
    modules::Format format_{48000, 2, 512};
    pro::Settings settings_{};
    std::unique_ptr<pro::ProVoiceProcessor> processor_;
    modules::Snapshot snapshot_{};
};

} // namespace parv::engine
