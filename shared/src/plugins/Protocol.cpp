// Queue operations run on the engine's audio thread and the worker's audio thread: no allocation, no lock,
// no system call. Each side loads its own counter relaxed (only it writes it), the other side's with
// acquire (the slot it guards is then visible), and publishes its own with release.

#include <parv/plugins/Protocol.h>

#include <cstring>

namespace parv::plugins::protocol {

namespace {

// Copies sequence and the frames/reserved word once, then at most 512 frames by the copied value.
inline void copyPacket(AudioPacket &to, AudioPacket const &from) noexcept
{
    to.sequence = from.sequence;
    std::uint64_t word;
    std::memcpy(&word, &from.frames, sizeof word);
    std::memcpy(&to.frames, &word, sizeof word);
    std::uint32_t const frames = to.frames;
    if (frames <= MaxPacketFrames) {
        std::memcpy(to.main, from.main, std::size_t(frames) * 2 * sizeof(float));
        std::memcpy(to.sidechain, from.sidechain, std::size_t(frames) * 2 * sizeof(float));
    }
}

inline bool finiteSample(float value) noexcept
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & 0x7fffffffu) < 0x7f800000u;
}

} // namespace

int push(SharedQueue &queue, AudioPacket const &packet) noexcept
{
    std::uint32_t const w = queue.writeCounter.load(std::memory_order_relaxed); // we are its only writer
    std::uint32_t const r = queue.readCounter.load(std::memory_order_acquire);  // the consumer is done with the slot
    std::uint32_t const used = w - r;
    if (used > QueueSlots)
        return QueueDamaged;
    if (used == QueueSlots)
        return QueueFull;
    copyPacket(queue.slot[w % QueueSlots], packet);
    queue.writeCounter.store(w + 1, std::memory_order_release); // publishes the slot
    return QueueOk;
}

int pop(SharedQueue &queue, AudioPacket &packet) noexcept
{
    std::uint32_t const r = queue.readCounter.load(std::memory_order_relaxed);  // we are its only writer
    std::uint32_t const w = queue.writeCounter.load(std::memory_order_acquire); // the slot is then visible
    std::uint32_t const used = w - r;
    if (used > QueueSlots)
        return QueueDamaged;
    if (used == 0)
        return QueueEmpty;
    copyPacket(packet, queue.slot[r % QueueSlots]);
    queue.readCounter.store(r + 1, std::memory_order_release); // frees the slot after the copy
    return QueueOk;
}

bool finiteAudioPacket(AudioPacket const &packet) noexcept
{
    if (packet.frames < 1 || packet.frames > MaxPacketFrames)
        return false;
    std::uint32_t const values = packet.frames * 2;
    bool finite = true;
    for (std::uint32_t i = 0; i < values; ++i)
        finite &= finiteSample(packet.main[i]) & finiteSample(packet.sidechain[i]);
    return finite;
}

bool queueDamaged(SharedQueue const &queue) noexcept
{
    std::uint32_t const r = queue.readCounter.load(std::memory_order_acquire);
    std::uint32_t const w = queue.writeCounter.load(std::memory_order_acquire);
    return w - r > QueueSlots;
}

void initialiseShared(SharedAudio &shared, std::uint32_t quantum) noexcept
{
    std::memset(static_cast<void *>(&shared), 0, sizeof shared);
    shared.magic = Magic;
    shared.version = Version;
    shared.size = SharedSize;
    shared.state.store(std::uint32_t(WorkerState::Starting), std::memory_order_relaxed);
    shared.holdRequest.store(1, std::memory_order_relaxed);
    shared.holdAcknowledged.store(1, std::memory_order_relaxed);
    shared.quantum.store(quantum, std::memory_order_release); // last: the header above is then visible
}

bool sharedIdentityValid(SharedAudio const &shared) noexcept
{
    // Another process may write these words at any time: read each through a volatile access once.
    auto const magic = *static_cast<volatile std::uint64_t const *>(&shared.magic);
    auto const version = *static_cast<volatile std::uint32_t const *>(&shared.version);
    auto const size = *static_cast<volatile std::uint32_t const *>(&shared.size);
    return magic == Magic && version == Version && size == SharedSize;
}

FrameHeader requestHeader(std::uint64_t sequence, Command command, std::uint32_t length) noexcept
{
    return FrameHeader{Magic, sequence, Version, length, std::uint32_t(command), 0};
}

FrameHeader replyHeader(std::uint64_t sequence, bool success, std::uint32_t length) noexcept
{
    return FrameHeader{Magic, sequence, Version, length, success ? 0u : 1u, 0};
}

bool validRequestHeader(FrameHeader const &header, std::uint64_t lastSequence) noexcept
{
    return header.magic == Magic && header.version == Version && header.sequence == lastSequence + 1
        && header.reserved == 0 && header.length <= MaxPayload && header.command >= 1 && header.command <= 12;
}

bool validReplyHeader(FrameHeader const &header, std::uint64_t sequence, Command command) noexcept
{
    if (header.magic != Magic || header.version != Version || header.sequence != sequence || header.reserved != 0
        || header.length > MaxPayload || header.command > 1)
        return false;
    if (header.command == 1)
        return header.length <= MaxFailureText;
    return header.length <= successReplyCap(command);
}

std::uint32_t successReplyCap(Command command) noexcept
{
    switch (command) {
    case Command::SaveState:
        return 44739280; // the largest native state text
    case Command::SnapshotActiveState:
        return 44739280 + sizeof(ActiveStateHeader);
    case Command::Open:
    case Command::Info:
    case Command::Reconfigure:
        return MaxPayload;
    default:
        return 0;
    }
}

std::string boundedFailureText(std::string_view text)
{
    if (text.size() <= MaxFailureText)
        return std::string(text);
    std::size_t end = MaxFailureText;
    // Step back over continuation bytes so the cut falls before a lead byte.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80)
        --end;
    return std::string(text.substr(0, end));
}

} // namespace parv::plugins::protocol
