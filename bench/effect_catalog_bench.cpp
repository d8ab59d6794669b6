// The effect catalogue and the LSP descriptors are built once; every later request is a lookup and a
// reference-counted copy. These show both costs.
#include "session/EffectCatalogBuild.h"
#include "session/OpenSourceDescriptors.h"
#include "session/SessionModel.h"

#include <benchmark/benchmark.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

// Sets the price of building the effect catalogue and a descriptor against that of asking for them
// again. The build cases call the build functions directly in the loop, while the other two go
// through the caching accessors.
static void BM_EffectCatalogBuild(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(parv::engine::buildEffectCatalog());
}
BENCHMARK(BM_EffectCatalogBuild)->Unit(benchmark::kMillisecond);

static void BM_EffectCatalogCopy(benchmark::State &state)
{
    // Called once before timing, so that the one-time build does not fall into the first
    // iteration.
    parv::engine::SessionModel::effectCatalog();
    for (auto _ : state)
        benchmark::DoNotOptimize(parv::engine::SessionModel::effectCatalog());
}
BENCHMARK(BM_EffectCatalogCopy);

static void BM_OpenSourceDescriptorLookup(benchmark::State &state)
{
    const QString kind = QStringLiteral("oss.equalizer");
    // Fills the cache for this kind ahead of the loop, which then times lookups alone.
    parv::engine::openSourceEffectDescriptor(kind);
    for (auto _ : state)
        benchmark::DoNotOptimize(parv::engine::openSourceEffectDescriptor(kind));
}
BENCHMARK(BM_OpenSourceDescriptorLookup);

static void BM_OpenSourceDescriptorBuild(benchmark::State &state)
{
    // This case needs no such warm-up call, since the descriptor is built anew in each iteration.
    const QString kind = QStringLiteral("oss.matcher");
    for (auto _ : state)
        benchmark::DoNotOptimize(parv::engine::buildOpenSourceEffectDescriptor(kind));
}
BENCHMARK(BM_OpenSourceDescriptorBuild)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
