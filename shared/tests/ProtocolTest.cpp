/*
 * Exercises the shared block, its queues and the control frame headers within one process and one
 * thread, so it covers the arithmetic and the limits, not the memory ordering. The queue tests set
 * the counters directly to reach full, damaged and wrapped states without thousands of pushes. The
 * header tests start from a good header and change one thing at a time. Many expected values are
 * written as plain numbers, so a changed constant in the protocol shows up as a failure.
 */
#include <gtest/gtest.h>

#include <parv/plugins/Protocol.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

using namespace parv::plugins::protocol;

namespace {

// On the heap because of its size: each queue has 128 slots with two stereo buffers of 512 float
// frames, about 1 MiB.
struct Block {
    std::unique_ptr<SharedAudio> shared = std::make_unique<SharedAudio>();
    Block() { initialiseShared(*shared, 64); }
};

// Main samples rise by one per index, so a misplaced sample shows; the sidechain holds the negated
// value, so swapped buffers show too. `frames` may be 512 at most, and samples past the used
// frames stay zero.
AudioPacket packet(std::uint64_t sequence, std::uint32_t frames, float value)
{
    AudioPacket p{};
    p.sequence = sequence;
    p.frames = frames;
    for (std::uint32_t i = 0; i < frames * 2; ++i) {
        p.main[i] = value + float(i);
        p.sidechain[i] = -value;
    }
    return p;
}

} // namespace

TEST(Protocol, BlockStartsHeldWithItsIdentity)
{
    Block b;
    // Comparing raw bytes fixes both the place of the magic at offset 0 and its byte order.
    auto const *bytes = reinterpret_cast<unsigned char const *>(b.shared.get());
    EXPECT_EQ(std::memcmp(bytes, "PRVIVST1", 8), 0);
    EXPECT_TRUE(sharedIdentityValid(*b.shared));
    EXPECT_EQ(b.shared->state.load(), 0u);
    EXPECT_EQ(b.shared->holdRequest.load(), 1u);
    EXPECT_EQ(b.shared->holdAcknowledged.load(), 1u);
    EXPECT_EQ(b.shared->quantum.load(), 64u);
    // One byte too many is enough, since the size must match exactly.
    b.shared->size = SharedSize + 1;
    EXPECT_FALSE(sharedIdentityValid(*b.shared));
}

// Counter distance decides empty, full and damaged; only the difference matters, so wrap-around works.
TEST(Protocol, QueueArithmeticAndWrap)
{
    struct Case {
        std::uint32_t read, write;
        int push, pop;
    };
    // The distance is write minus read in unsigned 32-bit arithmetic. For {5, 4} it is 0xffffffff,
    // far above 128, so a reader ahead of its writer counts as damage. In the last row 0x10 -
    // 0xffffff8f is 0x81, or 129, one more than the queue holds.
    Case const cases[] = {
        {0, 0, QueueOk, QueueEmpty},
        {0, 1, QueueOk, QueueOk},
        {0, 127, QueueOk, QueueOk},
        {0, 128, QueueFull, QueueOk},
        {0, 129, QueueDamaged, QueueDamaged},
        {5, 4, QueueDamaged, QueueDamaged},
        {0xffffffffu, 0xffffffffu, QueueOk, QueueEmpty},
        {0xffffff90u, 0x10u, QueueFull, QueueOk},    // 128 apart across the wrap
        {0xfffffff0u, 0x10u, QueueOk, QueueOk},      // 32 apart across the wrap
        {0xffffff8fu, 0x10u, QueueDamaged, QueueDamaged},
    };
    Block b;
    SharedQueue &q = b.shared->input;
    for (auto const &c : cases) {
        q.readCounter = c.read;
        q.writeCounter = c.write;
        EXPECT_EQ(push(q, packet(1, 4, 0.5f)), c.push) << c.read << ' ' << c.write;
        std::uint32_t const afterPush = q.writeCounter.load();
        EXPECT_EQ(afterPush, c.push == QueueOk ? c.write + 1 : c.write);
        // Takes back the push so that pop meets the row's own counters. In the first row, pop
        // would otherwise find one packet instead of an empty queue.
        q.writeCounter = c.write;
        AudioPacket out{};
        EXPECT_EQ(pop(q, out), c.pop) << c.read << ' ' << c.write;
        EXPECT_EQ(q.readCounter.load(), c.pop == QueueOk ? c.read + 1 : c.read);
        EXPECT_EQ(queueDamaged(q), c.push == QueueDamaged);
    }
}

