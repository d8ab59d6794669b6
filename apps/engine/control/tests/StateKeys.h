/*
 * Supplies the complete list of top-level state keys that the state packet tests compare with a
 * runtime snapshot, both normally and after a fault.
 */
#pragma once

// The keys of every state object, whatever the engine does.

#include <QJsonObject>
#include <QStringList>

namespace parv::enginetest {

// A key added to or removed from the state object must be changed here as well, together with the
// count of 65 that the test asserts.
inline QStringList stateKeys()
{
    QStringList keys{
        "deviceAutoSwitch", "autoRecovery", "audioSafety", "protocolVersion", "mixerSchemaVersion", "session",
        "sessionRevision", "obs", "sessionMeters", "effectTelemetry", "duckTelemetry", "effectAudition",
        "sessionHistory", "sessionBindings", "previewSelection", "audioMode", "sourceBindings", "startupRouting",
        "effectCatalog", "tuning", "resources", "plugins", "sessionCapabilities", "sessionDocumentCapabilities",
        "monitorSafety", "enginePid", "busCount", "running", "micMuted", "micRecoveryPending", "outputMuted",
        "emergency", "previewLive", "sidechainAudition", "error", "scene", "savedLegacyScenes", "monitor", "live",
        "levels", "sourceMeters", "busMeters", "external", "system", "devices", "deviceDiscovery", "externalSources",
        "inputId", "monitorId", "outputId", "latencyMs", "monitorProcessingLatencyMs", "liveProcessingLatencyMs",
        "denoiseAvailable", "audioIo", "spectrum", "busProcessingLatencyMs", "virtualEndpointAvailable",
        "virtualEndpoint", "liveOutputStatus", "preparedEffects", "activeEffects", "effectSlots", "effectCount",
        "effectLoading"};
    // The comparison is by position and QJsonObject::keys() is sorted, so sorting here lets the
    // list above stand in any order.
    keys.sort();
    return keys;
}

} // namespace parv::enginetest
