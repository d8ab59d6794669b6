#pragma once

// The argument checks of "previewGain", "previewMute", "monitorCopyPolicy" and "audioMode": each takes the
// whole "args" (exactly one key) and answers the value, or nothing when the request is malformed.

#include <QJsonObject>
#include <QString>

#include <optional>

namespace parv::engine {

// "gainDb": null (exactly 0) or a finite -60..0 dB, as a linear gain.
std::optional<float> previewGainArgument(const QJsonObject &args);
// "muted": a JSON boolean.
std::optional<bool> previewMutedArgument(const QJsonObject &args);
// "policy": true for "allow-copy", false for "protect".
std::optional<bool> copyMonitorArgument(const QJsonObject &args);
// "mode": "shared" or "exclusive-low-latency".
std::optional<QString> audioModeArgument(const QJsonObject &args);

} // namespace parv::engine
