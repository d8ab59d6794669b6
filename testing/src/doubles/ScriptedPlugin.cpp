// render, renderState and invalidateHistory run on the graph's (producer) thread: no allocation, no lock.
// The setters run on the test's thread between blocks.
#include <parv/testing/ScriptedPlugin.h>

#include <algorithm>

namespace parv::testing {

using plugins::PluginStatus;

namespace {

// Statuses after which the instance never renders again and keeps its status.
bool terminal(PluginStatus s)
{
    return s == PluginStatus::Crashed || s == PluginStatus::ProtocolError || s == PluginStatus::ProcessingError
        || s == PluginStatus::Cancelled || s == PluginStatus::HistoryInvalidated
        || s == PluginStatus::DeadlineOverload;
}

} // namespace

// Both buffers hold interleaved stereo, two floats per frame, so a latency of 480 frames makes a
// ring of 960 floats. They get their full size here because render may not allocate.
ScriptedPlugin::ScriptedPlugin(Options options)
    : options_(options), gain_(options.gain), delay_(2 * std::uint64_t(options.latencyFrames), 0.0f),
      sidechainRecord_(2 * options.sidechainRecordFrames, 0.0f)
{
}

// Each render that passes its checks takes one result from the list in order; once the list is
// used up, steady answers every further one. An empty list makes steady apply at once. A new
// script replaces what was left of the old one.
void ScriptedPlugin::scriptRenders(std::initializer_list<plugins::RenderResult> results, plugins::RenderResult steady)
{
    script_.assign(results);
    scriptPosition_ = 0;
    steady_ = steady;
}

// Starts a new stream: renders that still expect the old generation are held, and the cleared ring
// keeps old audio out of the new stream. With hasHistory_ down, invalidateHistory only counts its
// calls until another block has rendered.
void ScriptedPlugin::bumpStreamGeneration()
{
    generation_.fetch_add(1, std::memory_order_relaxed);
    std::fill(delay_.begin(), delay_.end(), 0.0f);
    delayPosition_ = 0;
    hasHistory_ = false;
}

bool ScriptedPlugin::dryFallbackAllowed() const
{
    return dryFallback_ && !historyInvalid();
}

// The order decides the answer: lost history or a terminal status fails before a held status is
// looked at, and the latency is compared only for a Ready instance. A negative expected latency
// skips that comparison, which is how render calls it.
plugins::RenderResult ScriptedPlugin::renderState(std::int64_t expectedLatencyFrames) const
{
    const PluginStatus s = status();
    if (historyInvalid() || terminal(s))
        return plugins::kRenderFailed;
    if (s == PluginStatus::TransportHeld || s == PluginStatus::ControlUnresponsive)
        return plugins::kRenderHeld;
    if (s != PluginStatus::Ready)
        return plugins::kRenderFailed;
    if (expectedLatencyFrames >= 0 && expectedLatencyFrames != std::int64_t(options_.latencyFrames))
        return plugins::kRenderFailed;
    return plugins::kRenderOk;
}

plugins::RenderResult ScriptedPlugin::nextResult()
{
    if (scriptPosition_ < script_.size())
        return script_[scriptPosition_++];
    return steady_;
}

plugins::RenderResult ScriptedPlugin::render(float const *input, float const *sidechain, float *output,
    std::uint32_t frames, std::uint64_t expectedStreamGeneration)
{
    ++renderCalls_;
    lastExpectedGeneration_ = expectedStreamGeneration;
    // Silence is limited to the burst size, so with a maximum of 512 a call for 600 frames fails
    // with only the first 512 cleared.
    const std::uint32_t capacity = std::min(frames, options_.maxBurstFrames);
    auto silence = [&](plugins::RenderResult result) {
        if (output)
            std::fill_n(output, 2 * std::uint64_t(capacity), 0.0f);
        return result;
    };
    if (!input || !output || frames > options_.maxBurstFrames)
        return silence(plugins::kRenderFailed);
    if (const plugins::RenderResult state = renderState(-1); state != plugins::kRenderOk)
        return silence(state);
    // An expected generation of 0 means the caller doesn't check. A mismatch is held, not failed,
    // and like the refusals above it uses up no scripted result.
    if (expectedStreamGeneration != 0 && expectedStreamGeneration != streamGeneration())
        return silence(plugins::kRenderHeld);

    const plugins::RenderResult result = nextResult();
    // A late block still runs through the whole path, so the delay ring, the frame count and the
    // sidechain record move on as for a good one; only its output is silenced afterwards. Other
    // results leave the ring untouched.
    if (result == plugins::kRenderOk || result == plugins::kRenderLate) {
        hasHistory_ = true;
        const std::uint64_t latency = options_.latencyFrames;
        for (std::uint32_t f = 0; f < frames; ++f) {
            float in[2] = {input[2 * f], input[2 * f + 1]}; // read first: output may be input
            if (latency > 0) {
                float *slot = &delay_[2 * delayPosition_];
                // The swap stores the new sample and takes out the one written latency frames
                // earlier. With a latency of 2, the inputs 1, 2, 3, 4 come out as 0, 0, 1, 2
                // before gain. The ring keeps samples without gain.
                std::swap(in[0], slot[0]);
                std::swap(in[1], slot[1]);
                delayPosition_ = (delayPosition_ + 1) % latency;
            }
            output[2 * f] = in[0] * gain_;
            output[2 * f + 1] = in[1] * gain_;
        }
        renderedFrames_ += frames;
        if (sidechain) {
            // The record has a fixed size and keeps the earliest frames: with room for 100 and 90
            // already stored, a block of 64 adds 10 and the rest is dropped. Once it is full, kept
            // is 0 and nothing is copied.
            const std::uint64_t room = sidechainRecord_.size() / 2 - sidechainFrames_;
            const std::uint64_t kept = std::min<std::uint64_t>(room, frames);
            std::copy_n(sidechain, 2 * kept, sidechainRecord_.begin() + std::ptrdiff_t(2 * sidechainFrames_));
            sidechainFrames_ += kept;
        } else {
            ++rendersWithoutSidechain_;
        }
        if (result == plugins::kRenderLate) {
            ++lateBlocks_;
            silence(result);
        }
    } else {
        silence(result);
    }
    // Comes after the block has been rendered, so the chosen call still returns its own result and
    // the next one that expects the old generation is held. The number counts all calls to render,
    // refused ones too, but a refused call returns before reaching this point. 0 turns it off.
    if (bumpAtRender_ != 0 && bumpAtRender_ == renderCalls_) {
        generation_.fetch_add(1, std::memory_order_relaxed);
        std::fill(delay_.begin(), delay_.end(), 0.0f);
        delayPosition_ = 0;
    }
    return result;
}

void ScriptedPlugin::invalidateHistory()
{
    ++invalidateCalls_;
    // Before any block has rendered there is no history to lose, so the call is counted and the
    // instance stays usable.
    if (!hasHistory_)
        return;
    historyInvalid_.store(true, std::memory_order_relaxed);
    PluginStatus s = status();
    // The exchange succeeds only if the status is still the one just read, so a Cancelled stored
    // in between is not overwritten.
    if (!terminal(s))
        status_.compare_exchange_strong(s, PluginStatus::HistoryInvalidated, std::memory_order_relaxed);
}

plugins::PluginSnapshot ScriptedPlugin::snapshot() const
{
    plugins::PluginSnapshot s;
    s.status = status();
    s.pluginLatencyFrames = options_.latencyFrames;
    s.tailFrames = options_.tailFrames;
    s.submittedBlocks = renderCalls_;
    // Late blocks are taken off, but refused calls are not: 10 calls with 2 late ones report 8.
    s.processedBlocks = renderCalls_ - lateBlocks_;
    s.lateBlocks = lateBlocks_;
    s.callbackCount = renderCalls_;
    s.streamGeneration = streamGeneration();
    s.sampleRate = std::uint32_t(options_.sampleRate);
    s.quantumFrames = options_.maxBurstFrames;
    s.maxBurstFrames = options_.maxBurstFrames;
    s.controlAvailable = controlAvailable_;
    s.parameterRevision = parameterRevision_.load(std::memory_order_relaxed);
    s.restartFlags = restartFlags_.load(std::memory_order_relaxed);
    s.faultStatus = PluginStatus::Ready;
    return s;
}

// Shared by the control calls: counts the call, clears the error and the reply, then either fails
// or hands out the scripted reply. A scripted failure takes precedence over a terminal status in
// choosing the message. A null reply suits calls that return no text.
bool ScriptedPlugin::answer(std::string *reply, std::string &error)
{
    ++controlCalls_;
    error.clear();
    if (reply)
        reply->clear();
    if (!controlSucceeds_ || terminal(status())) {
        error = controlSucceeds_ ? std::string("插件隔离状态需要重新加载插件") : controlMessage_;
        return false;
    }
    if (reply)
        *reply = controlReply_;
    return true;
}

bool ScriptedPlugin::parameter(std::uint32_t, double, std::int32_t, std::string &error)
{
    return answer(nullptr, error);
}

bool ScriptedPlugin::metadataJson(std::string &reply, std::string &error, bool)
{
    return answer(&reply, error);
}

bool ScriptedPlugin::saveState(std::string &state, std::string &error)
{
    return answer(&state, error);
}

bool ScriptedPlugin::snapshotActiveState(plugins::ActivePluginState &result, std::string &error)
{
    if (!activeStateSnapshot_) {
        // This refusal doesn't go through answer, so the call has to be counted here.
        ++controlCalls_;
        error = "插件 Worker 不支持持续处理期间的状态快照";
        return false;
    }
    if (!answer(&result.state, error))
        return false;
    result.parameterRevision = parameterRevision_.load(std::memory_order_relaxed);
    result.streamGeneration = streamGeneration();
    result.latencyFrames = options_.latencyFrames;
    // fetch_add returns the old count, so adding 1 numbers the snapshots from 1. The bump follows
    // the copy into result, which leaves the caller with a state whose revision is already out of
    // date.
    if (activeSnapshots_.fetch_add(1, std::memory_order_relaxed) + 1 == bumpAtActiveSnapshot_)
        bumpParameterRevision();
    return true;
}

bool ScriptedPlugin::saveRetiringState(std::string &state, std::string &information, std::string &error)
{
    if (!answer(&state, error))
        return false;
    information = controlReply_;
    // Reached only after a successful answer, so a refused save leaves the history flag as it was.
    historyInvalid_.store(true, std::memory_order_relaxed);
    return true;
}

bool ScriptedPlugin::openEditor(unsigned long ownerWindow, std::string &error)
{
    // Refused ahead of answer, so this case doesn't add to controlCalls_.
    if (ownerWindow != 0) {
        error = "native macOS editor requires a worker-owned window";
        return false;
    }
    return answer(nullptr, error);
}

bool ScriptedPlugin::closeEditor(std::string &error)
{
    return answer(nullptr, error);
}

bool ScriptedPlugin::reconfigure(std::string &error)
{
    return answer(nullptr, error);
}

bool ScriptedPlugin::resume(std::string &error)
{
    if (!answer(nullptr, error))
        return false;
    // Bumped only on success; a failed resume keeps the generation and the delayed audio.
    bumpStreamGeneration();
    return true;
}

void ScriptedPlugin::requestCancel()
{
    status_.store(PluginStatus::Cancelled, std::memory_order_relaxed);
}

void ScriptedPlugin::cancel()
{
    ++cancelCalls_;
    status_.store(PluginStatus::Cancelled, std::memory_order_relaxed);
}

void ScriptedPlugin::containControlFailure()
{
    ++containCalls_;
    // Every call is counted, but the failure is marked as contained only when the status is
    // ControlUnresponsive at that moment.
    if (status() == PluginStatus::ControlUnresponsive)
        controlFailureContained_ = true;
}

} // namespace parv::testing
