#pragma once

// The "audioSafety" block: why the engine is silent, decoded from one load of the run-safety word, beside the
// audio lifecycle, the device-work report, the control ownership and the last start's output-binding
// decision. Main thread.

#include <QJsonObject>
#include <QString>

#include <cstdint>

namespace parv::engine {

// What the block shows, gathered from the runtime; tests set it by hand.
struct AudioSafetyReading
{
    std::uint64_t word = 0; // the run-safety word, loaded once
    std::uint32_t phase = 1;
    std::uint64_t generation = 0;
    bool cleanupPending = false;
    // The initial-output-binding decision of the last start; branch 0 when none is recorded.
    std::uint8_t branch = 0;
    std::int32_t bindingIndex = -1;
    std::int32_t left = -1;
    std::int32_t right = -1;
    bool mixPresent = false;
    std::uint64_t branchGeneration = 0;
    QString engineInstance;
    std::uint64_t ownerGeneration = 0;
    bool mutationBusy = false;
    bool inventoryComplete = false;
    bool declarationWorkPending = false;
    QJsonObject deviceWork;

    friend bool operator==(const AudioSafetyReading &, const AudioSafetyReading &) = default;
};

QJsonObject audioSafetyBlock(const AudioSafetyReading &reading);

} // namespace parv::engine
