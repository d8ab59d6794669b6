/*
 * Captures a plugin's state together with its parameter metadata and writes the state to the store
 * on behalf of a job. runCaptureJob first waits for an admission slot, then sends the job down one
 * of four save paths according to its kind and arguments. Each path reads from the plugin, checks
 * what it read and only then stores it, so a failed check leaves nothing written. Results and
 * errors travel back through the shared job, whose cancelled flag is polled between the slow
 * steps.
 */
#include "plugins/CaptureJobs.h"

#include "plugins/PluginJob.h"
#include "plugins/PluginJobBody.h"
#include "plugins/PluginMetadata.h"
#include "plugins/PluginStateStore.h"

#include <QStringList>

#include <algorithm>
#include <stdexcept>

namespace parv::engine {

namespace {

using plugins::PluginStateStore;

constexpr int kAdmissionWaitMs = 55000;
constexpr std::size_t kMaxStateBytes = 44739280;
constexpr std::size_t kMaxMetadataBytes = 2097152;
// Undefined is a different QJsonValue from null, so it cannot be mistaken for a null found in the
// metadata.
const QJsonValue kNoParameter(QJsonValue::Undefined);

std::uint32_t limitedTail(std::uint32_t tail)
{
    // Keeps the value within a signed 32-bit integer: 4294967295 becomes 2147483647, while 48000
    // passes unchanged.
    return std::min<std::uint32_t>(tail, 2147483647u);
}

// Holds references into the caller's job inputs, so it must not outlive the runCaptureJob call
// that builds it.
struct Capture
{
    PluginJobInputs &in;
    PluginJob &job;
    plugins::IsolatedPlugin &plugin;
    std::string &operation;
    PluginStateStore::Admission slot;

    bool cancelled() const { return job.cancelled.load(std::memory_order_relaxed); }
    // Copies in.job instead of capturing this, so the predicate does not depend on the Capture
    // object staying alive.
    PluginStateStore::Cancel predicate() const
    {
        return [job = in.job] { return job->cancelled.load(std::memory_order_relaxed); };
    }
    QString classId() const { return in.effect.value(QLatin1String("classId")).toString(); }

    // A cancel that arrives while the write is succeeding still yields false, even though
    // job.state may already be filled.
    bool store(const std::string &state)
    {
        const PluginStateStore states(in.stateStoreRoot);
        return states.capture(QByteArray::fromStdString(state), classId(), job.state, job.error, predicate(), slot.get())
               && !cancelled();
    }

    void readLatency()
    {
        job.latencyFrames = plugin.latencyFrames();
        job.tailFrames = limitedTail(plugin.tailFrames());
    }

    // Ordinary and editor-bound saves: limits first, then the metadata, then the stored state.
    void storeSaved(const std::string &state, const std::string &metadata)
    {
        // Both limits are inclusive, and the throw comes before anything is stored. No handler
        // exists here, so the exception leaves runCaptureJob.
        if (state.size() > kMaxStateBytes || metadata.size() > kMaxMetadataBytes)
            throw std::runtime_error("插件状态或元数据超出宿主上限，保留上次成功状态");
        job.ok = readParameterMetadata(metadata, job.metadata, job.error, kNoParameter) && store(state);
        // Only an idle duplicate gets here, by way of ordinarySave; the others take
        // guardedSnapshot.
        if (job.ok && job.kind == QLatin1String("duplicateState")) {
            job.plugin = in.plugin;
            job.streamGeneration = plugin.streamGeneration();
            job.parameterRevision = parameterRevision(job.metadata);
        }
        // An editor-bound save has already recorded the figures it verified, and a fresh reading
        // must not replace them.
        if (job.ok && !job.activeSnapshot)
            readLatency();
    }

    void ordinarySave()
    {
        job.activeSnapshot = false;
        std::string state;
        std::string metadata;
        job.ok = slot && !cancelled() && plugin.saveState(state, operation) && !cancelled()
                 && plugin.metadataJson(metadata, operation, false);
        if (!job.ok) {
            // Reached for a missing slot or a cancel as well as for a failed plugin call; a
            // duplicate just reports failure.
            if (job.kind != QLatin1String("duplicateState"))
                plugin.containControlFailure();
            return;
        }
        storeSaved(state, metadata);
    }

