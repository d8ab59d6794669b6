#pragma once

// What passes between the engine and one plug-in worker in serve mode: the shared audio block with its two
// packet queues and status words, the control frames on the socket, and the worker's exit codes. Both
// programs compile this header; everything is little-endian x86-64 and shared between processes, so every
// size and offset is pinned below.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace parv::plugins::protocol {

// "PRVIVST1" read as one little-endian 64-bit word.
inline constexpr std::uint64_t Magic = 0x3154535649565250ULL;
inline constexpr std::uint32_t Version = 2;
inline constexpr std::uint32_t SharedSize = 2101568;
inline constexpr std::uint32_t QueueSlots = 128;
inline constexpr std::uint32_t MaxPacketFrames = 512;
inline constexpr std::uint32_t MaxPayload = 50331648;   // 48 MiB, either direction
inline constexpr std::size_t MaxFailureText = 65536;    // bytes of a failure reply's text

enum class WorkerState : std::uint32_t {
    Starting = 0,
    Paused = 1,
    Running = 2,
    RestartRequested = 3,
    Faulted = 4,
    Reserved = 5,
};

enum class Command : std::uint32_t {
    Open = 1,
    Parameter = 2,
    Info = 3,
    SaveState = 4,
    RestoreState = 5,
    OpenEditor = 6,
    CloseEditor = 7,
    Pause = 8,
    Resume = 9,
    Reconfigure = 10,
    PauseAndQuit = 11,
    SnapshotActiveState = 12,
};

// Exit status of the worker, both modes.
enum ExitCode : int {
    ExitDone = 0,
    ExitCommandLine = 2,
    ExitTransport = 3,        // serve: transport rejected; scan: result above 16 MiB
    ExitResultNotWritten = 4, // scan
    ExitEngineGone = 7,
    ExitMalformedFrame = 8,
};

// VST3 restart-flag bits the worker acts on.
inline constexpr std::uint32_t RestartIoChanged = 2;
inline constexpr std::uint32_t RestartLatencyChanged = 8;

struct AudioPacket {
    std::uint64_t sequence;
    std::uint32_t frames;
    std::uint32_t reserved;
    float main[MaxPacketFrames * 2];      // interleaved left, right
    float sidechain[MaxPacketFrames * 2]; // output packets: zeros
};

// Single producer, single consumer; each counter in a cache line of its own.
struct alignas(64) SharedQueue {
    alignas(64) std::atomic<std::uint32_t> readCounter;
    alignas(64) std::atomic<std::uint32_t> writeCounter;
    alignas(64) AudioPacket slot[QueueSlots];
};

struct SharedAudio {
    std::uint64_t magic;
    std::uint32_t version;
    std::uint32_t size;
    std::atomic<std::uint32_t> state;
    std::atomic<std::uint32_t> holdRequest;
    std::atomic<std::uint32_t> holdAcknowledged;
    std::atomic<std::uint32_t> stop;
    std::atomic<std::uint32_t> quantum;
    std::atomic<std::uint32_t> latencyFrames;
    std::atomic<std::uint32_t> tailFrames;
    std::atomic<std::uint32_t> restartFlags;
    std::atomic<std::uint64_t> processedPackets;
    std::atomic<std::uint64_t> parameterRevision;
    SharedQueue input;  // engine to worker
    SharedQueue output; // worker to engine
};

struct FrameHeader {
    std::uint64_t magic;
    std::uint64_t sequence;
    std::uint32_t version;
    std::uint32_t length;
    std::uint32_t command; // request: the command; reply: 0 success, 1 failure
    std::uint32_t reserved;
};

struct ActiveStateHeader {
    std::uint64_t parameterRevision;
    std::uint64_t requestRevision;
    std::uint64_t appliedRevision;
    std::uint32_t latencyFrames;
    std::uint32_t reserved;
    std::uint64_t returnedRevision;
};

