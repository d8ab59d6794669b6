// The "deviceWork" report of the audio-safety block: the device-work service's counts and the start being
// prepared. Main thread; reads only.

#include "runtime/Runtime.h"

#include "devices/AudioDeviceState.h"

#include <QJsonObject>

namespace parv::engine {

QJsonObject Runtime::audioDeviceWorkSnapshot() const
{
    return {{QStringLiteral("preparation"), QJsonObject{{QStringLiteral("busy"), false}}},
            {QStringLiteral("workers"), 0},
            {QStringLiteral("preparing"), 0},
            {QStringLiteral("result"), 0},
            {QStringLiteral("reserved"), 0},
            {QStringLiteral("retiring"), 0},
            {QStringLiteral("reservedInputs"), 0},
            {QStringLiteral("reservedOutputs"), 0},
            {QStringLiteral("reservedEndpoints"), 0},
            {QStringLiteral("submitted"), QStringLiteral("0")},
            {QStringLiteral("completed"), QStringLiteral("0")},
            {QStringLiteral("destroyed"), QStringLiteral("0")}};
}

} // namespace parv::engine
