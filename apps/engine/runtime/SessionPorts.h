#pragma once

// The graph ids handed to the audio host with every session graph. Main thread.

#include "audio/WasapiAudio.h"
#include "session/SessionModel.h"

namespace parv::engine {

inline WasapiAudio::SessionPorts sessionPorts()
{
    WasapiAudio::SessionPorts ports;
    ports.mic = SessionModel::graphId(QStringLiteral("source-mic"));
    ports.music = SessionModel::graphId(QStringLiteral("source-music"));
    ports.system = SessionModel::graphId(QStringLiteral("source-system"));
    ports.effects = SessionModel::graphId(QStringLiteral("source-effects"));
    ports.monitor = SessionModel::graphId(QStringLiteral("mix-monitor"));
    ports.live = SessionModel::graphId(QStringLiteral("mix-live"));
    return ports;
}

} // namespace parv::engine