TEST(Protocol, PacketsTravelThroughTheirSlotInOrder)
{
    Block b;
    SharedQueue &q = b.shared->output;
    // The counters wrap after two packets. As 128 divides 2^32, the slots follow on without a gap:
    // 126, 127, 0, 1.
    q.readCounter = 0xfffffffeu;
    q.writeCounter = 0xfffffffeu;
    for (std::uint64_t s = 1; s <= 4; ++s)
        ASSERT_EQ(push(q, packet(s, 3, float(s))), QueueOk);
    for (std::uint64_t s = 1; s <= 4; ++s) {
        AudioPacket out{};
        ASSERT_EQ(pop(q, out), QueueOk);
        EXPECT_EQ(out.sequence, s);
        EXPECT_EQ(out.frames, 3u);
        // Three stereo frames are six values, so index 5 is the last one used.
        EXPECT_EQ(out.main[5], float(s) + 5.0f);
        EXPECT_EQ(out.sidechain[0], -float(s));
        EXPECT_EQ(out.main[6], 0.0f); // only the used frames are copied
    }
    AudioPacket out{};
    EXPECT_EQ(pop(q, out), QueueEmpty);
}

// A slot claiming more than 512 frames copies no audio; the copy carries the claim so the reader refuses it.
TEST(Protocol, OversizedSlotCopiesNoAudio)
{
    Block b;
    SharedQueue &q = b.shared->input;
    AudioPacket bad = packet(7, 512, 1.0f);
    ASSERT_EQ(push(q, bad), QueueOk);
    // The queue began at counter 0, so the packet lies in slot 0. Its claim is changed after the
    // push, as the other process could do.
    q.slot[0].frames = 513;
    q.slot[0].reserved = 9;
    AudioPacket out{};
    ASSERT_EQ(pop(q, out), QueueOk);
    EXPECT_EQ(out.sequence, 7u);
    EXPECT_EQ(out.frames, 513u);
    // frames and reserved are copied together as one 64-bit word, so both changed values arrive.
    EXPECT_EQ(out.reserved, 9u);
    // The slot holds 1.0 here, so a zero shows that the copy was skipped.
    EXPECT_EQ(out.main[0], 0.0f);
    EXPECT_FALSE(finiteAudioPacket(out));
}

TEST(Protocol, FiniteAudioPacket)
{
    float const inf = std::numeric_limits<float>::infinity();
    float const nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(finiteAudioPacket(packet(1, 1, 0.0f)));
    // The largest float is about 3.4e38, and the added index is too small to push 3.0e38 over it.
    EXPECT_TRUE(finiteAudioPacket(packet(1, 512, 3.0e38f)));
    EXPECT_FALSE(finiteAudioPacket(packet(1, 0, 0.0f)));
    for (float bad : {inf, -inf, nan}) {
        AudioPacket p = packet(1, 8, 0.0f);
        // Eight frames use indices 0 to 15, so 15 is the last value checked and 16 the first one
        // ignored.
        p.main[15] = bad;
        EXPECT_FALSE(finiteAudioPacket(p));
        p = packet(1, 8, 0.0f);
        p.sidechain[3] = bad;
        EXPECT_FALSE(finiteAudioPacket(p));
        p = packet(1, 8, 0.0f);
        p.main[16] = bad; // beyond the used frames
        EXPECT_TRUE(finiteAudioPacket(p));
    }
}

