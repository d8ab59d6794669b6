// The state object's "external" and "system": the snapshots of the built-in music and system captures.
// Main thread.

#include "runtime/Runtime.h"

#include "devices/CaptureSources.h"
#include "runtime/CoreState.h"

namespace parv::engine {

void Runtime::insertBuiltInCaptures(QJsonObject &state) const
{
    const CaptureSources &captures = *core_->captures;
    state.insert(QStringLiteral("external"), captures.externalCapture.snapshot());
    state.insert(QStringLiteral("system"), captures.systemCapture.snapshot());
}

} // namespace parv::engine
