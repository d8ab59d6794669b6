#pragma once

// Content digest of a VST3 module (folder or file) or of the worker program: every file's relative
// path, size and bytes in a fixed order, so it does not depend on where or how the module is
// listed. Bounded in bytes, files, entries, time and by a cancel flag. Any thread; no shared state.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>

#include <atomic>
#include <cstdint>

namespace parv::engine::scan {

struct FingerprintLimits {
    int64_t maxBytes = 2147483648LL;
    int32_t maxFiles = 16384;
    int32_t maxEntries = 32768;
};

struct Fingerprint {
    QByteArray digest; // 64 lower-case hex digits; empty on failure
    QString reason;    // "cancelled", "timeout", "fingerprint" or "fingerprint-limit"
    QString error;
    int64_t bytes = 0;

    bool ok() const { return !digest.isEmpty(); }
};

Fingerprint fingerprint(const QString &modulePath, const QDeadlineTimer &deadline, const std::atomic<bool> *cancel,
                        const FingerprintLimits &limits);

} // namespace parv::engine::scan
