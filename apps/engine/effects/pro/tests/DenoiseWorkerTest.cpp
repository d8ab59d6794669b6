// The denoise worker with stand-in outside libraries built beside these tests and loaded through the
// real loading path: the checks on paths and on the library file, the interface checks, the exact
// four-block hand-off delay, the failures that silence the stage for good, and the audio side's
// real-time rule.

#include "effects/pro/DenoiseWorker.h"
#include "effects/pro/NativeDenoise.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using parv::pro::DenoiseWorker;
using parv::pro::NativeDenoise;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kBlock = DenoiseWorker::kBlockFrames;

// Copies of the stand-in libraries with the modes a careful install gives them (the build folder's umask
// is not ours to rely on), and a model file.
class Denoisers : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("parv-denoise-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
        model = (dir / "model.bin").string();
        std::ofstream(model) << "weights";
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string library(const char *built, fs::perms mode = fs::perms(0755), const char *as = nullptr)
    {
        const fs::path to = dir / (as ? as : fs::path(built).filename().string());
        fs::copy_file(built, to, fs::copy_options::overwrite_existing);
        fs::permissions(to, mode);
        return to.string();
    }

    fs::path dir;
    std::string model;
};

std::vector<float> noise(std::size_t n, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float &x : v)
        x = u(rng);
    return v;
}

// Waits (outside any real-time section) until the worker has finished `blocks` blocks.
bool waitForBlocks(const DenoiseWorker &w, std::uint64_t blocks)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (w.blocksFinished() < blocks)
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        else
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    return true;
}

} // namespace

TEST_F(Denoisers, PrepareRefusesUnsafeOrUnfitLibrariesAndModels)
{
    const std::string good = library(PARV_TEST_DENOISER_IDENTITY);
    fs::create_directories(dir / "folder");
    struct Case {
        const char *what;
        std::string library, model;
        bool accepted;
    };
    std::vector<Case> cases = {
        {"both fine", good, model, true},
        {"owner-only library", library(PARV_TEST_DENOISER_IDENTITY, fs::perms(0700), "private.so"), model, true},
        {"relative library", fs::relative(good, fs::current_path()).string(), model, false},
        {"relative model", good, "model.bin", false},
        {"empty library", "", model, false},
        {"empty model", good, "", false},
        {"missing library", (dir / "none.so").string(), model, false},
        {"library is a folder", (dir / "folder").string(), model, false},
        {"missing model", good, (dir / "none.bin").string(), false},
        {"model is a folder", good, (dir / "folder").string(), false},
        {"group-writable library", library(PARV_TEST_DENOISER_IDENTITY, fs::perms(0775), "group.so"), model, false},
        {"world-writable library", library(PARV_TEST_DENOISER_IDENTITY, fs::perms(0757), "world.so"), model, false},
        {"not a library", model, model, false},
        {"frame length 512", library(PARV_TEST_DENOISER_FRAME512), model, false},
        {"interface version 2", library(PARV_TEST_DENOISER_ABI2), model, false},
        {"an entry point missing", library(PARV_TEST_DENOISER_NOFREE), model, false},
        {"model creation fails", library(PARV_TEST_DENOISER_NOMODEL), model, false},
    };
    // A library owned by another user is refused; only root can make one to show it.
    const std::string foreign = library(PARV_TEST_DENOISER_IDENTITY, fs::perms(0755), "foreign.so");
    if (::geteuid() == 0 && ::chown(foreign.c_str(), 65534, 65534) == 0)
        cases.push_back({"owned by another user", foreign, model, false});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto single = NativeDenoise::prepare(c.library, c.model);
        EXPECT_EQ(bool(single), c.accepted);
        if (single) {
            EXPECT_EQ(single->frameLength(), kBlock);
        }
        EXPECT_EQ(bool(DenoiseWorker::prepare(c.library, c.model)), c.accepted);
    }
}

TEST_F(Denoisers, BlockChecksKeepBadSamplesFromTheLibrary)
{
    const auto identity = NativeDenoise::prepare(library(PARV_TEST_DENOISER_IDENTITY), model);
    const auto nan = NativeDenoise::prepare(library(PARV_TEST_DENOISER_NAN), model);
    const auto failing = NativeDenoise::prepare(library(PARV_TEST_DENOISER_FAILING), model);
    ASSERT_TRUE(identity && nan && failing);
    EXPECT_EQ(NativeDenoise::latencyFrames(), 1440u);

    std::vector<float> in = noise(kBlock, 1), out(kBlock);
    in[7] = 64.0f, in[8] = -64.0f;
    EXPECT_TRUE(identity->process(in.data(), out.data(), kBlock));
    EXPECT_EQ(out, in);
    EXPECT_FALSE(identity->process(in.data(), out.data(), kBlock - 1));
    EXPECT_FALSE(identity->process(nullptr, out.data(), kBlock));
    EXPECT_FALSE(identity->process(in.data(), nullptr, kBlock));
    for (float bad : {64.5f, -65.0f, INFINITY, NAN}) {
        std::vector<float> b = in;
        b[300] = bad;
        std::fill(out.begin(), out.end(), 0.25f);
        EXPECT_FALSE(identity->process(b.data(), out.data(), kBlock)) << bad;
        EXPECT_EQ(out[0], 0.25f) << "the library ran on a refused block";
    }
    EXPECT_FALSE(nan->process(in.data(), out.data(), kBlock));
    EXPECT_FALSE(failing->process(in.data(), out.data(), kBlock));
}

