#pragma once

// Arming one of the eight sound-effect voices from a request's play controls: trim, gain, sends, fades, loop,
// preview and the trigger action, and the choice of its slot. Pure, main thread.

#include "sources/EffectClipCache.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace parv::engine {

// Arms a voice for a clip of sampleCount interleaved samples, without clip data. reserved: bit i set when
// slot i must not be taken. The armed slot, or -1 with a message and the voices unchanged.
int startEffectVoiceRange(EffectVoices &voices, std::int64_t sampleCount, const QJsonObject &controls,
                          QString &error, std::uint8_t reserved);

// The same for an in-memory clip, which the armed voice then holds.
int startEffectVoice(EffectVoices &voices, std::shared_ptr<const std::vector<float>> pcm,
                     const QJsonObject &controls, QString &error, std::uint8_t reserved);

// A route's send controls with "monitor", "live" and every "mixes" gain set to 0, so its tail rings out
// unheard.
QJsonObject silencedEffectControls(const QJsonObject &controls);

} // namespace parv::engine
