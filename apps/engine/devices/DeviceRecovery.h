#pragma once

// The one automatic device recovery record: what a restart after a broken session relies on (controller,
// revisions, fault epoch), the start request it replays and where it stands. Main thread only.

#include "runtime/Runtime.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>

namespace parv::engine {

struct Runtime::DeviceRecovery {
    static constexpr std::uint32_t MaxAttempts = 3;
    static constexpr std::int64_t PollTicks = 5000000;          // 500 ms between poll steps
    static constexpr std::int64_t PreparationTicks = 600000000; // 60 s for the rebuilt session's plug-ins

    std::uint64_t owner = 0;
    std::uint64_t sessionRevision = 0;
    std::uint64_t routingRevision = 0;
    std::uint64_t audioSessionGeneration = 0; // of the recovery's own accepted start; 0 before
    std::uint32_t faultEpoch = 0;             // the epoch of the fault this recovery answers
    std::uint32_t attempts = 0;
    bool active = true;
    bool prepared = false;    // the session rebuild was attempted; a failed device start clears it again
    bool startIssued = false; // the last restart was accepted; cleared with prepared
    bool controlRecovery = false;
    bool nativeRecovery = false;
    QJsonObject intent; // the start request every restart replays
    QString status = QStringLiteral("waiting-device");
    QString message;
    std::int64_t nextPollAt = 0; // AudioDeadlineClock ticks
    std::int64_t preparedAt = 0;

    bool deviceOnly() const { return !controlRecovery && !nativeRecovery; }
};

} // namespace parv::engine
