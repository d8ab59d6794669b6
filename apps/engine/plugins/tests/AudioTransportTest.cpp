// The isolated plug-in's audio transport against a worker the test plays step by step.

#include "plugins/isolated/realtime/AudioTransport.h"
#include "plugins/tests/SharedBlockFixture.h"

#include "audio/tests/StepDetector.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

using namespace parv::plugins;
using parv::plugins::testing::makeBlock;
using parv::plugins::testing::PlayedWorker;

namespace {

// The numbers in these tests rest on these sizes at 48 kHz: a block is 4 quanta, and the latency
// of 640 frames is 10 quanta or two and a half blocks. Input frame n lies in quantum n / 64, whose
// packet has sequence n / 64 + 1.
constexpr std::uint32_t kBlock = 256;
constexpr std::uint32_t kQuantum = 64;

// Repeats only after 5000 frames, far beyond the latency, so a delay that is wrong by a few frames
// shows as a wrong value. Expected samples come from the same expression, which allows exact
// comparison.
float ramp(std::uint64_t n)
{
    return float(n % 5000) * 1e-4f;
}

struct TransportRun {
    // Must stay ahead of the worker, which is constructed from a reference to it; members are
    // initialised in this order.
    std::unique_ptr<protocol::SharedAudio, parv::plugins::testing::BlockDeleter> block = makeBlock(kQuantum);
    AudioTransport transport{48000, kBlock, kQuantum, AudioTransport::Scheduling::Standard};
    PlayedWorker worker{*block};
    std::vector<float> in = std::vector<float>(2 * kBlock);
    std::vector<float> out = std::vector<float>(2 * kBlock);
    std::uint64_t frame = 0;

    RenderResult renderNext()
    {
        for (std::uint32_t i = 0; i < kBlock; ++i) {
            in[2 * i] = ramp(frame + i);
            in[2 * i + 1] = -ramp(frame + i);
        }
        // Advanced before the render, so afterwards the last block starts at frame - kBlock, as
        // delayedBy() assumes.
        frame += kBlock;
        return transport.render(*block, in.data(), nullptr, out.data(), kBlock);
    }
    // Output frame i of the last block equals the input `latency` frames earlier, or silence before it.
    bool delayedBy(std::uint32_t latency) const
    {
        // In the third block, frames 512 to 767, the first 128 must be silent and frame 640 must
        // carry input frame 0. The negated right channel exposes swapped or merged channels.
        for (std::uint32_t i = 0; i < kBlock; ++i) {
            std::uint64_t const n = frame - kBlock + i;
            float const expected = n < latency ? 0.0f : ramp(n - latency);
            if (out[2 * i] != expected || out[2 * i + 1] != -expected)
                return false;
        }
        return true;
    }
    bool silent() const
    {
        for (float v : out)
            if (v != 0.0f)
                return false;
        return true;
    }
};

} // namespace

TEST(AudioTransport, LatencyIsTheLargestWholeQuantumWithinTheBlockAndTheMargin)
{
    // Each latency is a whole number of quanta: 10 and 7 of 64, 8 of 128, 17 of 16, and 3 of 16.
    struct Row {
        std::uint32_t rate, block, quantum;
        AudioTransport::Scheduling scheduling;
        std::uint32_t latency;
    } const rows[] = {
        {48000, 256, 64, AudioTransport::Scheduling::Standard, 640},
        {48000, 256, 64, AudioTransport::Scheduling::Interactive, 448},
        {44100, 512, 128, AudioTransport::Scheduling::Standard, 1024},  // 1116 frames rounded down
        {96000, 64, 16, AudioTransport::Scheduling::Interactive, 272},  // 287 frames rounded down
        {8000, 1, 16, AudioTransport::Scheduling::Interactive, 48},     // the quantum is the margin
    };
    for (Row const &r : rows)
        EXPECT_EQ(AudioTransport::latencyFor(r.rate, r.block, r.quantum, r.scheduling), r.latency) << r.rate;
}

