#pragma once

class QCoreApplication;

namespace parv::engine {

// Turns the command line into exactly one run (live-device configuration, a self test, a listing or probe,
// or the service) and returns the process exit code. The application's names must be set already.
int runEngine(QCoreApplication &app);

} // namespace parv::engine
