#pragma once

// A plug-in handle whose status a test sets, and the default document with VST3 effects on the
// microphone's chain: what recovery readiness and the microphone tickets look at.

#include "plugins/IsolatedPlugin.h"
#include "session/EffectDefaults.h"
#include "session/SessionModel.h"

#include <QJsonArray>
#include <QJsonObject>

#include <atomic>
#include <cstring>

namespace parv::testing {

class FakeIsolatedPlugin : public plugins::IsolatedPlugin {
public:
    plugins::PluginStatus currentStatus = plugins::PluginStatus::Ready;

    std::int32_t sampleRate() const override { return 48000; }
    std::uint32_t maxBurstFrames() const override { return 1024; }
    bool sidechainEnabled() const override { return false; }
    std::uint32_t latencyFrames() const override { return 0; }
    std::uint32_t tailFrames() const override { return 0; }
    std::uint64_t streamGeneration() const override { return 1; }
    bool dryFallbackAllowed() const override { return false; }
    plugins::PluginStatus status() const override { return currentStatus; }
    plugins::RenderResult renderState(std::int64_t) const override { return plugins::kRenderHeld; }
    plugins::RenderResult render(float const *, float const *, float *, std::uint32_t, std::uint64_t) override
    {
        return plugins::kRenderFailed;
    }
    void invalidateHistory() override { currentStatus = plugins::PluginStatus::HistoryInvalidated; }
    plugins::PluginSnapshot snapshot() const override
    {
        plugins::PluginSnapshot s;
        s.status = currentStatus;
        return s;
    }
};

// A ready handle that passes its input through and counts the buffers the audio thread gave it.
class PassThroughPlugin final : public FakeIsolatedPlugin {
public:
    bool dryFallbackAllowed() const override { return true; }
    plugins::RenderResult renderState(std::int64_t) const override { return plugins::kRenderOk; }
    plugins::RenderResult render(float const *input, float const *, float *output, std::uint32_t frames,
        std::uint64_t) override
    {
        if (input != output)
            std::memmove(output, input, sizeof(float) * frames);
        rendered.fetch_add(1, std::memory_order_relaxed); // a count; nothing is published through it
        return plugins::kRenderOk;
    }
    void requestCancel() override { cancelRequests.fetch_add(1, std::memory_order_relaxed); }
    std::atomic<int> rendered{0};
    std::atomic<int> cancelRequests{0};
};

inline QJsonObject vst3Effect(const QString &id, bool enabled = true)
{
    QJsonObject parameters = engine::moduleDefaults("vst3");
    parameters["modulePath"] = "/nonexistent/" + id + ".vst3";
    parameters["classId"] = "0123456789abcdefABCDEF0123456789";
    return {{"id", id}, {"type", "vst3"}, {"enabled", enabled}, {"parameters", parameters}};
}

// The default document with the effects appended to the first channel's chain (the microphone's).
inline QJsonObject microphoneChainDocument(const QJsonArray &effects)
{
    QJsonObject document = engine::SessionModel::defaults();
    QJsonArray channels = document.value("channels").toArray();
    QJsonObject mic = channels.at(0).toObject();
    QJsonArray chain = mic.value("effects").toArray();
    for (const QJsonValue &effect : effects)
        chain.append(effect);
    mic.insert("effects", chain);
    channels.replace(0, mic);
    document.insert("channels", channels);
    return document;
}

} // namespace parv::testing
