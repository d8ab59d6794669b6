// Producer thread: one block of the audio host. Reads the inputs, renders the captures, voices and the
// session (SessionRender.cpp), writes every mix to its device lanes and publishes meters, analysis and
// timing. No allocation, lock or system call other than the clocks; every failure leaves the outputs
// silent and is latched for the control side.

#include "audio/realtime/WasapiAudioData.h"

#include "audio/CoreAudioHal.h"
#include "audio/EndpointTransport.h"
#include "audio/realtime/BlockTrace.h"
#include "audio/realtime/MonitorShaping.h"
#include "audio/realtime/MonitorStage.h"
#include "audio/realtime/NativeFailureLatch.h"
#include "audio/realtime/ProducerSchedule.h"
#include "audio/realtime/StereoPeaks.h"
#include "audio/NativeResourceSafety.h"
#include "effects/Mixer.h"
#include "graph/SessionGraph.h"
#include "sources/ExternalMusic.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>

namespace parv::engine {

namespace {

using Data = WasapiAudio::Data;

// Reads the clock in whole microseconds, rounding down: 2 s and 500,999 ns give 2,000,500. A
// failed read gives 0, which can lie below an earlier reading, so callers subtract CPU times only
// after comparing them.
std::uint64_t clockUs(clockid_t clock)
{
    timespec t{};
    if (clock_gettime(clock, &t) != 0)
        return 0;
    return std::uint64_t(t.tv_sec) * 1000000ull + std::uint64_t(t.tv_nsec) / 1000;
}

// Wall and thread-CPU time of the block and of each of its stages.
struct StageClock {
    // The start pair stays fixed for the block's total, while wall and cpu move to the latest
    // stage boundary. Their difference is the time recordTiming reports.
    std::uint64_t startWall, startCpu, wall, cpu;
    std::array<std::uint64_t, Data::BlockTiming::Stages> stageWall{}, stageCpu{};
    std::size_t stage = 0;

