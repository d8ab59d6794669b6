#pragma once

// The pure policy of the start-up buffer request: which devices may be asked for a smaller buffer, and
// which size PARV_COREAUDIO_STARTUP_FRAMES asks for.

#include <QByteArray>

#include <cstdint>

namespace parv::engine::private_audio::buffer_policy {

struct Facts {
    QByteArray uid;
    std::uint32_t bufferFrames = 0;
    double nominalSampleRate = 0;
    double minFrames = 0;
    double maxFrames = 0;
    bool alive = false;
    bool runningSomewhere = false;
    bool frameSizeSettable = false;
    bool builtInOrUsb = false;
    std::int32_t hogModePid = -1;
};

bool eligible(const Facts &facts, const QByteArray &expectedUid, std::uint32_t frames);
// 64 or 256 for exactly "64" or "256", else 128; explicit256 tells whether it was exactly "256".
std::uint32_t requestedFrames(const QByteArray &environment, bool &explicit256);

} // namespace parv::engine::private_audio::buffer_policy