TEST_F(Denoisers, EachLoadRunsTheFileItChecked)
{
    // Libraries are loaded under their descriptor's name, and descriptor numbers come back once closed:
    // neither a library still loaded nor one that can never be unloaded may stand in for a later one.
    const std::vector<float> in = noise(kBlock, 4);
    std::vector<float> out(kBlock);
    const auto failing = NativeDenoise::prepare(library(PARV_TEST_DENOISER_FAILING), model);
    const auto identity = NativeDenoise::prepare(library(PARV_TEST_DENOISER_IDENTITY), model);
    ASSERT_TRUE(failing && identity);
    EXPECT_FALSE(failing->process(in.data(), out.data(), kBlock));
    EXPECT_TRUE(identity->process(in.data(), out.data(), kBlock));

    auto resident = NativeDenoise::prepare(library(PARV_TEST_DENOISER_RESIDENT), model);
    ASSERT_TRUE(resident);
    EXPECT_FALSE(resident->process(in.data(), out.data(), kBlock));
    resident.reset();
    const auto next = NativeDenoise::prepare(library(PARV_TEST_DENOISER_IDENTITY, fs::perms(0755), "next.so"), model);
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->process(in.data(), out.data(), kBlock));
    EXPECT_EQ(out, in);
}

TEST_F(Denoisers, WorkerGivesEveryFrameBackExactlyFourBlocksLater)
{
    auto worker = DenoiseWorker::prepare(library(PARV_TEST_DENOISER_IDENTITY), model);
    ASSERT_TRUE(worker);
    const std::size_t blocks = 40, frames = blocks * kBlock;
    const std::vector<float> left = noise(frames, 2), right = noise(frames, 3);
    std::vector<float> outLeft(frames), outRight(frames);
    for (std::size_t b = 0; b < blocks; ++b) {
        // The worker has had time for the block due now: this test is about the hand-off, not speed.
        if (b >= DenoiseWorker::kDelayBlocks) {
            ASSERT_TRUE(waitForBlocks(*worker, b - DenoiseWorker::kDelayBlocks + 1));
        }
        parv::testing::RealtimeGuard guard;
        for (std::size_t n = b * kBlock; n < (b + 1) * kBlock; ++n) {
            float l = left[n], r = right[n];
            ASSERT_TRUE(worker->process(l, r)) << n;
            outLeft[n] = l, outRight[n] = r;
        }
        ASSERT_TRUE(guard.clean()) << guard.allocations() << " allocations, " << guard.locks() << " locks, "
                                   << guard.waits() << " waits";
    }
    for (std::size_t n = 0; n < frames; ++n) {
        const bool early = n < DenoiseWorker::kDelayFrames;
        ASSERT_EQ(outLeft[n], early ? 0.0f : left[n - DenoiseWorker::kDelayFrames]) << n;
        ASSERT_EQ(outRight[n], early ? 0.0f : right[n - DenoiseWorker::kDelayFrames]) << n;
    }
}

TEST_F(Denoisers, AnyFailureSilencesTheStageForGood)
{
    struct Case {
        const char *what;
        const char *built;
        float sample; // placed in the first block
        bool waitForWorker; // false: the audio side runs ahead of a slow worker
    };
    const Case cases[] = {
        {"sample above 64", PARV_TEST_DENOISER_IDENTITY, 65.0f, true},
        {"NaN sample", PARV_TEST_DENOISER_IDENTITY, NAN, true},
        {"library reports failure", PARV_TEST_DENOISER_FAILING, 0.5f, true},
        {"library returns NaN", PARV_TEST_DENOISER_NAN, 0.5f, true},
        {"worker falls behind", PARV_TEST_DENOISER_SLOW, 0.5f, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto worker = DenoiseWorker::prepare(library(c.built), model);
        ASSERT_TRUE(worker);
        std::size_t failedAt = 0;
        for (std::size_t n = 0; n < 40 * kBlock && failedAt == 0; ++n) {
            float l = n == 100 ? c.sample : 0.25f, r = 0.25f;
            if (c.waitForWorker && n % kBlock == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (!worker->process(l, r)) {
                failedAt = n;
                EXPECT_EQ(l, 0.0f);
                EXPECT_EQ(r, 0.0f);
            }
        }
        ASSERT_NE(failedAt, 0u) << "the worker never failed";
        if (!c.waitForWorker) { // the first block due finds nothing ready
            EXPECT_EQ(failedAt, DenoiseWorker::kDelayFrames);
        }
        for (int n = 0; n < 2000; ++n) {
            float l = 0.5f, r = 0.5f;
            ASSERT_FALSE(worker->process(l, r));
            ASSERT_EQ(l, 0.0f);
            ASSERT_EQ(r, 0.0f);
        }
    }
}

TEST_F(Denoisers, DestroyingAnIdleWorkerReturnsPromptly)
{
    for (int i = 0; i < 5; ++i) {
        auto worker = DenoiseWorker::prepare(library(PARV_TEST_DENOISER_IDENTITY), model);
        ASSERT_TRUE(worker);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        const auto start = std::chrono::steady_clock::now();
        worker.reset();
        // About 1 ms by design; the bound leaves room for a loaded machine, not for a wait on a timeout.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    }
}
