#pragma once

#include "effects/NativeModuleInstance.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace parv::opensource {

// A native module that drives one libparv_lsp unit ("oss.autogain", "oss.equalizer",
// "oss.compressor", "oss.deesser", "oss.limiter" or "oss.matcher"). process and reset run on the
// producer thread; everything else runs off it, on a module that is not processing meanwhile.
// Status codes: 1 no unit or a failed reset, 2 a refused block, 3 a refused event, 5 processing or
// a parameter change failed.
class LspModule final : public modules::Processor {
public:
    using Parameters = std::vector<std::pair<std::string, float>>;

    // Takes the type id, the initial parameters and the initial state; creates no unit.
    LspModule(std::string type, Parameters parameters, std::vector<std::uint8_t> state);
    ~LspModule() override;
    LspModule(LspModule const &) = delete;
    LspModule &operator=(LspModule const &) = delete;

    bool prepare(modules::Format const &format, std::string &error) override;
    bool process(modules::Block const &block, modules::Events events) override;
    void reset() override;
    modules::Snapshot snapshot() const override;
    std::vector<std::uint8_t> serialize() const override;
    bool restore(std::vector<std::uint8_t> const &state, std::string &error) override;

    // Replaces the unit by a prepared copy with these values changed; the running unit is kept
    // on any failure. Not for the audio thread.
    bool setParameters(Parameters const &values, std::string &error);
    // Every control input but "bypass", in index order.
    Parameters parameters() const;
    // The buffers of a mesh port, one vector each; empty when there is no such port.
    std::vector<std::vector<float>> mesh(std::string const &portId) const;
    // Matcher only: learns the reference file's spectrum and the voice's profile (interleaved
    // stereo, at least one second). Blocks its caller for up to a few seconds; polls cancel.
    bool learnReference(std::string const &referencePath, float const *voice, std::size_t frames,
        std::atomic<bool> const *cancel, std::string &error);

    struct Data;

private:
    std::unique_ptr<Data> d_;
};

} // namespace parv::opensource