TEST(AudioTransport, OutputOfInputFrameNIsFrameNPlusTheLatencyWithoutAllocatingOrLocking)
{
    TransportRun run;
    ASSERT_EQ(run.transport.latency(), 640u);
    // The worker answers after each render, so a block's packets are ready from the next call on,
    // well inside the two and a half blocks of latency. The 10240 frames also take the ramp
    // through its wrap at 5000.
    for (int b = 0; b < 40; ++b) {
        RenderResult result;
        {
            parv::testing::RealtimeGuard guard;
            result = run.renderNext();
            ASSERT_TRUE(guard.clean()) << b;
        }
        ASSERT_EQ(result, kRenderOk) << b;
        ASSERT_TRUE(run.delayedBy(640)) << b;
        run.worker.step();
    }
    TransportSnapshot const s = run.transport.snapshot();
    // 10240 frames make 160 submitted quanta. Output starts 640 frames later, so only 9600 frames,
    // or 150 quanta, have come due.
    EXPECT_EQ(s.submittedBlocks, 40u * kBlock / kQuantum);
    EXPECT_EQ(s.dueBlocks, (40u * kBlock - 640) / kQuantum);
    EXPECT_EQ(s.lateBlocks, 0u);
    EXPECT_EQ(s.callbackCount, 40u);
}

TEST(AudioTransport, ALateAnswerCostsOneSilentBlockAndIsDroppedAsStale)
{
    TransportRun run;
    // Block 10 begins with quantum 30 (sequence 31, sent in block 7): its answer and all after it come
    // only after block 10.
    for (int b = 0; b < 10; ++b) {
        ASSERT_EQ(run.renderNext(), kRenderOk);
        run.worker.step(b >= 7 ? 30 : ~0ull);
    }
    // Block 10 starts at output frame 2560, which plays input frame 1920, the start of quantum 30.
    // Answers stop at sequence 30, so all four quanta it needs are absent.
    ASSERT_EQ(run.renderNext(), kRenderLate);
    EXPECT_TRUE(run.silent());
    run.worker.step();
    ASSERT_EQ(run.renderNext(), kRenderOk);
    EXPECT_TRUE(run.delayedBy(640));
    TransportSnapshot const s = run.transport.snapshot();
    EXPECT_EQ(s.missedCallbacks, 1u);
    // The block needed sequences 31 to 34. They count once as late when their time passes and once
    // as stale when the worker delivers them afterwards. The next block starts at sequence 35 and
    // is not disturbed.
    EXPECT_EQ(s.lateBlocks, 4u);
    EXPECT_EQ(s.staleBlocks, 4u);
    EXPECT_FALSE(s.lastCallbackGap);
}

// With the answer shares asked for, the same late answer fades out over the transport's fade frames so that
// it is out exactly when the quantum without its packet begins, keeps the block's answered frames, and fades
// back in once every packet that far ahead is here.
TEST(AudioTransport, ALateAnswerFadesOutAheadOfItsQuantumAndBackInAfterIt)
{
    TransportRun run;
    std::uint32_t const fade = run.transport.fadeFrames();
    // (640 - 256 - 64) / 2 = 160 frames.
    ASSERT_EQ(fade, (640u - kBlock - kQuantum) / 2);
    std::vector<float> answered(kBlock);
    std::vector<float> shares;
    std::vector<bool> played;
    std::vector<RenderResult> results;
    for (int b = 0; b < 14; ++b) {
        std::uint32_t const frame = std::uint32_t(run.frame);
        for (std::uint32_t i = 0; i < kBlock; ++i) {
            run.in[2 * i] = ramp(frame + i);
            run.in[2 * i + 1] = -ramp(frame + i);
        }
        run.frame += kBlock;
        results.push_back(run.transport.render(*run.block, run.in.data(), nullptr, run.out.data(), kBlock,
            answered.data()));
        for (std::uint32_t i = 0; i < kBlock; ++i) {
            shares.push_back(answered[i]);
            std::uint64_t const n = frame + i;
            // A silent frame cannot pass for a played one here: the ramp is 0 only at multiples of
            // 5000, and the judged frames stay clear of those.
            played.push_back(n >= 640 && run.out[2 * i] == ramp(n - 640));
        }
        // Sequences from 38 (frames 2992..3055) on come only after block 12.
        run.worker.step(b >= 8 && b < 12 ? 37 : ~0ull);
    }
    // Sequence 38 is quantum 37, due at output frame 640 + 2368 = 3008, which is frame 192 of
    // block 11. Block 13 starts at 3328, the first one rendered after the worker has caught up.
    std::uint64_t const missing = 640 + 37 * kQuantum, back = 13 * kBlock;
    EXPECT_EQ(results[11], kRenderLate);
    EXPECT_EQ(results[12], kRenderLate) << "the answers of block 12 came after it began";
    EXPECT_EQ(results[13], kRenderOk);
    // Starts at 1280 so that the start-up, with its 640 silent frames, is not held to this
    // formula.
    for (std::uint64_t n = 2 * 640; n < shares.size(); ++n) {
        SCOPED_TRACE(n);
        // The fade runs from 159/160 at frame 2848 to 0 at 3007, one frame before the gap. It
        // returns with 1/160 at 3328 and is full at 3487.
        float const expected = n < missing - fade ? 1.0f
            : n < missing                          ? float(missing - 1 - n) / float(fade)
            : n < back                             ? 0.0f
            : std::min(1.0f, float(n - back + 1) / float(fade));
        ASSERT_NEAR(shares[n], expected, 1e-4f);
        ASSERT_EQ(played[n], n < missing || n >= back) << "a late block keeps the frames answered in time";
    }
}

