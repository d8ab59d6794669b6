// What a document edit costs on the main thread before the audio sees it: preparing the native modules of
// the largest document the limits allow (first built, then reused with parameter events) and preparing its
// session graph at 48 kHz / 256 frames; beside them, in the same run, one 240-frame block of the same graph,
// the unit the preparation has to be weighed against.

#include "graph/NativeModuleGraph.h"
#include "graph/SessionGraph.h"
#include "graph/SessionGraphImpl.h"
#include "runtime/SessionGraphBuild.h"
#include "session/DocumentItems.h"
#include "session/SessionConfig.h"
#include "session/SessionModel.h"
#include "session/tests/MaximalDocument.h"

#include "VoiceProgramme.h"

#include <benchmark/benchmark.h>

#include <QJsonArray>

#include <memory>
#include <vector>

namespace {

using namespace parv;
using namespace parv::engine;

constexpr std::size_t kBlock = 240;
constexpr modules::Format kModuleFormat{48000, 2, 1024};

// The maximal document with every channel and mix effect made a native module, free equalisers and LSP
// compressors in turn (592 modules); the sends keep their gain chains, or the document passes its 1 MiB bound.
QJsonObject nativeMaximalDocument()
{
    QJsonObject document = enginetest::maximalDocument();
    int n = 0;
    for (const char *collection : {"channels", "mixes"}) {
        QJsonArray owners = document.value(collection).toArray();
        for (qsizetype o = 0; o < owners.size(); ++o) {
            QJsonObject owner = owners.at(o).toObject();
            QJsonArray chain;
            for (const QJsonValue &effect : owner.value("effects").toArray())
                chain.append(makeEffect(effect.toObject().value("id").toString(),
                                        n++ % 2 == 0 ? "free.equalizer8" : "oss.compressor"));
            owner.insert("effects", chain);
            owners.replace(o, owner);
        }
        document.insert(collection, owners);
    }
    return document;
}

struct Prepared {
    SessionModel model;
    session::Config config;
    NativeInstanceMap natives;
    QString error;
};

// The document compiled, with its modules built and attached; `error` says why not.
std::unique_ptr<Prepared> prepareDocument(const QJsonObject &document)
{
    auto p = std::make_unique<Prepared>();
    if (p->model.load(document, p->error) && p->model.toGraphConfig(p->config, p->error))
        prepareNativeModuleGraph(p->model, p->config, {}, p->natives, p->error, kModuleFormat);
    return p;
}

const Prepared &nativeMaximal()
{
    static const std::unique_ptr<Prepared> prepared = prepareDocument(nativeMaximalDocument());
    return *prepared;
}

bool ready(benchmark::State &state, const Prepared &p)
{
    if (p.error.isEmpty())
        return true;
    state.SkipWithError(p.error.toStdString().c_str());
    return false;
}

// Every module new (the first edit that brings them, or a format change), or every module reused from the
// running session with parameter events (the ordinary edit).
void BM_NativeModules(benchmark::State &state, bool reuse)
{
    const Prepared &base = nativeMaximal();
    if (!ready(state, base))
        return;
    const NativeInstanceMap none;
    for (auto _ : state) {
        session::Config config = base.config;
        NativeInstanceMap prepared;
        QString error;
        if (!prepareNativeModuleGraph(base.model, config, reuse ? base.natives : none, prepared, error, kModuleFormat)) {
            state.SkipWithError(error.toStdString().c_str());
            break;
        }
        benchmark::DoNotOptimize(prepared);
    }
    state.counters["modules"] = double(base.natives.size());
}

void prepareGraph(benchmark::State &state, const Prepared &p)
{
    if (!ready(state, p))
        return;
    for (auto _ : state) {
        QString error;
        std::unique_ptr<session::SessionGraph> graph = prepareSessionGraph(p.config, error);
        if (!graph) {
            state.SkipWithError(error.toStdString().c_str());
            break;
        }
        benchmark::DoNotOptimize(graph.get());
    }
}

const Prepared &gainMaximal()
{
    static const std::unique_ptr<Prepared> prepared = prepareDocument(enginetest::maximalDocument());
    return *prepared;
}

void BM_GraphPrepareNativeMaximal(benchmark::State &state) { prepareGraph(state, nativeMaximal()); }
void BM_GraphPrepareGainMaximal(benchmark::State &state) { prepareGraph(state, gainMaximal()); }

// The anchor: one block of the same graph on the producer thread.
void runBlock(benchmark::State &state, const Prepared &p)
{
    if (!ready(state, p))
        return;
    QString error;
    std::unique_ptr<session::SessionGraph> graph = prepareSessionGraph(p.config, error);
    if (!graph) {
        state.SkipWithError(error.toStdString().c_str());
        return;
    }
    const std::size_t blocks = 200;
    const std::vector<float> programme = voiceProgramme(kBlock * blocks, 3, false);
    std::vector<session::SourceBlock> sources;
    for (const session::Source &source : p.config.sources)
        sources.push_back({source.nodeId, nullptr, false});
    std::size_t at = 0;
    for (auto _ : state) {
        for (session::SourceBlock &source : sources)
            source.samples = programme.data() + 2 * kBlock * at;
        if (!graph->process(sources.data(), sources.size(), kBlock, {}, nullptr)) {
            state.SkipWithError("a block was refused");
            return;
        }
        benchmark::DoNotOptimize(graph->impl().mixes.front().buffer.data());
        at = (at + 1) % blocks;
    }
}

void BM_GraphBlockNativeMaximal(benchmark::State &state) { runBlock(state, nativeMaximal()); }
void BM_GraphBlockGainMaximal(benchmark::State &state) { runBlock(state, gainMaximal()); }

} // namespace

BENCHMARK_CAPTURE(BM_NativeModules, built, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NativeModules, reused, true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GraphPrepareNativeMaximal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GraphPrepareGainMaximal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GraphBlockNativeMaximal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GraphBlockGainMaximal)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
