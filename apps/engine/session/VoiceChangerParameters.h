#pragma once

class QJsonObject;
class QString;

namespace parv::effects {
struct VoiceChangerSettings;
}

namespace parv::engine {

// The 16-key default "parameters" object of a voice changer.
QJsonObject voiceChangerDefaults();

// Per key: "default" and "type"; for the 14 numbers also "min", "max", "unit" and "integer".
QJsonObject voiceChangerParameterMetadata();

// Strict decode; writes `settings` and clears `error` only on success.
// Every refusal: "变声参数必须完整、有限且在有效范围内".
bool decodeVoiceChangerParameters(QJsonObject const &parameters, effects::VoiceChangerSettings &settings,
                                  QString &error);

} // namespace parv::engine
