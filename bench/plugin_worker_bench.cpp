// ZamCompX2 at 48 kHz in 64-frame blocks: its process inside the worker's host beside its LV2 build
// through lilv; the same through a worker process at full rate; Info and Parameter round trips beside a
// raw socket echo (what rtt.c measures); and packet turnaround at real-time pace.

#include "WorkerDriver.h"

#include "host/WorkerPlugin.h"

#include "RoundTrips.h"

#include <parv/testing/Lv2Host.h>

#include <benchmark/benchmark.h>

#include <QJsonArray>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace parv::plugin::testing;
using parv::plugins::protocol::AudioPacket;
using parv::plugins::protocol::Command;
using parv::bench::EchoPeer;
using parv::bench::microsSince;
using parv::bench::percentiles;

namespace {

constexpr int Frames = 64;

std::vector<float> signal(int frames)
{
    std::vector<float> block(std::size_t(frames) * 2);
    for (int i = 0; i < frames; ++i)
        block[std::size_t(2 * i)] = block[std::size_t(2 * i + 1)] = 1.5f * float(std::sin(0.05 * i));
    return block;
}

// ns per frame of ZamCompX2's process in the worker's host, then of its LV2 build, in one run.
void BM_ZamCompX2Process(benchmark::State &state)
{
    parv::plugin::WorkerPlugin plugin;
    QString error;
    if (!plugin.open(zamModule("ZamCompX2"), zamClassId("ZamCompX2"), 48000, Frames, false, error)
        || !plugin.activate(true, error)) {
        state.SkipWithError("ZamCompX2 did not open");
        return;
    }
    parv::testing::Lv2Host twin("urn:zamaudio:ZamCompX2", 48000.0, Frames);
    if (!twin.valid()) {
        state.SkipWithError("ZamCompX2's LV2 build is missing");
        return;
    }
    auto const in = signal(Frames);
    std::vector<float> out(Frames * 2), left(Frames), right(Frames), side(Frames), outLeft(Frames), outRight(Frames);
    for (int i = 0; i < Frames; ++i)
        left[std::size_t(i)] = right[std::size_t(i)] = in[std::size_t(2 * i)];
    double hostNs = 0;
    double lv2Ns = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(plugin.process(in.data(), nullptr, out.data(), Frames));
        hostNs += microsSince(start) * 1000.0;
        start = std::chrono::steady_clock::now();
        twin.run({left.data(), right.data(), side.data()}, {outLeft.data(), outRight.data()}, Frames);
        benchmark::ClobberMemory();
        lv2Ns += microsSince(start) * 1000.0;
    }
    double const frames = double(state.iterations()) * Frames;
    state.counters["worker_host_ns_per_frame"] = hostNs / frames;
    state.counters["lv2_ns_per_frame"] = lv2Ns / frames;
    state.counters["ratio"] = hostNs / lv2Ns;
}
BENCHMARK(BM_ZamCompX2Process)->Iterations(20000)->UseRealTime();

// A running worker with ZamCompX2, resumed.
bool startWorker(WorkerDriver &worker)
{
    return worker.launched() && worker.open(zamModule("ZamCompX2"), zamClassId("ZamCompX2")).ok && worker.resume().ok;
}

// Packets pushed as fast as the worker answers them: ns per frame through the worker process.
void BM_WorkerFullRate(benchmark::State &state)
{
    WorkerDriver worker(Frames);
    if (!startWorker(worker)) {
        state.SkipWithError("worker did not start");
        return;
    }
    auto const in = signal(Frames);
    AudioPacket out{};
    auto const start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        worker.pushPacket(in.data(), nullptr);
        while (parv::plugins::protocol::pop(worker.shared().output, out) != parv::plugins::protocol::QueueOk) {
        }
    }
    state.counters["ns_per_frame"] = microsSince(start) * 1000.0 / (double(state.iterations()) * Frames);
}
BENCHMARK(BM_WorkerFullRate)->Iterations(20000)->UseRealTime();

void BM_ControlRoundTrip(benchmark::State &state)
{
    bool const info = state.range(0) == 0;
    state.SetLabel(info ? "Info" : "Parameter");
    WorkerDriver worker(Frames);
    if (!startWorker(worker)) {
        state.SkipWithError("worker did not start");
        return;
    }
    EchoPeer peer;
    // The raw echo carries the same bytes as the request: its header and payload.
    std::vector<char> request(sizeof(parv::plugins::protocol::FrameHeader) + (info ? 0 : 16), 'x');
    std::vector<double> raw, worked;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        peer.roundTrip(request.data(), request.size());
        raw.push_back(microsSince(start));
        start = std::chrono::steady_clock::now();
        Reply const r = info ? worker.exchange(Command::Info) : worker.parameter(0x5, 0.25);
        benchmark::DoNotOptimize(r.ok);
        worked.push_back(microsSince(start));
    }
    double rawP50 = 0, rawP99 = 0, p50 = 0, p99 = 0;
    percentiles(state, "raw", raw, rawP50, rawP99);
    percentiles(state, "worker", worked, p50, p99);
    state.counters["ratio_p50"] = p50 / rawP50;
    state.counters["ratio_p99"] = p99 / rawP99;
}
BENCHMARK(BM_ControlRoundTrip)->Arg(0)->Arg(1)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One packet every 64 frames of 48 kHz (1333 us); the time from push until its answer is taken.
void BM_PacketTurnaround(benchmark::State &state)
{
    WorkerDriver worker(Frames);
    if (!startWorker(worker)) {
        state.SkipWithError("worker did not start");
        return;
    }
    auto const in = signal(Frames);
    AudioPacket out{};
    std::vector<double> turnaround;
    auto next = std::chrono::steady_clock::now();
    for (auto _ : state) {
        next += std::chrono::microseconds(1333);
        std::this_thread::sleep_until(next);
        auto const start = std::chrono::steady_clock::now();
        worker.pushPacket(in.data(), nullptr);
        while (parv::plugins::protocol::pop(worker.shared().output, out) != parv::plugins::protocol::QueueOk) {
        }
        turnaround.push_back(microsSince(start));
    }
    double p50 = 0, p99 = 0;
    percentiles(state, "turnaround", turnaround, p50, p99);
    state.counters["period_us"] = 1333;
}
BENCHMARK(BM_PacketTurnaround)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
