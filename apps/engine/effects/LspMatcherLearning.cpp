// Control thread: the matcher's reference learning. It blocks its caller while the unit's worker
// loads the reference file, then runs the voice through the unit; the cancel flag is polled
// between steps.
#include "effects/LspModuleData.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace parv::opensource {

namespace {

constexpr int kReadyAttempts = 500;
constexpr auto kReadyPoll = std::chrono::milliseconds(5);
constexpr int kBandThresholds = 10;
constexpr char const *kSilentBlockFailed = "Matcher could not process a silent block";

bool cancelled(std::atomic<bool> const *cancel)
{
    // Only a yes or no is read; nothing else is published through the flag.
    return cancel && cancel->load(std::memory_order_relaxed);
}

bool silentBlock(LspModule::Data &d)
{
    d.input.fill(0.0f);
    const auto frames = static_cast<std::uint32_t>(d.format.maxFrames);
    return parv_lsp_process(d.unit, d.input.data(), nullptr, d.output.data(), frames) == 1;
}

} // namespace

bool LspModule::learnReference(std::string const &referencePath, float const *voice, std::size_t frames,
    std::atomic<bool> const *cancel, std::string &error)
{
    Data &d = *d_;
    if (d.type != "oss.matcher" || !d.unit || !voice || frames < std::size_t(d.format.sampleRate)) {
        error = "Matcher requires at least one second of valid voice";
        return false;
    }
    // Static input, reference from the file, no tracking of dynamic profiles.
    if (!setParameters({{"in_src", 0.0f}, {"ref_src", 2.0f}, {"blend", 50.0f}, {"profile", 0.0f}, {"capture", 0.0f},
                           {"track", 0.0f}},
            error))
        return false;
    // A NUL inside the path would hand the unit a different, shorter path.
    if (referencePath.find('\0') != std::string::npos
        || parv_lsp_set_path(d.unit, "file", referencePath.c_str()) != 1) {
        error = "Matcher reference file path was refused";
        return false;
    }

    float ready = 0.0f;
    for (int attempt = 0; attempt < kReadyAttempts; ++attempt) {
        if (cancelled(cancel)) {
            error = "Cancelled";
            return false;
        }
        if (!silentBlock(d)) {
            error = kSilentBlockFailed;
            return false;
        }
        float value = 0.0f;
        if (parv_lsp_get(d.unit, "fprdy", &value) == 1)
            ready = value;
        if (ready > 0.5f)
            break;
        if (attempt + 1 < kReadyAttempts)
            std::this_thread::sleep_for(kReadyPoll);
    }
    if (ready < 0.5f) {
        error = "Reference file did not yield a valid spectrum";
        return false;
    }

    parv_lsp_set(d.unit, "limit", 1.0f);
    for (int band = 1; band <= kBandThresholds; ++band) {
        parv_lsp_set(d.unit, ("amp_" + std::to_string(band)).c_str(), 6.0f);
        parv_lsp_set(d.unit, ("red_" + std::to_string(band)).c_str(), -6.0f);
    }
    parv_lsp_set(d.unit, "profile", 1.0f);

    const std::size_t chunk = d.format.maxFrames;
    for (std::size_t at = 0; at < frames; at += chunk) {
        if (cancelled(cancel)) {
            error = "Cancelled";
            return false;
        }
        const auto n = static_cast<std::uint32_t>(std::min(chunk, frames - at));
        if (parv_lsp_process(d.unit, voice + 2 * at, nullptr, d.output.data(), n) != 1) {
            error = "Matcher analysis failed";
            return false;
        }
    }

    parv_lsp_set(d.unit, "profile", 0.0f);
    parv_lsp_set(d.unit, "match", 1.0f);
    bool settled = silentBlock(d);
    parv_lsp_set(d.unit, "match", 0.0f);
    for (int i = 0; i < 3; ++i)
        settled = settled && silentBlock(d);
    if (!settled) {
        error = kSilentBlockFailed;
        return false;
    }

    parv_lsp_profile_header header{};
    if (parv_lsp_profile_get(d.unit, 0, &header, nullptr, 0) == 0
        || parv_lsp_profile_get(d.unit, 2, &header, nullptr, 0) == 0) {
        error = "Learned voice/reference profiles are incomplete";
        return false;
    }
    updateLspTiming(d);
    reset();
    return true;
}

} // namespace parv::opensource
