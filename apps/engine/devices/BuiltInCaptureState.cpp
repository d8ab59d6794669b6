// The state object's "external" and "system": the snapshots of the built-in music and system captures.
// Main thread.

#include "runtime/Runtime.h"

#include "devices/CaptureSources.h"
#include "runtime/ChangeWatch.h"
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
    QJsonObject &looked = system ? core.lookedSystemCapture : core.lookedExternalCapture;
    quint64 &at = system ? core.systemCaptureLook : core.externalCaptureLook;
    if (at != core.stateLook || core.stateLook == 0) {
        looked = (system ? core.captures->systemCapture : core.captures->externalCapture).snapshot();
        at = core.stateLook;
    }
    return looked;
}

void Runtime::builtInCaptureInputs(bool system, BlockInputs &inputs) const
{
    // A stopped source is reset whole: its snapshot follows from these four alone.
    ExternalMusic &source = system ? core_->captures->systemCapture : core_->captures->externalCapture;
    inputs << source.active();
    if (source.active())
        inputs << builtInCaptureSnapshot(system);
    else
        inputs << int(source.semantics()) << source.loopback().state() << source.loopback().errorCode()
               << platform::LoopbackCapture::restartRequired();
}

} // namespace parv::engine