    // Members are initialised in the order they are declared, so startWall and startCpu already
    // hold their readings when wall and cpu copy them. Declaring wall or cpu first would copy
    // unset values.
    StageClock() : startWall(clockUs(CLOCK_MONOTONIC)), startCpu(clockUs(CLOCK_THREAD_CPUTIME_ID)), wall(startWall), cpu(startCpu) {}
    // Charges the time since the previous boundary to the next free stage, then makes this moment
    // the new boundary. A stage is known only by the order of the calls, so process() must make
    // its five calls in the order that BlockTiming::Stages describes.
    void endStage()
    {
        const std::uint64_t w = clockUs(CLOCK_MONOTONIC), c = clockUs(CLOCK_THREAD_CPUTIME_ID);
        // A call beyond the last stage writes nothing here but still moves the boundary, so its
        // time counts in the block's total and in no stage.
        if (stage < stageWall.size()) {
            stageWall[stage] = w - wall;
            // The values are unsigned, so a reading below the last one counts as 0 instead of
            // wrapping to a huge time.
            stageCpu[stage] = c >= cpu ? c - cpu : 0;
            ++stage;
        }
        wall = w;
        cpu = c;
    }
};

// A failed exchange reloads seen with the current value, so the loop ends either when value is
// stored or when the word already holds at least as much. With 480 stored, 512 replaces it and 256
// leaves it alone.
void raiseMax(std::atomic<std::uint64_t> &word, std::uint64_t value)
{
    std::uint64_t seen = word.load(std::memory_order_relaxed);
    while (value > seen && !word.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

// The mirror of raiseMax. smallestFrames starts at 1025, so a first block of 1024 frames or fewer
// replaces that starting value.
void lowerMin(std::atomic<std::uint64_t> &word, std::uint64_t value)
{
    std::uint64_t seen = word.load(std::memory_order_relaxed);
    while (value < seen && !word.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

// Every counter is read by the status report at any time, hence the atomics; the trace goes under its
// sequence lock.
void recordTiming(Data::BlockTiming &t, const StageClock &clock, std::uint64_t frames, std::uint64_t position)
{
    // The total runs from the clock's construction to the last endStage(), so whatever follows
    // that call in process() is not in it.
    const std::uint64_t wall = clock.wall - clock.startWall;
    const std::uint64_t cpu = clock.cpu >= clock.startCpu ? clock.cpu - clock.startCpu : 0;
    t.blocks.fetch_add(1, std::memory_order_relaxed);
    lowerMin(t.smallestFrames, frames);
    raiseMax(t.largestFrames, frames);
    t.lastFrames.store(frames, std::memory_order_relaxed);
    // A block of 1,234 µs falls in bucket 24. From 10,000 µs upwards the index is held at 200, the
    // last bucket, which keeps it inside the array.
    t.histogram[std::min<std::uint64_t>(wall / 50, Data::BlockTiming::Buckets - 1)].fetch_add(1, std::memory_order_relaxed);
    // Compares the time taken with the time the frames last, multiplied out to avoid a division.
    // At a rate of 48,000, 480 frames last 10,000 µs: a block of exactly that length is within
    // budget and one of 10,001 µs is a miss.
    if (wall * private_audio::producerRate > frames * 1000000)
        t.budgetMisses.fetch_add(1, std::memory_order_relaxed);
    if (t.traced && wall < t.worstWallUs.load(std::memory_order_relaxed))
        return;
    // A plain store is enough for the worst time, with no compare-and-swap, because the producer
    // is the only writer.
    t.traced = true;
    t.worstWallUs.store(wall, std::memory_order_relaxed);
    private_audio::BlockTrace trace;
    trace.wallUs = wall;
    trace.cpuUs = cpu;
    trace.frames = frames;
    trace.position = position;
    trace.stageWallUs = clock.stageWall;
    trace.stageCpuUs = clock.stageCpu;
    private_audio::publishTrace(t, trace);
}

void zero(private_audio::BlockBuffer &buffer, std::uint64_t frames)
{
    // Samples are interleaved, so frame f sits at 2f and 2f + 1 and the fill covers twice the
    // frame count. The limit matters because process() calls this for a closed host before it has
    // checked frames.
    const std::uint64_t count = std::min<std::uint64_t>(frames, private_audio::maxRenderFrames);
    std::fill(buffer.begin(), buffer.begin() + 2 * count, 0.0f);
}

// Whether a copy-only capture is audible in the mix: the route playing it would double the application.
bool copyExposed(const Data &d, std::uint64_t mixId)
{
    // Looks at the two built-in captures, then at the capture slots, and stops at the first one
    // that is copy-only and audible in the given mix. An empty capture pointer counts as not
    // exposed. The caller must make sure that a graph exists, since it is read at once.
    const session::Config &config = d.graph->config();
    auto exposed = [&](std::uint64_t source, const ExternalMusic *music) {
        return music && music->semantics() == ExternalMusic::Semantics::CopyOnly
            && private_audio::sourceAudibleInMix(config, source, mixId);
    };
    // Slot 0 belongs to the music port and slot 1 to the system port, the same pairing process()
    // uses when it renders them.
    if (exposed(d.ports.music, d.builtInCaptures[0]) || exposed(d.ports.system, d.builtInCaptures[1]))
        return true;
    for (const auto &slot : d.captureSlots)
        if (exposed(slot.sourceId, slot.music))
            return true;
    return false;
}

// The path's block faded out into a hold (or in after it) from where the fade stands, left frames to go.
const float *faded(Data::OutputPath &path, const float *block, std::uint64_t frames, std::uint32_t left, bool out)
{
    // The result lives in the path's own buffer, so several paths can fade the same mix in one
    // block without overwriting each other. It holds until the path's next fade.
    const std::uint64_t count = std::min<std::uint64_t>(frames, path.fadedBlock.size() / 2);
    for (std::uint64_t f = 0; f < count; ++f) {
        // With a fade length of 480 and 240 frames left, the first frame stands at 240 of 480, a
        // gain of 0.5. Frame 240 reaches the full length, and the limit keeps the rest of the
        // block at gain 0 going out or 1 coming in.
        const std::uint64_t done = std::min<std::uint64_t>(Data::holdFadeLength - left + f, Data::holdFadeLength);
        const float rising = float(done) / float(Data::holdFadeLength);
        const float gain = out ? 1.0f - rising : rising;
        path.fadedBlock[2 * f] = block[2 * f] * gain;
        path.fadedBlock[2 * f + 1] = block[2 * f + 1] * gain;
    }
    return path.fadedBlock.data();
}

// Chooses each route's buffer, then writes every device once with all its lanes. False after an output
// device failed (the host is latched and the producer asked to stop).
bool writeOutputs(Data &d, std::uint64_t frames)
{
    // Works in two passes: the first picks a buffer for each route's path, the second gathers the
    // paths by device and writes. Having no plan counts as success, since there is nothing to
    // write.
    Data::OutputPlan *plan = d.currentOutputPlan;
    if (!plan)
        return true;
    const Settings &settings = d.mixer->settings;
    // processedFrames is still the position at the start of this block, because process() advances
    // it only after the outputs are written.
    const bool held = d.holdSilent(d.processedFrames.load(std::memory_order_relaxed));
    bool exposedAny = false;
    // The order of the cases below matters: mute, exposure and hold come before any signal and
    // keep the silence chosen at first. A route whose mix has no buffer keeps it too. Without a
    // graph only the live port has a mix to offer.
    for (const Data::OutputRoute &route : plan->routes) {
        Data::OutputPath &path = *route.path;
        const bool exposed = route.monitorBinding && !route.monitor && d.graph && copyExposed(d, route.mixId);
        exposedAny = exposedAny || exposed;
        const float *buffer = d.silence.data();
        if (settings.outputMuted || exposed || held) {
        } else if (route.monitor) {
            buffer = d.monitorOutput.data();
        } else if (const float *mix = d.graph ? d.graph->mixOutput(route.mixId)
                                              : route.mixId == d.ports.live ? d.liveOutput.data() : nullptr) {
            buffer = mix;
        }
        // Silence needs no ramp, so only a real signal is faded. outputsHeld gives the direction:
        // out when a hold begins, back in after it.
        if (d.holdFadeLeft > 0 && !held && buffer != d.silence.data())
            buffer = faded(path, buffer, frames, d.holdFadeLeft, d.outputsHeld);
        // The pointer is only noted here and is used in the second pass, so the buffer behind it
        // must stay unchanged until then. A path that may not write gets null, not silence.
        path.pendingBuffer = path.permitsWrite() ? buffer : nullptr;
        // The countdown runs only while both generations agree, and it stops at zero: 1,000 frames
        // with blocks of 480 go to 520, 40 and 0.
        if (path.flushRequested.load(std::memory_order_relaxed) == path.handoverGeneration.load(std::memory_order_relaxed)
            && path.handoverFrames > 0)
            path.handoverFrames -= std::min<std::uint64_t>(path.handoverFrames, frames);
    }
    d.additionalMonitorBlocked.store(exposedAny, std::memory_order_relaxed); // read by the status
    // Counted down once per block and after the loop, so that each route fades from the same
    // point. Doing it per route would shorten the fade by the number of routes.
    if (!held)
        d.holdFadeLeft -= std::uint32_t(std::min<std::uint64_t>(d.holdFadeLeft, frames));

    // Paths may share a device, and the first such path writes for all of them. With devices A, B,
    // A the first turn writes both A paths, the second writes B and the third is skipped as
    // already seen.
    for (std::size_t i = 0; i < plan->paths.size(); ++i) {
        CoreAudioHal *device = plan->paths[i]->device.get();
        if (!device)
            continue;
        bool seen = false;
        for (std::size_t j = 0; j < i && !seen; ++j)
            seen = plan->paths[j]->device.get() == device;
        if (seen)
            continue;
        // Lanes that no path fills stay null. The count is the highest lane used plus one: paths
        // on lanes 0 and 3 give a count of 4, with null at 1 and 2.
        std::array<const float *, 64> lanes{};
        std::size_t laneCount = 0;
        // Starting at i is enough, because the check above has shown that no earlier path uses
        // this device.
        for (std::size_t j = i; j < plan->paths.size(); ++j) {
            const Data::OutputPath &path = *plan->paths[j];
            if (path.device.get() != device || path.lane >= lanes.size())
                continue;
            lanes[path.lane] = path.pendingBuffer;
            laneCount = std::max<std::size_t>(laneCount, path.lane + 1);
        }
        // A false return from the write is not a failure by itself: the loop goes on unless the
        // device also reports that it has failed.
        if (device->writeOutputBatch(lanes.data(), laneCount, frames, d.clockMarkUptimeNs) || !device->failed())
            continue;
        // The device's own lease record carries the failure into the run-safety word.
        if (!device->deviceChanged())
            d.hardFailure.store(true, std::memory_order_release);
        // With both a safety object and a lease, the lease is marked as handled. Otherwise the
        // shared emergency flag, if there is one, carries the failure.
        if (d.safety && d.lease)
            d.lease->markHandled();
        else if (d.sharedEmergency)
            d.sharedEmergency->store(true, std::memory_order_release);
        d.failureCode.store(BlockFailure::OutputDevice, std::memory_order_release);
        ReceiptState pending = ReceiptState::Pending;
        // Only a pending receipt turns into a failed one. A receipt that already has another state
        // keeps it.
        d.receiptState.compare_exchange_strong(pending, ReceiptState::Failed, std::memory_order_acq_rel);
        d.stopRequest.store(true, std::memory_order_release);
        return false;
    }
    return true;
}

// The virtual endpoints get the live mix, or one mix per slot; a refusal ends publication for the session.
void publishEndpoints(Data &d, std::uint64_t frames)
{
    // Nothing in this function clears transportFailed, so after one refusal each later call
    // returns here. The hold and its fade from writeOutputs are not applied to what is published
    // below.
    if (!d.transport || d.transportFailed.load(std::memory_order_relaxed))
        return;
    bool published;
    if (d.transportSlotMode != 0) {
        std::array<const float *, 5> slotBlocks{};
        const bool muted = d.mixer->settings.outputMuted;
        for (std::size_t s = 0; s < slotBlocks.size(); ++s) {
            const std::uint64_t mix = d.transportSlots[s];
            // A slot with id 0, a missing graph, muted outputs or a mix without a buffer all end
            // in silence, so the array handed on holds no null pointer for a slot.
            const float *out = mix != 0 && d.graph && !muted ? d.graph->mixOutput(mix) : nullptr;
            slotBlocks[s] = out ? out : d.silence.data();
        }
        published = d.transport->publishSlots(slotBlocks.data(), d.silence.data(), frames);
    } else {
        published = d.transport->publish(d.liveOutput.data(), d.silence.data(), frames);
    }
    if (!published)
        d.transportFailed.store(true, std::memory_order_relaxed); // read by the status
}

// Searches in order and returns the first match, or null. The pointer leads into the caller's
// vector and lasts only as long as that vector is not changed.
const session::NodeMeter *meterOf(const std::vector<session::NodeMeter> &meters, std::uint64_t id)
{
    for (const auto &m : meters)
        if (m.id == id)
            return &m;
    return nullptr;
}

// A null source leaves the target as it is, so the result of meterOf can be passed on without a
// check.
void fromNode(StereoMeter &to, const session::NodeMeter *from)
{
    if (from) {
        to.peak = from->outputPeak;
        to.rms = from->outputRms;
    }
}

// Copies all 2048 samples whatever the block's length; the frame count stored beside them says how
// many belong to the block.
void copySignal(std::array<float, 2048> &to, const std::array<float, 2048> &from) { to = from; }

// The block's meter frame, built in place over the ring slot's older frame: only the node meter entries
// either frame uses are written, and the inspection records once, not the whole frame twice.
void buildMeterFrame(Data &d, WasapiAudio::MeterFrame &frame, std::uint64_t frames, std::uint64_t position)
{
    using private_audio::fillNodeMeters;
    // The older frame's counts must be taken before the next line resets them. fillNodeMeters
    // needs them to know how far the old entries reach when the new frame has fewer.
    const std::uint64_t staleChannels = frame.channelCount, staleMixes = frame.mixCount, staleSends = frame.sendCount;
    // Assigning through the base type resets only that part of the frame and leaves the large
    // arrays outside it alone.
    static_cast<MeterFrameFields &>(frame) = MeterFrameFields{};
    const Settings &settings = d.mixer->settings;
    frame.position = position;
    frame.frames = std::uint32_t(frames);
    frame.graphSerial = d.graphIdentity;
    frame.appliedSequence = d.appliedSequence.load(std::memory_order_relaxed);
    frame.micMuted = settings.micMuted;
    frame.emergency = settings.emergency || (d.sharedEmergency && d.sharedEmergency->load(std::memory_order_relaxed));
    if (d.graph) {
        // Both inspection records are replaced whole here, which is why only the branch without a
        // graph resets them.
        frame.inspectedEffect = d.graph->inspectedEffect();
        frame.inspectedDuck = d.graph->inspectedDuck();
        const auto &channels = d.graph->channelMeters(), &mixes = d.graph->mixMeters(), &sends = d.graph->sendMeters();
        frame.channelCount = fillNodeMeters(frame.channels, staleChannels, channels.data(), channels.size());
        frame.mixCount = fillNodeMeters(frame.mixes, staleMixes, mixes.data(), mixes.size());
        frame.sendCount = fillNodeMeters(frame.sends, staleSends, sends.data(), sends.size());
        fromNode(frame.monitor.output, meterOf(d.graph->mixMeters(), d.ports.monitor));
        fromNode(frame.live.output, meterOf(d.graph->mixMeters(), d.ports.live));
        frame.monitorMixLatencyFrames = d.graph->mixLatencyFrames(d.ports.monitor);
        frame.liveLatencyFrames = d.graph->mixLatencyFrames(d.ports.live);
    } else {
        static_cast<MeterFrameInspection &>(frame) = MeterFrameInspection{};
        // There are no new entries without a graph, but the old counts are still passed so that
        // entries left from the slot's earlier frame are dealt with.
        fillNodeMeters(frame.channels, staleChannels, nullptr, 0);
        fillNodeMeters(frame.mixes, staleMixes, nullptr, 0);
        fillNodeMeters(frame.sends, staleSends, nullptr, 0);
        frame.monitor = d.mixer->meters[0];
        frame.live = d.mixer->meters[1];
        frame.monitorMixLatencyFrames = d.mixer->latencyFrames(false);
        frame.liveLatencyFrames = d.mixer->latencyFrames(true);
    }
    // The path and the monitor stage only. The latency of the monitor mix is reported in its own
    // field and is not added here.
    frame.monitorLatencyFrames = d.monitorPathLatency + (d.monitorStage ? d.monitorStage->latencyFrames() : 0);

    // Effects: the effect buses and every voice block together, frame by frame.
    std::array<const float *, std::tuple_size_v<decltype(d.voiceBlocks)>> voices{};
    // The array takes its size from voiceBlocks itself, so it follows when the number of voices
    // changes.
    for (std::size_t v = 0; v < voices.size(); ++v)
        voices[v] = d.voiceBlocks[v].data();
    auto &stereo = frame.sourceStereoPeaks;
    using private_audio::summedStereoPeaks;
    // The peaks are stored in left and right pairs: microphone at 0, music at 2, system at 4 and
    // effects at 6. The mono peaks below use another order, so the two lists cannot share an
    // index.
    summedStereoPeaks(d.micPort.data(), nullptr, 0, frames, stereo[0], stereo[1]);
    summedStereoPeaks(d.musicPort.data(), nullptr, 0, frames, stereo[2], stereo[3]);
    summedStereoPeaks(d.systemPort.data(), nullptr, 0, frames, stereo[4], stereo[5]);
    summedStereoPeaks(d.effectsBus.data(), voices.data(), voices.size(), frames, stereo[6], stereo[7]);
    // Mono peaks in the order microphone, music, effects, system.
    frame.sourcePeaks = {std::max(stereo[0], stereo[1]), std::max(stereo[2], stereo[3]), std::max(stereo[6], stereo[7]),
        std::max(stereo[4], stereo[5])};
    // Must come after both branches above, since it reads the monitor and live meters they fill
    // in.
    frame.busPeaks = {std::max(frame.monitor.output.peak[0], frame.monitor.output.peak[1]),
        std::max(frame.live.output.peak[0], frame.live.output.peak[1])};
}

// The analysis block the analysis thread turns into spectra.
void publishAnalysis(Data &d)
{
    // The number advances even when no block is handed over, so a gap between two received blocks
    // shows that something in between was left out or dropped.
    ++d.analysisSequence;
    auto &block = d.analysisStaging;
    if (d.graph) {
        // With a graph there is only something to analyse once an effect has been requested and
        // the graph has captured frames for it.
        if (d.analysisRequestedEffect == 0 || d.graphAnalysis.frames == 0)
            return;
        block.firstFrames = std::min<std::uint64_t>(d.graphAnalysis.frames, private_audio::maxRenderFrames);
        copySignal(block.first[0], d.graphAnalysis.input);
        copySignal(block.first[1], d.graphAnalysis.output);
        // The staging block is reused, so signals from earlier blocks remain in it. analysisView
        // goes by the effect id: when it is not 0, only the first two signals and firstFrames
        // count.
        block.secondFrames = 0;
        block.generation = d.inspectionGeneration;
        block.effectId = d.analysisRequestedEffect;
    } else {
        const auto &monitor = d.mixer->captures[0], &live = d.mixer->captures[1];
        block.firstFrames = monitor.frameCount;
        copySignal(block.first[0], monitor.eqInput);
        copySignal(block.first[1], monitor.eqOutput);
        copySignal(block.first[2], monitor.deesserDetector);
        block.secondFrames = live.frameCount;
        copySignal(block.second[0], live.eqInput);
        copySignal(block.second[1], live.eqOutput);
        copySignal(block.second[2], live.deesserDetector);
        // Effect id 0 selects the view of six signals, whose length is the smaller of the two
        // frame counts: 480 and 256 give 256.
        block.generation = 0;
        block.effectId = 0;
    }
    block.sequence = d.analysisSequence;
    // A full ring costs this block its analysis but does not make the producer wait.
    if (!d.analysisBlocks.push(block))
        d.analysisDrops.fetch_add(1, std::memory_order_relaxed); // read by the spectrum report
}

// One meter frame per block, and the analysis block the analysis thread turns into spectra.
void publishBlock(Data &d, std::uint64_t frames, std::uint64_t position)
{
    // The frame is built directly in the claimed slot and committed only when complete. With no
    // slot to claim, the meter frame is dropped, yet the analysis block is still offered.
    if (WasapiAudio::MeterFrame *slot = d.meterFrames.claim()) {
        buildMeterFrame(d, *slot, frames, position);
        d.meterFrames.commit();
    } else {
        d.meterDrops.fetch_add(1, std::memory_order_relaxed); // read by the status
    }
    publishAnalysis(d);
}

} // namespace

// Latches a failure for the control side: the hard flag, the native latch, the cause and the
// receipt. Asking the producer to stop is left to the caller through stop.
void WasapiAudio::Data::failBlock(BlockFailure code, bool stop)
{
    hardFailure.store(true, std::memory_order_release);
    private_audio::latchNativeFailure(safety.get(), lease.get(), sharedEmergency);
    // The first latched failure stays: it names the cause.
    BlockFailure none = BlockFailure::None;
    failureCode.compare_exchange_strong(none, code, std::memory_order_acq_rel);
    ReceiptState pending = ReceiptState::Pending;
    receiptState.compare_exchange_strong(pending, ReceiptState::Failed, std::memory_order_acq_rel);
    if (stop)
        stopRequest.store(true, std::memory_order_release);
}

// Runs one block in a fixed order: inputs, captures and voices, session render, device and
// endpoint output, then meters and timing. Each step reads buffers the one before it filled. False
// means the block was given up, and processedFrames then stays where it was.
bool WasapiAudio::Data::process(std::uint64_t frames)
{
    const bool shared = mode.load(std::memory_order_relaxed) == WasapiAudio::Shared;
    // The conditional binds last: a shared graph entry needs the graph and both plans, while any
    // other host needs only a graph or shared mode.
    const bool open = sharedGraphEntry ? graph && currentOutputPlan && currentInputPlan : graph || shared;
    if (!open) {
        // A host that is not open counts as a success with silent buffers. Its position does not
        // advance and no timing is recorded.
        zero(monitorOutput, frames);
        zero(liveOutput, frames);
        zero(silence, frames);
        return true;
    }
    // Checked before any block buffer is touched: every buffer holds maxRenderFrames frames.
    if (frames == 0 || frames > private_audio::maxRenderFrames || !mixer) {
        // Latched without a stop request. Returning here also keeps the mixer, which later steps
        // use, from being read when it is missing.
        failBlock(BlockFailure::Render, false);
        return false;
    }
    StageClock clock;
    processInputs(frames);
    const bool inputReady = currentInputPlan && currentInputPlan->valid;
    // Missing or invalid input ends the block only in shared mode without a shared graph entry.
    // Other hosts carry on.
    if (!inputReady && shared && !sharedGraphEntry) {
        failBlock(BlockFailure::Render, false);
        return false;
    }
    // Cleared first, so that the port is silent when no lane carries the microphone. A matching
    // lane replaces the content and is not added to it.
    zero(micPort, frames);
    if (currentInputPlan && ports.mic != 0)
        for (const auto &group : currentInputPlan->groups)
            for (const InputLane &lane : group->lanes)
                if (lane.sourceId == ports.mic)
                    std::copy(lane.block.begin(), lane.block.begin() + 2 * frames, micPort.begin());
    clock.endStage();

    // A port without a capture is cleared, since it would otherwise repeat the audio of an earlier
    // block.
    for (std::size_t slot = 0; slot < builtInCaptures.size(); ++slot) {
        auto &port = slot == 0 ? musicPort : systemPort;
        if (builtInCaptures[slot])
            builtInCaptures[slot]->render(port.data(), frames);
        else
            zero(port, frames);
    }
    renderEffectBlocks(frames);
    clock.endStage();

    // Leaving here skips the device writes, the meters and the new position for this block.
    if (!render(*this, frames))
        return false;
    clock.endStage();

    if (!writeOutputs(*this, frames))
        return false;
    publishEndpoints(*this, frames);
    clock.endStage();

    // The position at the end of this block. It is passed to the meters now but stored only after
    // publishing, because writeOutputs needs the old one.
    const std::uint64_t position = processedFrames.load(std::memory_order_relaxed) + frames;
    publishBlock(*this, frames, position);
    clock.endStage();

    updateMask();
    processedFrames.store(position, std::memory_order_relaxed); // read by the status
    // Compares the end of the block: with a quiet point of 1,000 and blocks of 480, the ends 480
    // and 960 fall short and 1,440 sets the flag.
    if (outputsHeld && position >= holdQuietAt)
        outputsQuiet.store(true, std::memory_order_relaxed); // a timing word; nothing is published through it
    recordTiming(blockTiming, clock, frames, position);
    return true;
}

} // namespace parv::engine
