#pragma once

// What the files of leased audio share: the staleness of a request, the running-session step and native fault
// check of each completion pass, the routing values a start persists. Main thread.

#include "audio/RunSafety.h"
#include "runtime/RoutingSettingsWrite.h"

#include <QString>

class QJsonObject;

namespace parv::engine {

class Runtime;
struct AudioDeviceRequest;

// The request no longer describes the runtime: its prepare operation, its ticket against the word, or the
// owner generation, session revision or routing revision it was stamped with moved on.
bool requestStale(const Runtime &runtime, const AudioDeviceRequest &request, const audio::RunSafety::State &word);
// The start's stop flag is set.
bool requestStopped(const AudioDeviceRequest &request);

// Confirmation of the running session's safety settings and resume, and its native faults (completion pass).
void pollRunningSessionSafety(Runtime &runtime);
void checkNativeFault(Runtime &runtime);

// The routing values a start persists for a scene, the workspace's own values merged over them.
SettingsValues routingStartValues(const AudioDeviceRequest &request, const QString &scene,
                                  const SettingsValues &workspace);

// "原生音频设备失效 0x…": the host status's "hresult" as 8 lower-case hexadecimal digits.
QString nativeFailureMessage(const QJsonObject &hostStatus);

} // namespace parv::engine
