#pragma once

// The simulated audio server's loader of a server plug-in bundle: reads the bundle's information file,
// finds the factory it names for the audio server plug-in type, loads the module, calls the factory, asks
// for the driver interface and initializes the driver with the server's host interface.

#include "hal/AudioServerPlugIn.h"

#include <QString>

namespace parv::platform::server {

struct LoadedDriver {
    void *module = nullptr;
    AudioServerPlugInDriverRef driver = nullptr;
    QString bundleId;
    explicit operator bool() const { return driver != nullptr; }
};

// The ParvAudio bundle this build made; fixed when the platform is built, never taken from outside.
QString builtDriverBundle();

// Loads the bundle at path; its information file must carry bundleId and a factory for the server plug-in
// type that the module exports. False with one message otherwise, nothing left loaded.
bool loadDriverBundle(const QString &path, const QString &bundleId, AudioServerPlugInHostRef host,
    LoadedDriver &loaded, QString &error);
// Releases the driver and unloads its module; the next load starts from the driver's load state.
void unloadDriverBundle(LoadedDriver &loaded);

} // namespace parv::platform::server
