#pragma once

// The runtime's captured sources: the application captures and their preparations, the user's refused
// programs and the recovery tick, the two built-in captures and the system-capture throttle. Main thread.

#include "devices/BackgroundJob.h"
#include "runtime/Runtime.h"
#include "sources/ExternalMusic.h"

#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

class QTimer;

namespace parv::engine {

// A capture started for a source and not yet admitted, or one whose retirement has not completed.
struct Runtime::ApplicationPreparation {
    QJsonObject source;       // the document's declaration at the attach; empty when there was none
    QString identity;         // the identity the capture was started for
    QString instanceId;       // hexadecimal; empty in a record a retirement created
    quint32 pid = 0;
    quint64 ownerGeneration = 0;
    quint64 audioSessionEpoch = 0;
    const void *audioHost = nullptr; // compared, never called
    bool admitted = false;    // bound into the audio host's graph as this source
    bool retired = false;     // withdrawn: only its retirement remains
};

struct CaptureSources {
    static constexpr std::size_t MaxApplications = 64;

    std::map<QString, std::unique_ptr<ExternalMusic>> applications; // by source id
    std::map<QString, Runtime::ApplicationPreparation> preparations; // by source id
    QSet<QString> stoppedIdentities;  // programs the platform stopped or refused; not restarted by themselves
    QStringList pendingRecoveries;    // source ids the recovery tick still visits
    QTimer *recoveryTimer = nullptr;  // 10 ms while recoveries are pending

    ExternalMusic externalCapture; // built-in slot 0 ("source-music")
    ExternalMusic systemCapture;   // built-in slot 1 ("source-system")
    bool systemCaptureBound = false;
    // Steady-clock time of the last automatic system-capture start: a wall-clock step cannot stall it.
    std::optional<std::int64_t> systemCaptureAttemptAt;

    BackgroundJob<QJsonObject> externalSourcesWatcher{"parv-app-list"}; // busy while an enumeration runs
};

// The first entry of the document's "sources" with this id; empty when there is none.
QJsonObject sourceDeclaration(const SessionModel &model, const QString &sourceId);

} // namespace parv::engine
