#pragma once

// A shared audio block in this process, and the worker's half of its audio exchange played by the test:
// answers are taken from the input queue and released to the output queue when the test says.

#include <parv/plugins/Protocol.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>

namespace parv::plugins::testing {

struct BlockDeleter {
    void operator()(protocol::SharedAudio *block) const { std::free(block); }
};

inline std::unique_ptr<protocol::SharedAudio, BlockDeleter> makeBlock(std::uint32_t quantum, bool running = true)
{
    auto *raw = static_cast<protocol::SharedAudio *>(std::aligned_alloc(64, protocol::SharedSize));
    protocol::initialiseShared(*raw, quantum);
    if (running) {
        raw->state.store(std::uint32_t(protocol::WorkerState::Running));
        raw->holdRequest.store(0);
        raw->holdAcknowledged.store(0);
    }
    return std::unique_ptr<protocol::SharedAudio, BlockDeleter>(raw);
}

// The worker's audio thread, one step at a time: takes every input packet and answers it through `shape`
// (by default an echo of the main pair) once released.
class PlayedWorker {
public:
    explicit PlayedWorker(protocol::SharedAudio &block) : block_(block) {}

    std::function<void(protocol::AudioPacket &)> shape = [](protocol::AudioPacket &) {};

    // Takes the waiting input packets and answers those with a sequence up to `upTo`.
    void step(std::uint64_t upTo = ~std::uint64_t(0))
    {
        auto packet = std::make_unique<protocol::AudioPacket>();
        while (protocol::pop(block_.input, *packet) == protocol::QueueOk) {
            std::memset(packet->sidechain, 0, sizeof packet->sidechain);
            shape(*packet);
            pending_.push_back(*packet);
        }
        while (!pending_.empty() && pending_.front().sequence <= upTo) {
            protocol::push(block_.output, pending_.front());
            pending_.pop_front();
            block_.processedPackets.fetch_add(1);
        }
    }
    std::deque<protocol::AudioPacket> const &pending() const { return pending_; }

private:
    protocol::SharedAudio &block_;
    std::deque<protocol::AudioPacket> pending_;
};

} // namespace parv::plugins::testing
