#pragma once

// Control thread: the state's "spectrum" object, described from the newest record the analysis thread
// published.

#include "audio/realtime/Spectrum.h"

#include <QJsonObject>

#include <cstdint>

namespace parv::engine {

struct SpectrumContext {
    std::uint64_t dropped = 0;             // analysis blocks the producer dropped
    bool graphRegistered = false;          // the host holds a session graph
    std::uint64_t inspectedEffect = 0;
    std::uint64_t inspectionGeneration = 0;
};

QJsonObject describeSpectrum(const private_audio::SpectrumRecord &newest, const SpectrumContext &context);

} // namespace parv::engine
