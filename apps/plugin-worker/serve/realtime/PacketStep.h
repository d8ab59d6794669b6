#pragma once

// One pass of the worker's audio thread over the input queue, outside the hold: take a packet, run the
// plug-in, answer it. Real-time: no lock, no allocation, no system call.

#include "host/WorkerPlugin.h"

#include <parv/plugins/Protocol.h>

namespace parv::plugin {

enum class PacketStep {
    Empty,   // nothing to take: the caller idles 1 ms
    Served,  // one packet answered
    Stopped, // the block is Faulted or RestartRequested and held
};

// `expected` is the next input sequence; it advances with every packet served.
PacketStep servePacket(protocol::SharedAudio &shared, WorkerPlugin &plugin, protocol::AudioPacket &in,
    protocol::AudioPacket &out, std::uint64_t &expected) noexcept;

} // namespace parv::plugin
