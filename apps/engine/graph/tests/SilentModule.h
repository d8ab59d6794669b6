#pragma once

// The least native module: prepares at any valid format and outputs silence. Tests that need a prepared
// instance without caring what it does use it.

#include "effects/NativeModuleInstance.h"

#include <algorithm>

namespace parv::testing {

class SilentModule final : public modules::Processor {
public:
    bool prepare(modules::Format const &format, std::string &) override
    {
        channels_ = format.channels;
        return true;
    }
    bool process(modules::Block const &block, modules::Events) override
    {
        std::fill_n(block.output, block.frames * std::uint64_t(channels_), 0.0f);
        return true;
    }
    void reset() override {}
    modules::Snapshot snapshot() const override { return {}; }
    std::vector<std::uint8_t> serialize() const override { return {}; }
    bool restore(std::vector<std::uint8_t> const &, std::string &) override { return true; }

private:
    std::int32_t channels_ = 2;
};

// A prepared instance of it at 48 kHz stereo with blocks up to maxFrames.
inline std::shared_ptr<session::NativeModuleInstance> preparedSilentModule(std::uint64_t maxFrames = 1024)
{
    std::string error;
    return session::NativeModuleInstance::prepare(std::make_unique<SilentModule>(), {48000, 2, maxFrames}, error, {});
}

} // namespace parv::testing
