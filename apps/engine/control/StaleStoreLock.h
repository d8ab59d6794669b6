#pragma once

// The settings store's lock file at start. Main thread, before the runtime opens the store.

#include <QString>

namespace parv::engine::control {

// Removes "<store file>.lock" when no live process holds it. The engine holds its own process lock, so a
// lock file left by a crash (or one that cannot even be read) would only make the first write wait for its
// age to pass, and every acknowledgement with it. A lock a live process holds is left alone.
// True when a lock file was removed.
bool removeStaleStoreLock(const QString &storeFile);

// The engine store's file as the runtime will open it.
QString engineStoreFile();

} // namespace parv::engine::control
