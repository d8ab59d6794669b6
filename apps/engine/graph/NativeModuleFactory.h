#pragma once

// Construction of native effect modules for a session. Main thread (or the thread preparing a session).

#include "effects/NativeModuleInstance.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>

namespace parv::engine {

// What a new module is constructed from: its kind, the effect's "parameters" and its decoded "nativeState".
struct NativeModuleRecipe {
    QString typeId;
    QJsonObject parameters;
    QByteArray nativeState;
};

// Constructs, but does not prepare, the module of a recipe; null when the kind has none. Every new module of a
// session comes from one such function, so a test can hand in doubles.
using NativeModuleFactory = std::function<std::unique_ptr<modules::Processor>(NativeModuleRecipe const &)>;

// The engine's modules: the LSP units and the reverb for the "oss." kinds, the free effects adapter for the
// four "free." kinds and the pro voice chain for "pro.rirezAvede".
std::unique_ptr<modules::Processor> buildNativeModule(NativeModuleRecipe const &recipe);

// The free effects adapter's kind number of a "free." kind, or -1 for any other text.
int freeEffectKind(QString const &typeId);

} // namespace parv::engine
