#pragma once

// Preparing the native modules of a session before its graph is built. Main thread, the device-work
// prepare thread or a smart-tuning worker; never the producer thread.

#include "graph/NativeInstance.h"
#include "graph/NativeModuleFactory.h"

#include <QJsonObject>
#include <QString>

namespace parv::session {
struct Config;
}

namespace parv::engine {

class SessionModel;

// Where new modules come from: the effect catalogue (its "effects" rows) and the one constructor of modules.
struct NativeModuleSources {
    QJsonObject catalog;
    NativeModuleFactory build;
};

// Gives every native effect of the document, and every sound-effect slot copy of it, a prepared module in
// `prepared` (which starts empty), reusing the module of `previous` wherever the effect is unchanged or its
// changes can reach the running module as parameter events; then attaches module and events to every
// native effect record of `config`. New modules are prepared for `format`; a reused one must have been
// prepared for it. On failure: false with one message in `error`; `prepared` and `config` may hold part of
// the work and are to be dropped. `previous` is only read.
bool prepareNativeModuleGraph(SessionModel const &model, session::Config &config, NativeInstanceMap const &previous,
                              NativeInstanceMap &prepared, QString &error, modules::Format format);

// The same with explicit sources, for callers that bring their own catalogue or modules.
bool prepareNativeModuleGraph(SessionModel const &model, NativeModuleSources const &sources, session::Config &config,
                              NativeInstanceMap const &previous, NativeInstanceMap &prepared, QString &error,
                              modules::Format format);
// And over a document of its own.
bool prepareNativeModuleGraph(QJsonObject const &document, NativeModuleSources const &sources,
                              session::Config &config, NativeInstanceMap const &previous,
                              NativeInstanceMap &prepared, QString &error, modules::Format format);

} // namespace parv::engine
