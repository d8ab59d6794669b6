// The safety window read from a prefix graph (native effects with scripted timing ahead of the
// compressor) and the flush rendered after the take.

#include "tuning/SafetySuffix.h"
#include "tuning/tests/TuningGraphs.h"
#include "tuning/tests/TuningTakes.h"

#include "graph/SessionGraph.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>

using namespace parv;
using namespace parv::engine::tuning;
using namespace parv::tuningtest;

namespace {

// Every chain is prepared with these two ids. The same source id goes to render and
// verifySafetySuffix, so the take and its flush enter the graph at the source the prefix was
// prepared for.
const QString kSource = "source-mic";
const QString kChannel = "channel-mic";
// Marks a row whose figures are not compared. Only the latency column is tested against it, so
// setting it there skips the tail and flush checks as well.
constexpr std::uint64_t kAny = ~std::uint64_t(0);

struct Timing {
    QString kind;
    std::uint32_t latency, tail;
};

// Members are destroyed in reverse order, so the graph goes before the scripted modules whose
// sources it was prepared from; keep modules declared first.
struct Prepared {
    ScriptedModules modules;
    std::unique_ptr<session::SessionGraph> graph;
    session::Effect target;
    QString error;
};

// A chain of scripted native effects (each kind with its timing), then the compressor "c1".
std::unique_ptr<Prepared> prepared(const std::vector<Timing> &ahead, const QString &compressor = "compressor")
{
    auto p = std::make_unique<Prepared>();
    QJsonArray chain;
    int n = 0;
    for (const Timing &t : ahead) {
        // Timing is scripted per kind, not per effect id, so two entries of one kind in a chain
        // cannot have different timings.
        p->modules.script(t.kind).latencyFrames = t.latency;
        p->modules.script(t.kind).tailFrames = t.tail;
        chain.append(effect("n" + QString::number(n++), t.kind));
    }
    chain.append(effect("c1", compressor));
    const engine::NativeModuleSources sources = p->modules.sources();
    // Fills target and error besides returning the graph. A null graph means the preparation
    // failed, so tests assert it before they dereference it. The sources object ends with this
    // function, while the modules behind it live on in p.
    p->graph = preparePrefix(document(chain), kChannel, kSource, "c1", p->target, p->error, &sources);
    return p;
}

TEST(SafetySuffix, WindowFromTheGraph)
{
    const QString shape = "安全尾窗无法确认实际处理链，保留原效果";
    const QString budget = "前缀安全尾窗超过四秒分析预算，保留原效果";
    // The flush is not simply latency plus tail: 960 and 480 on one effect give 960, while 96000
    // of latency on one effect and 96000 of tail on the next give 192000. With neither, 256 frames
    // are still flushed. At 48 kHz four seconds are 192000 frames, which pass; 192001 do not.
    struct Row {
        const char *name;
        std::vector<Timing> ahead;
        QString compressor;
        std::uint64_t latency, tail, flush;
        QString error;
    } rows[] = {
        {"gain only", {}, "compressor", 0, 0, 256, {}},
        {"latency 960, tail 480", {{"oss.equalizer", 960, 480}}, "compressor", 960, 480, 960, {}},
        {"exactly four seconds", {{"oss.equalizer", 96000, 0}, {"oss.autogain", 0, 96000}}, "compressor", 96000, 96000, 192000, {}},
        {"a transform pair counted once", {{"pitch", 0, 0}, {"transform", 0, 0}}, "compressor", kAny, kAny, kAny, {}},
        {"one frame more", {{"oss.equalizer", 96000, 0}, {"oss.autogain", 0, 96001}}, "compressor", 96000, 96001, 192001, budget},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto p = prepared(row.ahead, row.compressor);
        ASSERT_TRUE(p->graph) << p->error.toStdString();
        SafetySuffix s;
        QString error;
        const bool ok = safetySuffixWindow(*p->graph, p->target.id, s, nullptr, error);
        EXPECT_EQ(ok, row.error.isEmpty()) << error.toStdString();
        EXPECT_EQ(error, row.error);
        // The figures are compared for the refused row too: a window over the budget still reports
        // its latency, tail and flush.
        if (row.latency != kAny) {
            EXPECT_EQ(s.prefixLatency, row.latency);
            EXPECT_EQ(s.declaredTail, row.tail);
            EXPECT_EQ(s.requestedFlush, row.flush);
        }
    }
}

TEST(SafetySuffix, WindowRefusals)
{
    // The prefix itself prepares well with this kind as its target; it is the window that refuses
    // it.
    auto wrongKind = prepared({}, "oss.compressor");
    ASSERT_TRUE(wrongKind->graph) << wrongKind->error.toStdString();
    SafetySuffix s;
    QString error;
    EXPECT_FALSE(safetySuffixWindow(*wrongKind->graph, wrongKind->target.id, s, nullptr, error));
    EXPECT_EQ(error, "安全尾窗无法确认实际处理链，保留原效果");

    auto p = prepared({{"oss.equalizer", 0, 0}});
    ASSERT_TRUE(p->graph);
    // Only the id is wrong here, by one, and the refusal carries the same text as a target of the
    // wrong kind.
    EXPECT_FALSE(safetySuffixWindow(*p->graph, p->target.id + 1, s, nullptr, error));
    EXPECT_EQ(error, "安全尾窗无法确认实际处理链，保留原效果");

    auto again = std::make_unique<Prepared>();
    // Built by hand because Timing has no field for an infinite tail. No finite flush could cover
    // one, so it gets a refusal of its own instead of the budget's.
    again->modules.script("oss.equalizer").tailInfinite = true;
    const engine::NativeModuleSources sources = again->modules.sources();
    again->graph = preparePrefix(document({effect("n0", "oss.equalizer"), effect("c1", "compressor")}), kChannel,
                                 kSource, "c1", again->target, again->error, &sources);
    ASSERT_TRUE(again->graph) << again->error.toStdString();
    EXPECT_FALSE(safetySuffixWindow(*again->graph, again->target.id, s, nullptr, error));
    EXPECT_EQ(error, "前缀时序或尾长不可验证，保留原效果");

    // The flag is raised before the call. This chain is accepted when no flag is passed, as the
    // end of the last test shows, so the refusal is due to the cancellation alone.
    auto flag = std::make_shared<std::atomic<bool>>(true);
    EXPECT_FALSE(safetySuffixWindow(*p->graph, p->target.id, s, flag, error));
    EXPECT_EQ(error, "分析已取消");
}

TEST(SafetySuffix, FlushBlockChecks)
{
    // Zero of either sign and positive finite values pass. A negative value, an infinity and a NaN
    // are refused.
    struct Row {
        float reduction;
        bool valid;
    } reductions[] = {{0.0f, true}, {-0.0f, true}, {-0.5f, false}, {3.0f, true},
                      {std::numeric_limits<float>::infinity(), false}, {std::nanf(""), false}};
    for (const Row &row : reductions)
        EXPECT_EQ(validFlushReduction(row.reduction), row.valid) << row.reduction;
    // The limit itself is allowed: 9.0 passes and 9.01 does not.
    EXPECT_TRUE(flushPeakAllowed(9.0f));
    EXPECT_FALSE(flushPeakAllowed(9.01f));
}

TEST(SafetySuffix, FlushContinuesTheStreamAfterTheTake)
{
    const std::vector<float> &x = take("en-us+m3");
    ASSERT_FALSE(x.empty()) << "espeak-ng and sox are needed";
    auto capture = std::make_shared<SmartTuning::Capture>();
    std::copy(x.begin(), x.end(), capture->samples.data());
    capture->frames = kTake;

    auto p = prepared({{"oss.equalizer", 960, 480}});
    ASSERT_TRUE(p->graph) << p->error.toStdString();
    SafetySuffix s;
    QString error;
    ASSERT_TRUE(safetySuffixWindow(*p->graph, p->target.id, s, nullptr, error)) << error.toStdString();
    // The order matters: the window is read first, then the take is rendered, and the flush runs
    // on the same graph so that it carries on from the state the take left.
    Reduction r;
    ASSERT_TRUE(render(*p->graph, kSource, *capture, nullptr, r, nullptr, error));
    std::size_t allocations = 0;
    bool verified = false;
    {
        // The counts are read while the guard is alive, and the expectations wait until it has
        // gone, because building their messages may allocate.
        parv::testing::RealtimeGuard guard;
        verified = verifySafetySuffix(*p->graph, kSource, s, nullptr, error);
        allocations = guard.allocations() + guard.frees() + guard.locks() + guard.waits();
    }
    EXPECT_TRUE(verified) << error.toStdString();
    EXPECT_EQ(allocations, 0u);
    // 960 frames in blocks of 256 make three full blocks and one of 960 - 768 = 192, four in all.
    EXPECT_EQ(s.renderedFlush, 960u);
    EXPECT_EQ(s.flushBlocks, 4u);
    EXPECT_EQ(s.lastBlock, 192u);
    EXPECT_GE(s.flushPeak, 0.0f);

    // Cancelled once the last block has rendered: still refused.
    auto q = prepared({{"oss.equalizer", 0, 0}});
    ASSERT_TRUE(q->graph);
    SafetySuffix t;
    ASSERT_TRUE(safetySuffixWindow(*q->graph, q->target.id, t, nullptr, error));
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // An effect without latency or tail gets the minimum flush of 256 frames, hence a single
    // block. This call shows that a flag which is present but not raised does not refuse.
    ASSERT_TRUE(verifySafetySuffix(*q->graph, kSource, t, flag, error));
    EXPECT_EQ(t.flushBlocks, 1u);
    flag->store(true);
    EXPECT_FALSE(verifySafetySuffix(*q->graph, kSource, t, flag, error));
    EXPECT_EQ(error, "分析已取消");
    // The count stays at one after the second call; blocks do not add up over calls.
    EXPECT_EQ(t.flushBlocks, 1u);
}

} // namespace