// Ahead of a pause the answer's share falls frame by frame to 0 over 10 ms while the answers play on, and only
// then does the transport say it has left; withdrawn, the share comes back the same way.
TEST(AudioTransport, ALeaveFadesTheAnswerOutOverTenMillisecondsAndAWithdrawalBringsItBack)
{
    TransportRun run;
    std::vector<float> answered(kBlock);
    std::vector<float> shares;
    auto renderBlock = [&] {
        std::uint32_t const frame = std::uint32_t(run.frame);
        for (std::uint32_t i = 0; i < kBlock; ++i) {
            run.in[2 * i] = ramp(frame + i);
            run.in[2 * i + 1] = -ramp(frame + i);
        }
        run.frame += kBlock;
        RenderResult result;
        {
            parv::testing::RealtimeGuard guard;
            result = run.transport.render(*run.block, run.in.data(), nullptr, run.out.data(), kBlock, answered.data());
            EXPECT_TRUE(guard.clean());
        }
        EXPECT_EQ(result, kRenderOk);
        // The output buffer holds the answer at full level whatever its share is; the share is
        // only reported, and applying it is left to the caller.
        EXPECT_TRUE(run.delayedBy(640)) << "the answers play on";
        shares.insert(shares.end(), answered.begin(), answered.end());
        run.worker.step();
    };
    // 2048 frames, enough to get past the latency and the first fade in, so that the leave starts
    // from a full share.
    for (int b = 0; b < 8; ++b)
        renderBlock();
    ASSERT_FLOAT_EQ(shares.back(), 1.0f);
    // 10 ms at 48 kHz.
    constexpr std::uint32_t kLeave = 480;
    std::size_t const from = shares.size();
    run.transport.leave(true);
    std::size_t blocks = 0;
    // The limit of 4 keeps a transport that never reports left() from hanging the test.
    for (; !run.transport.left() && blocks < 4; ++blocks)
        renderBlock();
    // Rounded up, 480 frames take 2 blocks: 256 in the first and 224 in the second.
    EXPECT_EQ(blocks, (kLeave + kBlock - 1) / kBlock) << "left in the block its fade ends in";
    // One more block while gone: the share must stay at 0 and left() must stay true.
    renderBlock();
    EXPECT_TRUE(run.transport.left());
    std::size_t const back = shares.size();
    run.transport.leave(false);
    // Withdrawing takes effect at once on left(), although the share is still 0 and needs 480
    // frames to return.
    EXPECT_FALSE(run.transport.left());
    for (int b = 0; b < 3; ++b)
        renderBlock();
    for (std::size_t n = from; n < shares.size(); ++n) {
        SCOPED_TRACE(n);
        // The first frame after either call already moves by 1/480, so frame from + 479 is the
        // first at 0 and back + 479 the first at 1.
        float const expected = n < back ? float(kLeave - std::min<std::size_t>(n - from + 1, kLeave)) / float(kLeave)
                                        : float(std::min<std::size_t>(n - back + 1, kLeave)) / float(kLeave);
        ASSERT_NEAR(shares[n], expected, 1e-5f);
    }
}

