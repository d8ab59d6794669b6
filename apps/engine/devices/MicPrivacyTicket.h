#pragma once

// What the microphone mute recorded of one plug-in on the microphone path, so that a later unmute or
// recovery recognises the very same untouched instance. Main thread only.

#include "runtime/Runtime.h"

#include <QJsonObject>

#include <cstdint>
#include <memory>

namespace parv::plugins {
class IsolatedPlugin;
}

namespace parv::engine {

struct Runtime::MicPrivacyTicket {
    std::weak_ptr<plugins::IsolatedPlugin> plugin; // never keeps a worker instance alive
    QJsonObject effect;                            // the instance's configuration at mute time
    std::uint64_t owner = 0;
    std::uint64_t gateToken = 0;
};

} // namespace parv::engine