    void editorBoundSave()
    {
        job.activeSnapshot = true;
        job.plugin = in.plugin;
        // Read before the snapshot so that the check after it can tell whether either value moved
        // meanwhile.
        const std::uint32_t latency = plugin.latencyFrames();
        const std::uint32_t tail = plugin.tailFrames();
        job.latencyFrames = latency;
        job.tailFrames = limitedTail(tail);
        plugins::ActivePluginState snapshot;
        std::string metadata;
        job.ok = slot && !cancelled() && plugin.snapshotActiveState(snapshot, operation) && !cancelled()
                 && plugin.metadataJson(metadata, operation, true)
                 && readParameterMetadata(metadata, job.metadata, job.error, kNoParameter);
        if (job.ok) {
            const QJsonObject expected = job.args.value(QLatin1String("expectedEditor")).toObject();
            // State and metadata come from separate calls, so they are accepted only if revisions,
            // stream generation, latency and tail all still agree. A missing editorOpen fails too,
            // since Undefined is not false. returnedRevision is compared as decimal text: 12
            // matches "12", not the number 12.
            job.ok = job.metadata.value(QLatin1String("editorOpen")) == QJsonValue(false)
                     && job.metadata.value(QLatin1String("editorGeneration")) == expected.value(QLatin1String("generation"))
                     && parameterRevision(job.metadata) == snapshot.parameterRevision
                     && job.metadata.value(QLatin1String("returnedRevision"))
                            == QJsonValue(QString::number(qulonglong(snapshot.returnedRevision)))
                     && plugin.streamGeneration() == snapshot.streamGeneration
                     && plugin.snapshot().parameterRevision == snapshot.parameterRevision
                     && plugin.renderState(latency) == plugins::kRenderOk && plugin.tailFrames() == tail;
            // A more specific message from an earlier step is kept.
            if (!job.ok && job.error.isEmpty())
                job.error = QStringLiteral("插件状态在保存期间发生变化，保留上次保存状态，请稍后重试");
        }
        if (!job.ok)
            return;
        job.streamGeneration = snapshot.streamGeneration;
        job.parameterRevision = snapshot.parameterRevision;
        // Takes the tail as read, whereas job.tailFrames holds the limited value.
        job.snapshotTailFrames = tail;
        storeSaved(snapshot.state, metadata);
    }

    void guardedSnapshot()
    {
        const bool duplicate = job.kind == QLatin1String("duplicateState");
        plugins::ActivePluginState snapshot;
        std::string metadata;
        // The store comes last in the chain, so a snapshot whose revision or stream generation no
        // longer matches is never written.
        job.ok = slot && !cancelled() && plugin.snapshotActiveState(snapshot, operation) && !cancelled()
                 && plugin.metadataJson(metadata, operation, duplicate)
                 && readParameterMetadata(metadata, job.metadata, job.error, kNoParameter)
                 && parameterRevision(job.metadata) == snapshot.parameterRevision
                 && plugin.streamGeneration() == snapshot.streamGeneration
                 && plugin.snapshot().parameterRevision == snapshot.parameterRevision && store(snapshot.state);
        if (!job.ok)
            return;
        readLatency();
        if (duplicate) {
            job.plugin = in.plugin;
            job.streamGeneration = snapshot.streamGeneration;
            job.parameterRevision = snapshot.parameterRevision;
        }
    }

    void retiringSave()
    {
        std::string state;
        std::string metadata;
        // One call returns state and metadata together, so no revisions are compared here; any
        // status other than HistoryInvalidated fails the job.
        job.ok = slot && !cancelled() && plugin.status() == plugins::PluginStatus::HistoryInvalidated
                 && plugin.saveRetiringState(state, metadata, operation) && !cancelled()
                 && readParameterMetadata(metadata, job.metadata, job.error, kNoParameter) && store(state);
        if (job.ok)
            readLatency();
    }
};

} // namespace

// Matching is exact and case-sensitive. A kind added here without its own branch in runCaptureJob
// ends in ordinarySave, as captureState does.
bool captureKind(const QString &kind)
{
    static const QStringList kinds{QStringLiteral("pluginStateSave"), QStringLiteral("captureState"),
                                   QStringLiteral("duplicateState"), QStringLiteral("transferState"),
                                   QStringLiteral("privacyState")};
    return kinds.contains(kind);
}

// Both in.job and in.plugin are dereferenced unchecked and must be set.
void runCaptureJob(PluginJobInputs &in, std::string &operation)
{
    PluginJob &job = *in.job;
    // Built with an empty slot because admit needs the predicate that this object supplies.
    Capture capture{in, job, *in.plugin, operation, {}};
    // No slot is no error by itself: the next step needs one and fails without it.
    capture.slot = PluginStateStore::admit(job.error, capture.predicate(), kAdmissionWaitMs);
    const QString &kind = job.kind;
    // Order matters: a duplicate counts as idle only if its argument is JSON true, so a missing
    // one means guardedSnapshot. A pluginStateSave with expectedEditor still falls back to
    // ordinarySave when renderState does not report kRenderOk.
    if (kind == QLatin1String("privacyState"))
        capture.retiringSave();
    else if (kind == QLatin1String("transferState")
             || (kind == QLatin1String("duplicateState") && job.args.value(QLatin1String("idle")) != QJsonValue(true)))
        capture.guardedSnapshot();
    else if (kind == QLatin1String("pluginStateSave") && job.args.contains(QLatin1String("expectedEditor"))
             && in.plugin->renderState(-1) == plugins::kRenderOk)
        capture.editorBoundSave();
    else
        capture.ordinarySave();
}

} // namespace parv::engine
