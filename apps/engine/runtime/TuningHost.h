#pragma once

// Smart tuning in the running engine: the one owner of the take, its status, the baseline, the proposal and
// the comparison. What it needs of other topics (the session, the audio host, the settings, the broadcast) it
// asks the runtime; what others need of it they ask here. Main thread; the proposal and graph jobs share only
// what their job records hold.

#include "runtime/Runtime.h"
#include "tuning/TuningState.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <memory>

namespace parv::engine {

struct TuningGraphJob;
struct TuningProposalResult;

class TuningHost
{
public:
    explicit TuningHost(Runtime &runtime);
    ~TuningHost();
    TuningHost(const TuningHost &) = delete;
    TuningHost &operator=(const TuningHost &) = delete;

    // The smart-tuning operations (runtime/RuntimeTuning.cpp).
    QJsonObject tuningCommand(const QString &op, const QJsonObject &args);
    // The take's end, the comparison's end and the hooks of stop, settings, sessions and device work
    // (runtime/TuningCancellation.cpp).
    bool clearTuningComparison(QString &error);
    void cancelTuningAnalysis();
    void stopTuning(bool leased);  // audio stopped (leased: its retirement completes the stop)
    bool tuningWorkPending() const; // a take records or its proposal is being computed
    // The native poll's step and the proposal's publication (runtime/TuningPolling.cpp).
    void pollTuning();
    bool publishTuningProposal(const TuningProposalResult &result, std::uint64_t generation, std::uint64_t drops,
                               QString &error);
    // The comparison on the monitor (runtime/TuningComparisonControl.cpp).
    bool startTuningComparison(const QString &mode, QString &error);
    void pollTuningComparison();
    // The baseline of the running plug-ins (runtime/TuningBaselineStart.cpp).
    bool beginTuningBaseline(QString &error);
    bool tuningPluginIdentityMatches(const std::shared_ptr<TuningGraphJob> &job) const;
    // The state object's "tuning" block and its change counter (runtime/TuningStateBlock.cpp).
    QJsonObject tuningSnapshot() const;
    quint64 tuningSnapshotChanges() const;

    // The comparison installed on the audio host; 0 while none is.
    std::uint64_t comparisonId() const;

    // Lets a test plant the state its case starts from (runtime/tests/TuningHostAccess.h).
    struct TestAccess;

private:
    friend struct TestAccess;
    // The engine's own self test plants a synthetic take the same way.
    friend bool Runtime::tuningSelfTest();

    QJsonObject tuningStart(const QJsonObject &args);
    QJsonObject tuningCancel();
    QJsonObject tuningReference(const QJsonObject &args);
    QJsonObject tuningCompare(const QJsonObject &args);
    QJsonObject tuningApply();
    QJsonObject tuningUndo();
    QJsonObject tuningReset(const QJsonObject &args);
    bool configureTuningDocument(const QJsonObject &document, QString &error);

    Runtime &runtime_;
    TuningState state_;
};

} // namespace parv::engine
