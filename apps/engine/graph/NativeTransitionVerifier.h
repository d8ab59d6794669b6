#pragma once

// Whether a session change is exactly one bypass toggle that the running graph can take over without
// rebuilding anything: pure checks on copies, made on the main thread before a graph is handed over. Every
// doubt answers the all-zero proof, and the change then goes through ordinary adoption.

#include "graph/DenoiseTransitionProof.h"
#include "graph/NativeInstance.h"

#include <QJsonObject>

#include <cstdint>
#include <map>
#include <memory>

namespace parv::plugins {
class IsolatedPlugin;
}

namespace parv::engine {

// The plug-in instances of a session by effect graph id.
using PluginInstanceMap = std::map<std::uint64_t, std::shared_ptr<plugins::IsolatedPlugin>>;

// The three checks. Each takes the new document by value, because it rewrites its own copy while checking;
// `serial` names the running graph the proof is for (0: no proof may be made).
class NativeTransitionVerifier {
public:
    NativeTransitionVerifier() = delete;

    // One "oss.denoise" toggled in a chain of only denoisers, equalizers and compressors.
    static session::DenoiseTransitionProof prepare(QJsonObject const &committed, QJsonObject next,
                                                   NativeInstanceMap const &committedNative,
                                                   NativeInstanceMap const &nextNative, std::uint64_t serial);
    // One "vst3" effect toggled whose plug-in instance carries on.
    static session::DenoiseTransitionProof prepareVst(QJsonObject const &committed, QJsonObject next,
                                                      NativeInstanceMap const &committedNative,
                                                      NativeInstanceMap const &nextNative,
                                                      PluginInstanceMap const &committedPlugins,
                                                      PluginInstanceMap const &nextPlugins, std::uint64_t serial);
    // One denoiser, LSP limiter or voice changer toggled in a document whose every stage can carry on.
    static session::DenoiseTransitionProof prepareBuiltin(QJsonObject const &committed, QJsonObject next,
                                                          NativeInstanceMap const &committedNative,
                                                          NativeInstanceMap const &nextNative,
                                                          PluginInstanceMap const &committedPlugins,
                                                          PluginInstanceMap const &nextPlugins, std::uint64_t serial);
};

session::DenoiseTransitionProof prepareDenoiseTransition(QJsonObject const &committed, QJsonObject const &next,
                                                         NativeInstanceMap const &committedNative,
                                                         NativeInstanceMap const &nextNative, std::uint64_t serial);
session::DenoiseTransitionProof prepareVstBypassTransition(QJsonObject const &committed, QJsonObject const &next,
                                                           NativeInstanceMap const &committedNative,
                                                           NativeInstanceMap const &nextNative,
                                                           PluginInstanceMap const &committedPlugins,
                                                           PluginInstanceMap const &nextPlugins, std::uint64_t serial);
session::DenoiseTransitionProof prepareBuiltinBypassTransition(QJsonObject const &committed, QJsonObject const &next,
                                                               NativeInstanceMap const &committedNative,
                                                               NativeInstanceMap const &nextNative,
                                                               PluginInstanceMap const &committedPlugins,
                                                               PluginInstanceMap const &nextPlugins,
                                                               std::uint64_t serial);

} // namespace parv::engine
