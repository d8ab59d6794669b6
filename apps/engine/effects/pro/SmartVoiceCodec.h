#pragma once

#include "effects/ProVoiceSettings.h"

#include <array>
#include <cstdint>

class QJsonObject;
class QString;

// JSON codec of the smart-voice settings and of its control state. Pure functions; any thread.
namespace parv::pro {

struct ControlState {
    Settings settings;
    std::int32_t scene = 1; // 0..4
    bool frozen = false;
    std::array<bool, 7> locks{};
};

// Every field of the record, floats widened exactly to double; never fails.
QJsonObject encodeSettings(Settings const &settings);

// Strict decode: exact key sets, schema version 1, types, ranges, crossover spacing and the pitch
// scale. Replaces `settings` and clears `error` only on success; otherwise one message and the
// record untouched.
bool decodeSettings(QJsonObject const &object, Settings &settings, QString &error);

QJsonObject encodeControlState(ControlState const &state);
bool decodeControlState(QJsonObject const &object, ControlState &state, QString &error);

} // namespace parv::pro
