#pragma once

class QJsonArray;

namespace parv::engine {

// The voice changer's preset library: 11 rows, each with a complete 16-key parameter object.
// Built anew on every call; pure.
QJsonArray voiceChangerPresets();

} // namespace parv::engine
