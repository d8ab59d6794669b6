#pragma once

// The safety, output and platform rows of the state object (runtime/StateSnapshot.cpp), and the pure pieces
// their tests drive. Main thread.

#include <QJsonObject>
#include <QtGlobal>

namespace parv::engine {

class BlockInputs;
class Runtime;

// What "sessionBindings", "sourceBindings" and "previewSelection" are built from.
void bindingInputs(const Runtime &runtime, BlockInputs &inputs);
// "audioSafety".
void addAudioSafetyState(const Runtime &runtime, QJsonObject &state);
void audioSafetyInputs(const Runtime &runtime, BlockInputs &inputs);
// "monitorSafety" and "liveOutputStatus".
void addOutputSafetyState(const Runtime &runtime, QJsonObject &state);
void outputSafetyInputs(const Runtime &runtime, BlockInputs &inputs);
// "sessionCapabilities"; its change counter is the packed inputs themselves.
void addCapabilityState(const Runtime &runtime, QJsonObject &state);
quint64 capabilityChanges(const Runtime &runtime);
// "effectCatalog".
void addEffectCatalogState(const Runtime &runtime, QJsonObject &state);
void effectCatalogInputs(const Runtime &runtime, BlockInputs &inputs);
// "virtualEndpointAvailable" and "virtualEndpoint".
void addVirtualEndpointState(const Runtime &runtime, QJsonObject &state);
void virtualEndpointInputs(const Runtime &runtime, BlockInputs &inputs);
// What never changes in a process: "sessionDocumentCapabilities", "latencyMs", "denoiseAvailable".
void addConstantState(QJsonObject &state);
// "busCount": the entries of the document's "mixes".
int sessionBusCount(const QJsonObject &document);

QJsonObject sessionCapabilitiesBlock(bool active, bool graph, bool captureSupported, bool playbackManaged);
// The catalogue with the plug-in worker's availability, and one unavailable entry for each effect type the
// document uses that the catalogue lacks, in document order.
QJsonObject completedEffectCatalog(const QJsonObject &catalog, bool thirdPartyAvailable, const QJsonObject &document);

} // namespace parv::engine
