#pragma once

// A test's refusal of settings applies, asked by each apply before it changes anything (main thread).

#include <QString>

#include <functional>

namespace parv {
struct Settings;
}

namespace parv::engine::detail {

// Empty in the engine; a test sets it to refuse an apply with a message.
extern std::function<bool(const parv::Settings &next, QString &error)> settingsApplyRefusal;

} // namespace parv::engine::detail
