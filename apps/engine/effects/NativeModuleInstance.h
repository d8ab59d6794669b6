#pragma once

#include "effects/ParameterEvent.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace parv::modules {

struct Format {
    std::int32_t sampleRate = 48000; // 44100, 48000 or 96000
    std::int32_t channels = 2;       // 1 or 2, interleaved
    std::uint64_t maxFrames = 0;     // 1..1024
};

// Buffers are borrowed for one process call.
struct Block {
    float const *input = nullptr;
    float const *sidechain = nullptr;
    float *output = nullptr;
    std::uint64_t frames = 0;
    std::uint64_t capacity = 0;
    std::uint64_t position = 0;
};

// Status record a module updates at the end of every process call.
struct Snapshot {
    std::uint64_t endPosition = 0;
    std::uint64_t lastSerial = 0;
    std::uint64_t timingRevision = 0;
    std::uint32_t latencyFrames = 0;
    std::uint32_t tailFrames = 0;
    bool tailInfinite = false;
    float inputPeak = 0.0f;
    float outputPeak = 0.0f;
    float reductionDb = 0.0f;
    std::int32_t status = 0; // 0 healthy; otherwise a failure code
};

// A native effect module. prepare, restore and serialize run off the audio thread;
// process, reset and snapshot on the producer thread, without allocating or locking.
class Processor {
public:
    virtual ~Processor() = default;
    virtual bool prepare(Format const &format, std::string &error) = 0;
    virtual bool process(Block const &block, Events events) = 0;
    virtual void reset() = 0;
    virtual Snapshot snapshot() const = 0;
    virtual std::vector<std::uint8_t> serialize() const = 0;
    virtual bool restore(std::vector<std::uint8_t> const &state, std::string &error) = 0;
};

// True when the view holds at most 64 events (a null pointer only with none), each at a frame inside the
// block and none before the one ahead of it: what a module needs to split the block safely. Real-time safe.
bool eventsFitBlock(Block const &block, Events events);

// Runs the module on a block only after checking format, block and events; true when it ran and
// its output is finite. On any refusal or failure the output is zeroed. Real-time safe.
bool processChecked(Processor &processor, Format const &format, Block const &block, Events events);

} // namespace parv::modules

namespace parv::session {

// A prepared native module with its frozen format and timing, shared by the graph and the runtime.
struct NativeModuleInstance {
    // Only prepare makes an instance, so every instance holds a prepared processor with frozen timing.
    class Made {
        friend struct NativeModuleInstance;
        Made() = default;
    };
    explicit NativeModuleInstance(Made) {}

    // Prepares the processor for the format, restores the state when there is one and freezes the
    // timing. Null with the reason in error on failure; the processor is then destroyed.
    static std::shared_ptr<NativeModuleInstance> prepare(std::unique_ptr<modules::Processor> processor,
        modules::Format format, std::string &error, std::vector<std::uint8_t> const &state);

    std::unique_ptr<modules::Processor> processor;
    modules::Format format;
    modules::Snapshot prepared; // taken right after preparation: fixes latency and tail
};

} // namespace parv::session
