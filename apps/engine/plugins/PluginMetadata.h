#pragma once

// What a plug-in job reports, turned into document data: the revision and parameter checks of a worker's
// parameter snapshot, the "effect.update" arguments that replace one VST3 effect's parameters, the reader of
// the metadata text and the evidence a retiring run leaves in its journal. Pure; any thread.

#include "plugins/IsolatedPlugin.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cstdint>
#include <string>

namespace parv::engine {

// A string holding a canonical unsigned 64-bit decimal (no sign, no leading zero, no blank); the number.
bool parameterRevision(const QJsonValue &value, std::uint64_t &revision);
// The metadata's "parameterRevision" by the rule above, else 0.
std::uint64_t parameterRevision(const QJsonObject &metadata);

// Checks the snapshot and hands out {decimal id: value} of its writable parameters; requested (undefined for
// none) must name a readable writable one. values is written only on success.
bool parameterObservations(const QJsonObject &metadata, QJsonObject &values, QString &error,
                           const QJsonValue &requested);

// {"ownerType", "ownerId", "id", "patch": {"parameters"}} for the first effect with that id; empty when none.
QJsonObject updateArguments(const QJsonObject &document, const QString &effectId, const QJsonObject &parameters);

// Whether the metadata's "parameters" report every requested {decimal id: value} within 1e-6; what an
// imported instance must show before its graph is published.
bool parametersConfirmed(const QJsonObject &requested, const QJsonObject &metadata);

// {decimal id: value} of every parameter that is not read-only, unchecked: what a saved state records.
QJsonObject storedValues(const QJsonObject &metadata);

// Parses text into metadata (left as it was when the text is too long or not an object), then checks it.
bool readParameterMetadata(const std::string &text, QJsonObject &metadata, QString &error,
                           const QJsonValue &requested);

// The journal's record of how a run ended, from the handle's statistics.
QJsonObject retirementEvidence(const plugins::PluginSnapshot &snapshot);

} // namespace parv::engine