static_assert(std::atomic<std::uint32_t>::is_always_lock_free && sizeof(std::atomic<std::uint32_t>) == 4);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free && sizeof(std::atomic<std::uint64_t>) == 8);
static_assert(sizeof(AudioPacket) == 8208);
static_assert(offsetof(AudioPacket, frames) == 8 && offsetof(AudioPacket, reserved) == 12);
static_assert(offsetof(AudioPacket, main) == 16 && offsetof(AudioPacket, sidechain) == 4112);
static_assert(sizeof(SharedQueue) == 1050752);
static_assert(offsetof(SharedQueue, readCounter) == 0 && offsetof(SharedQueue, writeCounter) == 64);
static_assert(offsetof(SharedQueue, slot) == 128);
static_assert(sizeof(SharedAudio) == SharedSize);
static_assert(offsetof(SharedAudio, version) == 8 && offsetof(SharedAudio, size) == 12);
static_assert(offsetof(SharedAudio, state) == 16 && offsetof(SharedAudio, holdRequest) == 20);
static_assert(offsetof(SharedAudio, holdAcknowledged) == 24 && offsetof(SharedAudio, stop) == 28);
static_assert(offsetof(SharedAudio, quantum) == 32 && offsetof(SharedAudio, latencyFrames) == 36);
static_assert(offsetof(SharedAudio, tailFrames) == 40 && offsetof(SharedAudio, restartFlags) == 44);
static_assert(offsetof(SharedAudio, processedPackets) == 48 && offsetof(SharedAudio, parameterRevision) == 56);
static_assert(offsetof(SharedAudio, input) == 64 && offsetof(SharedAudio, output) == 1050816);
static_assert(sizeof(FrameHeader) == 32);
static_assert(offsetof(FrameHeader, sequence) == 8 && offsetof(FrameHeader, version) == 16);
static_assert(offsetof(FrameHeader, length) == 20 && offsetof(FrameHeader, command) == 24);
static_assert(offsetof(FrameHeader, reserved) == 28);
static_assert(sizeof(ActiveStateHeader) == 40);
static_assert(offsetof(ActiveStateHeader, requestRevision) == 8);
static_assert(offsetof(ActiveStateHeader, appliedRevision) == 16);
static_assert(offsetof(ActiveStateHeader, latencyFrames) == 24 && offsetof(ActiveStateHeader, reserved) == 28);
static_assert(offsetof(ActiveStateHeader, returnedRevision) == 32);

// Results of push and pop.
enum QueueResult : int { QueueOk = 0, QueueEmpty = 1, QueueFull = 2, QueueDamaged = 3 };

// Producer side. Full (2) writes nothing; counters more than 128 apart are damaged (3).
int push(SharedQueue &queue, AudioPacket const &packet) noexcept;
// Consumer side. Sequence, frames and reserved are read from the slot once; at most 512 frames are
// copied by that value, so callers check the copy, never the slot.
int pop(SharedQueue &queue, AudioPacket &packet) noexcept;
// Frames 1 to 512 and every used value of main and sidechain finite.
bool finiteAudioPacket(AudioPacket const &packet) noexcept;
// Counters of a queue read now: more than 128 apart.
bool queueDamaged(SharedQueue const &queue) noexcept;

// The block as the engine creates it: zeroed, identity written, held, state Starting, the quantum set.
void initialiseShared(SharedAudio &shared, std::uint32_t quantum) noexcept;
bool sharedIdentityValid(SharedAudio const &shared) noexcept;

FrameHeader requestHeader(std::uint64_t sequence, Command command, std::uint32_t length) noexcept;
FrameHeader replyHeader(std::uint64_t sequence, bool success, std::uint32_t length) noexcept;
// The worker's check of a request: magic, version, sequence = last + 1, reserved 0, length and command.
bool validRequestHeader(FrameHeader const &header, std::uint64_t lastSequence) noexcept;
// The engine's check of a reply, made before any payload is read: the success payload must also fit the
// command's reply cap, and a failure text its 64 KiB.
bool validReplyHeader(FrameHeader const &header, std::uint64_t sequence, Command command) noexcept;

// Largest success payload of a command's reply.
std::uint32_t successReplyCap(Command command) noexcept;
// A failure text cut to 65536 bytes at a UTF-8 character boundary.
std::string boundedFailureText(std::string_view text);

} // namespace parv::plugins::protocol