// A fade that turns back (a packet that came after its look-ahead but before its quantum, or one missing while
// the answer fades in) rests a frame at its turn: a turn at once bends the crossfade twice as hard as a start,
// which between a 997 Hz sine and its inverted answer is a step. Judged by the step detector on the crossfade
// the graph plays, dry + share * (answer - dry).
TEST(AudioTransport, AFadeThatTurnsBackLeavesNoStepInTheCrossfade)
{
    struct Row {
        char const *name;
        std::function<std::uint64_t(int)> answeredUpTo; // after block b, the worker answers up to this sequence
        // In the first row the fade falls from 2784 to the block's end at 2816, 32 frames, so 160
        // - 32 = 128 remain. In the second it rises from 3328 to 3424, which gives 96.
        std::uint64_t turn;                              // the frame the fade rests at its turn
        std::uint32_t turnLevel;                         // the share there, in fade frames
    } const rows[] = {
        // Block 10 looks 160 frames ahead to sequence 37 at its frame 224 (2784); it comes after block 10.
        {"a fade out turns back in", [](int b) { return b == 9 ? 36 : ~0ull; }, 2816, 128},
        // After a gap the answer fades in from 3328; block 13 looks ahead to sequence 47 at 3424, which comes
        // after block 13 just in time for its quantum at 3584.
        {"a fade in turns back out", [](int b) { return b >= 8 && b < 12 ? 37 : b == 12 ? 46 : ~0ull; }, 3424, 96},
    };
    double const w = 2.0 * std::numbers::pi * 997.0 / 48000.0;
    auto sine = [&](std::uint64_t n) { return float(0.25 * std::sin(w * double(n))); };
    for (Row const &row : rows) {
        SCOPED_TRACE(row.name);
        TransportRun run;
        ASSERT_EQ(run.transport.fadeFrames(), 160u);
        // With the answer inverted, the crossfade is dry * (1 - 2 * share), so a bend in the share
        // shows at twice its size.
        run.worker.shape = [](protocol::AudioPacket &p) {
            for (float &v : p.main)
                v = -v;
        };
        std::vector<float> answered(kBlock), heard, shares;
        for (int b = 0; b < 16; ++b) {
            std::uint64_t const frame = run.frame;
            for (std::uint32_t i = 0; i < kBlock; ++i)
                run.in[2 * i] = run.in[2 * i + 1] = sine(frame + i);
            run.frame += kBlock;
            RenderResult result;
            {
                parv::testing::RealtimeGuard guard;
                result = run.transport.render(*run.block, run.in.data(), nullptr, run.out.data(), kBlock,
                    answered.data());
                ASSERT_TRUE(guard.clean()) << b;
            }
            // Late is allowed, because the second row leaves blocks 11 and 12 without all their
            // answers.
            ASSERT_NE(result, kRenderFailed) << b;
            for (std::uint32_t i = 0; i < kBlock; ++i) {
                std::uint64_t const n = frame + i;
                // The dry signal is delayed by the same latency as the answer; otherwise the mix
                // would combine different moments of the sine.
                float const dry = n >= 640 ? sine(n - 640) : 0.0f;
                heard.push_back(dry + answered[i] * (run.out[2 * i] - dry));
                shares.push_back(answered[i]);
            }
            run.worker.step(row.answeredUpTo(b));
        }
        float const step = 1.0f / 160.0f;
        // The frame before the turn holds the last level reached, the turn repeats it, and the
        // next frame must move by more than half a fade step in either direction.
        EXPECT_NEAR(shares[row.turn - 1], float(row.turnLevel) * step, 1e-5f);
        EXPECT_NEAR(shares[row.turn], shares[row.turn - 1], 1e-5f) << "the fade rests at its turn";
        EXPECT_GT(std::fabs(shares[row.turn + 1] - shares[row.turn]), 0.5f * step) << "and moves on after it";
        // Leaves out the first 1280 frames, since the silence and the first fade in at the start
        // are no part of the sine to be judged.
        std::vector<float> const judged(heard.begin() + 2 * 640, heard.end());
        parv::testing::hostsound::SineJudgement const j = parv::testing::hostsound::judgeSine(judged, 997.0);
        EXPECT_TRUE(j.clean()) << parv::testing::hostsound::describe(j);
        EXPECT_LT(j.worst, 0.014) << "a turn bends no harder than a start";
    }
}

