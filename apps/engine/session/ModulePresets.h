#pragma once

class QJsonArray;
class QString;

namespace parv::engine {

// Factory presets of an effect kind: [{"name", "parameters"}], "默认参数" first (except the voice
// changer's library). Positions are fixed: scene templates pick presets by position. Pure.
QJsonArray modulePresets(QString const &kind);

} // namespace parv::engine
