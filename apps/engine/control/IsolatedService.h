#pragma once

// The isolated service: a private engine started next to a user interface that runs in its own isolated
// folder (PARV_TEST_ROOT). Main thread, before any runtime exists.

#include <QString>

namespace parv::engine {

// "Parv.Engine.v1." + the first 16 hex digits of SHA-256 of "<root>/ui/location-18".
QString isolatedSocketName(const QString &canonicalRoot);

// Checks the root and the socket name, makes the engine's folders and isolates storage and settings.
// A refusal prints the Chinese message on stderr and returns false.
bool installIsolatedService(const QString &socketName, bool socketGiven);

} // namespace parv::engine