TEST(AudioTransport, SamplesAreSanitisedBothWays)
{
    TransportRun run;
    // Finite answers beyond the range are clamped and the stream goes on, unlike a NaN answer,
    // which ends it in the fault test.
    run.worker.shape = [](protocol::AudioPacket &p) { p.main[0] = 1000.0f; p.main[1] = -1000.0f; };
    std::vector<float> in(2 * kBlock, 100.0f), out(2 * kBlock);
    in[0] = std::numeric_limits<float>::infinity();
    in[1] = -std::numeric_limits<float>::quiet_NaN();
    in[2] = -100.0f;
    ASSERT_EQ(run.transport.render(*run.block, in.data(), nullptr, out.data(), kBlock), kRenderOk);
    // The first quantum as the worker sees it: infinity and NaN become 0, while -100 and 100 are
    // limited to -64 and 64.
    protocol::AudioPacket const &sent = run.block->input.slot[0];
    EXPECT_EQ(sent.main[0], 0.0f);
    EXPECT_EQ(sent.main[1], 0.0f);
    EXPECT_EQ(sent.main[2], -64.0f);
    EXPECT_EQ(sent.main[3], 64.0f);
    float peak = 0.0f;
    // Six more blocks take the output past the 640 silent frames, so the peak is measured on real
    // answers.
    for (int b = 0; b < 6; ++b) {
        run.worker.step();
        ASSERT_EQ(run.transport.render(*run.block, in.data(), nullptr, out.data(), kBlock), kRenderOk);
        for (float v : out)
            peak = std::max(peak, std::fabs(v));
    }
    // Exact equality shows both that nothing above the limit gets through and that the answers
    // were not simply silenced.
    EXPECT_EQ(peak, 64.0f);
}

TEST(AudioTransport, FaultsEndTheStreamWithTheirState)
{
    // Each row breaks a fresh run before its first render and names the result and state it must
    // end in.
    struct Row {
        char const *name;
        std::function<void(TransportRun &)> break_;
        RenderResult result;
        PluginStatus state;
    } const rows[] = {
        {"NaN answer", [](TransportRun &r) {
             r.worker.shape = [](protocol::AudioPacket &p) { p.main[5] = std::numeric_limits<float>::quiet_NaN(); };
         },
            kRenderFailed, PluginStatus::ProcessingError},
        {"sequence 5 where 3 is due", [](TransportRun &r) {
             // Sequences 1 and 2 pass unchanged, then 3 becomes 5, so the fault appears in a
             // stream that began correctly.
             r.worker.shape = [](protocol::AudioPacket &p) {
                 if (p.sequence >= 3)
                     p.sequence += 2;
             };
         },
            kRenderFailed, PluginStatus::ProtocolError},
        {"reserved word", [](TransportRun &r) { r.worker.shape = [](protocol::AudioPacket &p) { p.reserved = 1; }; },
            kRenderFailed, PluginStatus::ProtocolError},
        {"worker faulted", [](TransportRun &r) { r.block->state.store(4); }, kRenderFailed,
            PluginStatus::ProcessingError},
        {"worker asks for a restart", [](TransportRun &r) { r.block->state.store(3); }, kRenderFailed,
            PluginStatus::RestartRequired},
        {"damaged output counters", [](TransportRun &r) { r.block->output.writeCounter.store(129); }, kRenderFailed,
            PluginStatus::ProtocolError},
        {"input full", [](TransportRun &r) { r.block->input.writeCounter.store(128); }, kRenderHeld,
            PluginStatus::TransportHeld},
    };
    for (Row const &row : rows) {
        SCOPED_TRACE(row.name);
        TransportRun run;
        row.break_(run);
        RenderResult result = kRenderOk;
        // A damaged answer is noticed only when the transport takes it, so several blocks may pass
        // first. A late block does not end the stream and keeps the loop going.
        for (int b = 0; b < 8 && (result == kRenderOk || result == kRenderLate); ++b) {
            result = run.renderNext();
            run.worker.step();
        }
        EXPECT_EQ(result, row.result);
        EXPECT_EQ(run.transport.state(), row.state);
        EXPECT_TRUE(run.silent());
        // Only a hold raises the request in the shared block; the failures leave it at 0.
        EXPECT_EQ(run.block->holdRequest.load(), row.state == PluginStatus::TransportHeld ? 1u : 0u);
    }
}

