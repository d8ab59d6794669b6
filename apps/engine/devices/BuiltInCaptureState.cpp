// The state object's "external" and "system": the snapshots of the built-in music and system captures.
// Main thread.

#include "runtime/Runtime.h"

#include "devices/CaptureSources.h"
#include "runtime/CoreState.h"

namespace parv::engine {

void Runtime::insertBuiltInCaptures(QJsonObject &state) const
{
    state.insert(QStringLiteral("external"), builtInCaptureSnapshot(false));
    state.insert(QStringLiteral("system"), builtInCaptureSnapshot(true));
}

void Runtime::beginStateLook() const
{
    core_->stateLook = ++core_->stateLooks;
}

void Runtime::endStateLook() const
{
    core_->stateLook = 0;
}

const QJsonObject &Runtime::builtInCaptureSnapshot(bool system) const
{
    const CoreState &core = *core_;
    if (core.capturesLook != core.stateLook || core.stateLook == 0) {
        core.lookedExternalCapture = core.captures->externalCapture.snapshot();
        core.lookedSystemCapture = core.captures->systemCapture.snapshot();
        core.capturesLook = core.stateLook;
    }
    return system ? core.lookedSystemCapture : core.lookedExternalCapture;
}

} // namespace parv::engine
