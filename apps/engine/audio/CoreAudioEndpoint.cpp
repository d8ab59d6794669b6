// Endpoint state set-up (control thread, before the device is shared), the fault latch and the armed
// predicate (any thread: lock-free, allocation-free).

#include "audio/CoreAudioEndpoint.h"

#include <cmath>

namespace parv::engine::private_audio::coreaudio {

namespace {

// Control starts in configure, which checks a Layout and its channel pairs, then sizes the ring,
// scratch buffers and, for an output, each lane's resampling kernel. These are allocated once, so
// the audio and producer threads need no allocation later. Afterwards invalidate records a fault
// in two atomics, the reason and the resource's state word, and armed compares that word with the
// run's word on each call. The name table is indexed by FaultReason, so its order must follow the
// enum.
const char *const faultNames[] = {"none", "device-change", "unspecified", "callback-overlap", "buffer-layout",
    "input-nonfinite", "input-overflow", "output-packet", "output-overflow", "output-nonfinite", "callback-window",
    "lane-clock", "converted-nonfinite"};

// The polyphase table: row p is a windowed sinc for a fractional position p / 256, normalised to sum 1.
void buildKernel(float (&kernel)[257][64], double cutoff)
{
    // The 257 rows cover fractions 0 to 1 inclusive. Row 256 is row 0 moved by one tap, so a
    // reader may use row p + 1 for every p below 256.
    for (int p = 0; p <= 256; ++p) {
        double sum = 0;
        for (int j = 0; j < 64; ++j) {
            const double x = (double(j) + double(p) / 256.0 - 32.0) * M_PI;
            const double cx = cutoff * x;
            // The centre tap (p = 0, j = 32) has x = 0, where sin(cx) / cx would be 0 / 0 and the
            // NaN would spread to the whole row through the sum.
            const double s = std::fabs(cx) < 1e-12 ? 1.0 : std::sin(cx) / cx;
            const double w = 0.5 + 0.5 * std::cos(x / 32.0);
            kernel[p][j] = float(cutoff * s * w);
            sum += kernel[p][j];
        }
        for (int j = 0; j < 64; ++j)
            kernel[p][j] = float(double(kernel[p][j]) / sum);
    }
}

} // namespace

const char *faultReasonName(std::uint32_t reason)
{
    return reason <= ConvertedNonfinite ? faultNames[reason] : "unspecified";
}

std::uint32_t Layout::channelSum() const
{
    std::uint32_t sum = 0;
    // The MaxBuffers bound keeps the read inside channels even for a layout that valid() has not
    // accepted.
    for (std::uint32_t i = 0; i < bufferCount && i < MaxBuffers; ++i)
        sum += channels[i];
    return sum;
}

bool Layout::valid() const
{
    if (sampleRate < 8000 || sampleRate > 384000 || bufferCount < 1 || bufferCount > MaxBuffers || maxFrames < 1
        || maxFrames > 8192)
        return false;
    // Integer samples may be narrower than their container, such as 24 bits in 4 bytes. Floats
    // must fill theirs, so alignedHigh is refused for them.
    if (isInteger) {
        if ((bytesPerSample != 2 && bytesPerSample != 3 && bytesPerSample != 4) || bitsPerSample < 16
            || bitsPerSample > 8 * bytesPerSample)
            return false;
    } else if ((bytesPerSample != 4 && bytesPerSample != 8) || bitsPerSample != 8 * bytesPerSample || alignedHigh) {
        return false;
    }
    std::uint32_t sum = 0;
    for (std::uint32_t i = 0; i < bufferCount; ++i) {
        if (channels[i] < 1)
            return false;
        sum += channels[i];
        // configure relies on this limit: its channel maps have MaxChannels entries and its output
        // mask has one bit per channel in 64 bits.
        if (sum > MaxChannels)
            return false;
    }
    // Both indices count from zero across all buffers. A one-channel device must set rightChannel
    // to 0, as the default 1 fails here.
    return leftChannel < sum && rightChannel < sum;
}

EndpointState::EndpointState(std::shared_ptr<audio::RunSafety> safety, std::uint64_t sessionId,
    std::uint64_t resourceId)
    : runSafety(std::move(safety))
{
    resourceSafety.sessionId = sessionId;
    resourceSafety.resourceId = resourceId;
}

bool EndpointState::configure(const Layout &given, bool isInput, const std::vector<Pair> &pairs)
{
    // One attempt per object: once totalChannels is set below, a later failure is final and
    // another call returns false.
    if (ring || totalChannels != 0 || !given.valid() || pairs.empty() || pairs.size() > MaxLanes || !runSafety)
        return false;
    layout = given;
    input = isInput;
    totalChannels = given.channelSum();
    // Numbers the channels across buffers: with channels {2, 1}, device channel 2 maps to buffer
    // 1, index 0.
    for (std::uint32_t b = 0, d = 0; b < layout.bufferCount; ++b) {
        for (std::uint32_t k = 0; k < layout.channels[b]; ++k, ++d) {
            channelBuffer[d] = b;
            channelInBuffer[d] = k;
        }
    }
    std::uint64_t used = 0;
    for (const Pair &pair : pairs) {
        if (pair.left >= totalChannels || pair.right >= totalChannels)
            return false;
        if (!input) {
            // Pairs {0, 1} and {1, 2} give masks 3 and 6, which share bit 1, so the second is
            // refused. Inputs skip this test and may read one channel into several lanes.
            const std::uint64_t bits = (std::uint64_t(1) << pair.left) | (std::uint64_t(1) << pair.right);
            if (pair.left == pair.right || (used & bits))
                return false; // no device channel belongs to two output lanes
            used |= bits;
        }
        auto lane = std::make_unique<Lane>();
        lane->left = pair.left;
        lane->right = pair.right;
        if (!input) {
            // Engine frames per device frame, about 1.088 at 44100 Hz.
            lane->step = double(EngineRate) / double(layout.sampleRate);
            // The cutoff is a fraction of the engine's Nyquist frequency. It drops with a slower
            // device, to about 0.864 at 44100 Hz, because content above that device's own Nyquist
            // would alias.
            buildKernel(lane->kernel, 0.94 * std::min(double(layout.sampleRate) / EngineRate, 1.0));
            lane->output.assign(std::size_t(2) * layout.maxFrames, 0.0f);
        }
        lanes.push_back(std::move(lane));
    }
    ring = std::make_unique<Ring>();
    ring->data = std::make_unique<std::uint8_t[]>(RingBytes);
    std::fill_n(ring->data.get(), RingBytes, std::uint8_t(0));
    frameScratch.assign(std::size_t(totalChannels) * std::max<std::uint32_t>(layout.maxFrames, MaxPacketFrames), 0.0f);
    if (input)
        return true;
    // Engine frames for the largest callback, with 1 % and two frames to spare: 512 frames at
    // 44100 Hz need 557.3, which gives 565.
    const std::size_t windowFrames =
        std::size_t(std::ceil(double(layout.maxFrames) * EngineRate / layout.sampleRate * 1.01)) + 2;
    window.assign(windowFrames * totalChannels, 0.0f);
    packetScratch.assign(std::size_t(totalChannels) * 4096 + HeaderBytes, 0);
    windowEpochs.assign(windowFrames * lanes.size(), 0);
    // One device period in engine frames, rounded up: 512 at 44100 Hz gives 558.
    const std::uint64_t n = (std::uint64_t(layout.periodFrames) * EngineRate + layout.sampleRate - 1) / layout.sampleRate;
    // The queue allowance must fit in half the ring. With 64 channels that permits n up to 3072,
    // since (3072 + 3072 + 2048) * 256 is exactly 2097152 bytes.
    return (n + std::max<std::uint64_t>(480, n) + 2048) * totalChannels * 4 <= RingBytes / 2;
}

const Layout &EndpointState::inputLayout() const
{
    // The direction this endpoint does not serve gets an all-zero layout, which valid() rejects.
    static const Layout none{0, 0, 0, 0, 0, 0, 0, 0, 0, false, false, {}};
    return input ? layout : none;
}

const Layout &EndpointState::outputLayout() const
{
    static const Layout none{0, 0, 0, 0, 0, 0, 0, 0, 0, false, false, {}};
    return input ? none : layout;
}

// Pass a FaultReason constant to reach the other overload: a plain integer converts to bool, so 3
// would be recorded as a device change.
void EndpointState::invalidate(bool deviceChange)
{
    invalidate(deviceChange ? DeviceChange : Unspecified);
}

void EndpointState::invalidate(FaultReason reason)
{
    std::uint32_t none = None;
    faultReason.compare_exchange_strong(none, reason); // the first reason stays
    using R = audio::NativeResourceSafety;
    std::uint32_t word = resourceSafety.state.load();
    // Only the caller that moves the phase from Clean to Raised goes on to settle or publish. A
    // failed exchange reloads word, so the loop retries after an unrelated change and ends once
    // another caller has raised it. The reason is stored first, so a thread that sees this call's
    // Raised also finds a reason.
    while (R::phase(word) == R::Clean) {
        if (resourceSafety.state.compare_exchange_weak(word, R::withPhase(word, R::Raised))) {
            if (input) {
                // An input's fault reaches the run through the producer's polling; nothing is published.
                std::uint32_t raised = R::withPhase(word, R::Raised);
                // Stops as well when another thread has already moved the phase on from Raised.
                while (R::phase(raised) == R::Raised
                    && !resourceSafety.state.compare_exchange_weak(raised, R::withPhase(raised, R::Settled))) {
                }
            } else {
                resourceSafety.publish(*runSafety, R::Raised);
            }
            return;
        }
    }
}

bool EndpointState::armed() const
{
    const std::uint64_t run = runSafety->load();
    const std::uint32_t lease = resourceSafety.state.load();
    // The token sits in bits 8 to 31 of both words: run 0x1200 with lease 0x1201 is armed, while
    // run 0x1201 has a flag set and is not. The two loads are separate, so the answer holds only
    // for the moment and must be asked again.
    return (run & 0xFF) == 0 && (lease & 0x1F) == 1 && (lease >> 8) == std::uint32_t((run >> 8) & 0xFFFFFF);
}

} // namespace parv::engine::private_audio::coreaudio
