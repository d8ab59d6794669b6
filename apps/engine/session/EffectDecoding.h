#pragma once

class QJsonObject;
class QString;

namespace parv::session {
struct Effect;
}

namespace parv::engine {

// Strict decoder of one effect item's "parameters": exactly the kind's keys, every value of its JSON
// type and inside its range, the cross-field rules; fills `type` and the kind's block of `effect`.
// On refusal returns false with one Chinese message in `error`; the record may then be partly
// written and must be discarded. On success `error` is left alone. Pure; any thread.
bool decodeModule(QString const &kind, QJsonObject const &parameters, session::Effect &effect, QString &error);

} // namespace parv::engine
