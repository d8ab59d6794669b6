#pragma once

// The body of one plug-in scan: per module, admission, disable records, fingerprints, the cache,
// and otherwise the scan function inside a quarantine ("interrupted" until a valid result is
// cached). Runs wholly on the plug-in scan task's thread; one scan at a time.

#include "plugins/scan/Fingerprint.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

namespace parv::engine::scan {

struct ScanOptions {
    int timeoutMs = 15000;
    bool retry = false;
    int cacheEntries = 256;
    FingerprintLimits fingerprintLimits;
    QString macArchitecture = QStringLiteral("x64");
};

struct ScanStats {
    int workerFingerprints = 0;
    int moduleFingerprints = 0;
};

// (module identity path, worker identity path, time-out in ms, cancel flag) → a worker result or a
// failure record; must honour the time-out and the flag. "cleanup": the worker's end was not proved.
using ScanFunction = std::function<QJsonObject(const QString &, const QString &, int, const std::atomic<bool> *)>;

QJsonArray scanModules(const QStringList &modules, const QString &worker, const QString &cacheFolder,
                       const QString &quarantineFolder, const ScanOptions &options, const std::atomic<bool> *cancel,
                       const ScanFunction &scan, ScanStats *stats = nullptr);

} // namespace parv::engine::scan
