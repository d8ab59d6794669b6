#pragma once

// The meter and telemetry blocks of the state object: how each is built and its change counter, which
// advances when a value it shows may have changed (a new merged frame, status or spectrum copy, a selection,
// the document, the settings, a delivered curve). Each is built as values for the fresh state and written as
// text for the packet, by the same code. Main thread; rows of runtime/StateSnapshot.cpp.

#include <QtGlobal>

class QJsonObject;

namespace parv::engine {

class BlockInputs;
class ObjectText;
class Runtime;

// "sessionMeters".
void addSessionMetersState(const Runtime &runtime, QJsonObject &state);
void writeSessionMetersState(const Runtime &runtime, ObjectText &state);
void sessionMetersInputs(const Runtime &runtime, BlockInputs &inputs);
// "sourceMeters", "busMeters", "monitorProcessingLatencyMs", "liveProcessingLatencyMs", "busProcessingLatencyMs".
void addBusMetersState(const Runtime &runtime, QJsonObject &state);
void writeBusMetersState(const Runtime &runtime, ObjectText &state);
quint64 busMetersChanges(const Runtime &runtime);
// "effectTelemetry" and "effectAudition".
void addEffectTelemetryState(const Runtime &runtime, QJsonObject &state);
void writeEffectTelemetryState(const Runtime &runtime, ObjectText &state);
quint64 effectTelemetryChanges(const Runtime &runtime);
void addEffectAuditionState(const Runtime &runtime, QJsonObject &state);
// "duckTelemetry".
void addDuckTelemetryState(const Runtime &runtime, QJsonObject &state);
void writeDuckTelemetryState(const Runtime &runtime, ObjectText &state);
quint64 duckTelemetryChanges(const Runtime &runtime);

} // namespace parv::engine
