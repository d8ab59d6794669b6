#pragma once

// The graph-host part of the audio host's private state: what the producer needs to render the session
// graph (or the fixed mixer) and shape the monitor output. Everything is sized at construction or at the
// start of a session; the producer only reads and writes in place.

#include "audio/WasapiAudio.h"
#include "graph/InspectionRecords.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>

namespace parv {
class Mixer;
}

namespace parv::session {
class SessionGraph;
struct SourceBlock;
struct DenoiseTransitionProof;
} // namespace parv::session

namespace parv::engine {
class ExternalMusic;
}

namespace parv::engine::private_audio {

class MonitorStage;

// One block buffer: up to 1024 interleaved stereo frames.
using BlockBuffer = std::array<float, 2048>;

struct MonitorHandover {
    std::uint64_t oldMix = 0;
    std::uint64_t newMix = 0;
    std::uint32_t framesDone = 0;
};

struct CaptureSlot {
    std::uint64_t sourceId = 0;
    ExternalMusic *music = nullptr;
    BlockBuffer block{};
};

class SessionAudioHost {
public:
    explicit SessionAudioHost(std::atomic<bool> &emergency);
    ~SessionAudioHost();
    SessionAudioHost(const SessionAudioHost &) = delete;
    SessionAudioHost &operator=(const SessionAudioHost &) = delete;

    // Producer thread: collect the sources, run the graph (or the fixed mixer) and shape the monitor output.
    template <class Host>
    bool render(Host &host, std::uint64_t frames);
    // Producer thread: run the installed loudness comparison on this block's sources.
    template <class Host>
    bool compare(Host &host, const parv::session::SourceBlock *blocks, std::uint64_t count, std::uint64_t frames);
    // Producer thread: installs the command's graph, monitor stage and ports, carrying the running state of the
    // installed ones over; retires the old graph's serial first. False (nothing changed) when the ring is full.
    template <class Command, class Ring>
    bool installGraph(const Command &command, Ring &retiredGraphs, std::atomic<std::uint64_t> &formalEpoch,
                      parv::session::DenoiseTransitionProof proof);

    // --- graph-host state (block render, monitor stage) ---
    std::atomic<bool> *sharedEmergency = nullptr;
    bool hostEmergency = true;
    bool outputsHeld = false; // a scene switch holds every output silent between its steps
    // The outputs fade out into the hold and in after it over 5 ms: the render goes on beneath the silence,
    // in the middle of its signal at either end.
    static constexpr std::uint32_t holdFadeLength = 240;
    std::uint32_t holdFadeLeft = 0;
    // A graph installed under the hold plays its own audio only once its latency has passed: a fresh chain's
    // delay lines hold silence until then, and its sound starts where its input stands. Released sooner, the
    // fade-in waits for it (the processed-frame count from which the new graph's audio is what it renders).
    std::uint64_t holdSettledAt = 0;
    // The processed-frame count at which the devices have played what was queued at the hold and its fade;
    // from then on the held silence is what they play (set by the producer, waited for by the hold's sender).
    std::uint64_t holdQuietAt = 0;
    std::atomic<bool> outputsQuiet{false};
    // Producer thread: held, and the devices play only the held silence. Relaxed: the producer wrote the word.
    bool outputsHeldQuiet() const { return outputsHeld && outputsQuiet.load(std::memory_order_relaxed); }
    // Producer thread: the outputs play the held silence in a block that starts at `position`: held and faded
    // out, or released from silence while the graph installed under the hold still fills its latency.
    bool holdSilent(std::uint64_t position) const
    {
        return outputsHeld ? holdFadeLeft == 0 : holdFadeLeft == holdFadeLength && position < holdSettledAt;
    }
    std::atomic<std::uint64_t> inspectedEffect{0};
    std::atomic<std::uint64_t> inspectionGeneration{1}; // advanced by both inspectEffect and the producer
    std::atomic<std::uint64_t> duckMix{0};
    std::atomic<std::uint64_t> duckTarget{0};
    std::uint64_t currentAuditionEffect = 0;
    std::uint64_t requestedAuditionEffect = 0;
    parv::session::AuditionMode currentAuditionMode = parv::session::AuditionMode::Off;
    parv::session::AuditionMode requestedAuditionMode = parv::session::AuditionMode::Off;
    float auditionFade = 1.0f;
    // Written by the producer, read by the status at any time.
    std::atomic<bool> copyMonitoringAllowed{true};
    std::atomic<bool> copyPresent{false};
    std::atomic<bool> previewBlocked{false};
    std::atomic<bool> additionalMonitorBlocked{false};
    std::atomic<float> previewGainTarget{1.0f}; // written by the control side, read per block
    float appliedPreviewGain = 1.0f;
    std::unordered_map<std::uint64_t, std::shared_ptr<parv::session::SessionGraph>> graphRegistry;
    std::unordered_map<std::uint64_t, std::shared_ptr<MonitorStage>> monitorStageRegistry;
    parv::session::SessionGraph *graph = nullptr;
    WasapiAudio::SessionPorts ports{}; // producer side; the control side asks installedPorts()
    std::uint64_t graphIdentity = 0;
    std::unique_ptr<parv::Mixer> mixer;
    std::unique_ptr<MonitorStage> ownMonitorStage;
    MonitorStage *monitorStage = nullptr;

    // Block buffers.
    std::array<BlockBuffer, 8> voiceBlocks{};
    std::array<std::uint64_t, 8> voiceSources{};
    BlockBuffer micPort{};
    BlockBuffer musicPort{};
    BlockBuffer systemPort{};
    BlockBuffer effectMonitorSend{};
    BlockBuffer effectLiveSend{};
    BlockBuffer effectsBus{};
    BlockBuffer previewBus{};
    BlockBuffer monitorOutput{};
    BlockBuffer liveOutput{};
    BlockBuffer silence{};
    BlockBuffer mixerScratch{};

    std::int32_t monitorPathLatency = 0;
    std::uint64_t previewMix = 0;
    MonitorHandover monitorHandover{};
};

} // namespace parv::engine::private_audio
