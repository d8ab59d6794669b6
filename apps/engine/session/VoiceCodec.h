#pragma once

class QJsonObject;
class QJsonValue;
class QString;

namespace parv {
struct VoiceSettings;
}

namespace parv::engine {

// The JSON form of a voice chain: one key per field (65), floats widened exactly to double.
QJsonObject encodeVoice(VoiceSettings const &voice);

// Sets the field named by key. Refuses an unknown key ("未知处理参数：<key>") or a value of the wrong
// JSON type or outside the field's range ("参数类型或范围无效：<key>"); never clamps. On failure the
// record is unchanged and the error is replaced; on success the error is left alone.
bool setVoiceField(VoiceSettings &voice, QString const &key, QJsonValue const &value, QString &error);

} // namespace parv::engine