TEST(Protocol, RequestHeaderChecks)
{
    struct Case {
        const char *name;
        void (*change)(FrameHeader &);
        bool valid;
    };
    Case const cases[] = {
        {"good", [](FrameHeader &) {}, true},
        {"magic", [](FrameHeader &h) { h.magic ^= 1; }, false},
        {"version", [](FrameHeader &h) { h.version = 1; }, false},
        {"repeat", [](FrameHeader &h) { h.sequence = 4; }, false},
        {"skip", [](FrameHeader &h) { h.sequence = 6; }, false},
        {"command 0", [](FrameHeader &h) { h.command = 0; }, false},
        {"command 13", [](FrameHeader &h) { h.command = 13; }, false},
        {"command 12", [](FrameHeader &h) { h.command = 12; }, true},
        {"reserved", [](FrameHeader &h) { h.reserved = 1; }, false},
        {"length cap", [](FrameHeader &h) { h.length = 50331648; }, true},
        {"length over", [](FrameHeader &h) { h.length = 50331649; }, false},
    };
    for (auto const &c : cases) {
        // Sequence 5 is checked against a last sequence of 4. Just the direct successor passes, so
        // both a repeated 4 and a skipped-to 6 are refused.
        FrameHeader h = requestHeader(5, Command::Info, 0);
        c.change(h);
        EXPECT_EQ(validRequestHeader(h, 4), c.valid) << c.name;
    }
    // With nothing received yet the last sequence is 0, so the first request must carry 1.
    EXPECT_TRUE(validRequestHeader(requestHeader(1, Command::Open, 10), 0));
    EXPECT_FALSE(validRequestHeader(requestHeader(2, Command::Open, 10), 0));
}

// Success replies are capped per command and failure texts at 64 KiB, before any payload is read.
TEST(Protocol, ReplyCaps)
{
    struct Case {
        Command command;
        std::uint32_t cap;
    };
    // The two state caps differ by 40 bytes, the size of the ActiveStateHeader that precedes an
    // active state.
    Case const cases[] = {
        {Command::Open, 50331648},
        {Command::Parameter, 0},
        {Command::Info, 50331648},
        {Command::SaveState, 44739280},
        {Command::RestoreState, 0},
        {Command::OpenEditor, 0},
        {Command::CloseEditor, 0},
        {Command::Pause, 0},
        {Command::Resume, 0},
        {Command::Reconfigure, 50331648},
        {Command::PauseAndQuit, 0},
        {Command::SnapshotActiveState, 44739320},
    };
    for (auto const &c : cases) {
        EXPECT_EQ(successReplyCap(c.command), c.cap);
        EXPECT_TRUE(validReplyHeader(replyHeader(3, true, c.cap), 3, c.command));
        // Where the cap equals MaxPayload, one byte more is refused by the general length limit,
        // which says nothing about the command's own cap.
        if (c.cap < MaxPayload) {
            EXPECT_FALSE(validReplyHeader(replyHeader(3, true, c.cap + 1), 3, c.command)) << int(c.command);
        }
        // The failure limit does not depend on the command: even one whose success reply must be
        // empty may send 65536 bytes of text.
        EXPECT_TRUE(validReplyHeader(replyHeader(3, false, 65536), 3, c.command));
        EXPECT_FALSE(validReplyHeader(replyHeader(3, false, 65537), 3, c.command));
    }
    FrameHeader h = replyHeader(3, true, 0);
    EXPECT_FALSE(validReplyHeader(h, 4, Command::Pause));
    // In a reply this field holds the outcome, 0 for success and 1 for failure, so 2 is refused.
    h.command = 2;
    EXPECT_FALSE(validReplyHeader(h, 3, Command::Pause));
    h = replyHeader(3, true, 0);
    h.reserved = 1;
    EXPECT_FALSE(validReplyHeader(h, 3, Command::Pause));
}

TEST(Protocol, FailureTextIsCutAtACharacterBoundary)
{
    EXPECT_EQ(boundedFailureText("短"), "短");
    std::string exact(65536, 'a');
    EXPECT_EQ(boundedFailureText(exact), exact);
    // 65535 ASCII bytes and then a three-byte character straddling the limit.
    std::string straddling = std::string(65535, 'a') + "界" + "tail";
    // The cut starts at index 65536, the character's second byte, and steps back once to its lead
    // byte at 65535, which drops the whole character.
    EXPECT_EQ(boundedFailureText(straddling), std::string(65535, 'a'));
    std::string wide;
    for (int i = 0; i < 30000; ++i)
        wide += "界";
    // 65536 is 3 * 21845 + 1, so the limit again falls one byte into a character and the cut moves
    // back to 65535.
    std::string const cut = boundedFailureText(wide);
    EXPECT_EQ(cut.size(), 65535u); // 21845 whole characters
    EXPECT_EQ(cut, wide.substr(0, 65535));
}