TEST(AudioTransport, EveryFailedCallSilencesAllTheFramesItWasGiven)
{
    // No frames, one frame more than the block the transport was made for, and four times that
    // block.
    for (std::uint32_t frames : {0u, kBlock + 1, 1024u}) {
        TransportRun run;
        // Filled with 1 so that untouched samples show. The two extra samples leave room for the
        // check behind the largest call.
        std::vector<float> in(2 * 1024 + 2, 0.5f), out(2 * 1024 + 2, 1.0f);
        EXPECT_EQ(run.transport.render(*run.block, in.data(), nullptr, out.data(), frames), kRenderFailed);
        EXPECT_EQ(run.transport.state(), PluginStatus::ProtocolError);
        for (std::uint32_t i = 0; i < 2 * frames; ++i)
            ASSERT_EQ(out[i], 0.0f) << frames << ':' << i; // an in-place caller would hear its input
        // The sample just behind the call must survive: silencing covers exactly the frames given,
        // and for 0 frames nothing is written.
        EXPECT_EQ(out[2 * frames], 1.0f);
    }
}

TEST(AudioTransport, InPlaceRenderingEqualsSeparateBuffers)
{
    TransportRun separate, inPlace;
    // 12 blocks are 3072 frames, so the comparison goes well past the latency and covers real
    // answers as well as silence.
    for (int b = 0; b < 12; ++b) {
        ASSERT_EQ(separate.renderNext(), kRenderOk);
        for (std::uint32_t i = 0; i < kBlock; ++i) {
            // The output buffer is filled with the input and passed as both. An implementation
            // that wrote output before it had read all its input would differ from the separate
            // run.
            inPlace.out[2 * i] = ramp(inPlace.frame + i);
            inPlace.out[2 * i + 1] = -ramp(inPlace.frame + i);
        }
        inPlace.frame += kBlock;
        ASSERT_EQ(inPlace.transport.render(*inPlace.block, inPlace.out.data(), nullptr, inPlace.out.data(), kBlock),
            kRenderOk);
        ASSERT_EQ(separate.out, inPlace.out) << b;
        separate.worker.step();
        inPlace.worker.step();
    }
}

TEST(AudioTransport, GuardCountsRendersAndStopsOnlyAnUnchangedTransport)
{
    TransportRun run;
    bool consistent = false;
    EXPECT_EQ(run.transport.snapshot(&consistent).renderGuard, 0u);
    EXPECT_TRUE(consistent);
    ASSERT_EQ(run.renderNext(), kRenderOk);
    std::uint64_t const guard = run.transport.snapshot().renderGuard;
    // A finished render moves the guard by 2, so its value identifies the state in which the
    // caller looked.
    EXPECT_EQ(guard, 2u);
    run.worker.step();
    ASSERT_EQ(run.renderNext(), kRenderOk);
    EXPECT_FALSE(run.transport.stopIfUnchanged(guard)); // a render ran since
    std::uint64_t const now = run.transport.snapshot().renderGuard;
    EXPECT_EQ(now, 4u);
    // A value with the busy bit set is refused even though its count is current.
    EXPECT_FALSE(run.transport.stopIfUnchanged(now | AudioTransport::kGuardBusy));
    EXPECT_TRUE(run.transport.stopIfUnchanged(now));
    // The first stop changed the guard itself, so the same value no longer matches.
    EXPECT_FALSE(run.transport.stopIfUnchanged(now));
    EXPECT_EQ(run.renderNext(), kRenderHeld);
    EXPECT_TRUE(run.silent());
    // A held call is not counted: the guard keeps its value with the stopped bit added.
    EXPECT_EQ(run.transport.snapshot().renderGuard, now | AudioTransport::kGuardStopped);
    EXPECT_EQ(run.transport.state(), PluginStatus::Ready); // a stop is no fault

    run.transport.reset();
    TransportSnapshot const after = run.transport.snapshot(&consistent);
    EXPECT_TRUE(consistent);
    // Reset clears the stopped bit and moves the count on instead of back to 0, so a guard value
    // read before the reset cannot stop the restarted transport.
    EXPECT_EQ(after.renderGuard, now + 2);
    EXPECT_EQ(after.submittedBlocks, 0u);
    EXPECT_EQ(after.callbackCount, 0u);
}
