#pragma once

// The runtime's own copies of VST3 effects that a compiled configuration plays, each run by an instance of
// its own keyed "runtime:" and the copy's graph id: the sound-effect routes' copies in channels and then in
// sends, then the stage copies of sound-effect slot 0 in the chains that take the built-in effects source.
// Pure; main thread.

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <vector>

namespace parv::session {
struct Config;
}

namespace parv::engine {

struct PluginCopy
{
    std::uint64_t copy = 0;   // the copy's graph id
    std::uint64_t source = 0; // graph id of the document effect it copies
};

std::vector<PluginCopy> pluginCopies(const QJsonObject &document, const session::Config &config);

QString runtimeCopyKey(std::uint64_t copy);

} // namespace parv::engine
