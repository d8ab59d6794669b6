// Main thread: the plug-in's state as {"component", "controller"} Base64 streams, captured while paused
// or while processing, and restored while paused.

#include "host/StateStream.h"
#include "host/WorkerPluginHandler.h"

#include <parv/plugins/StateValue.h>

#include <QJsonDocument>

namespace parv::plugin {

using namespace Steinberg;

// Reads, checks and writes back the plug-in's state, using one format in both directions.
// captureState fills a bounded stream from the component and another from the controller, and
// validateNativeJson checks the result, as it checks a state in restoreState before the plug-in is
// touched. saveState allows a capture only while inactive. snapshotActiveState works while audio
// runs: it notes the revisions and counters shared with the audio thread, captures, and drops the
// result if they moved. A failed capture returns an empty object and sets error.
QJsonObject WorkerPlugin::Impl::captureState(QString &error)
{
    IPtr<StateStream> componentStream = owned(new StateStream);
    if (!component || component->getState(componentStream.get()) != kResultOk || componentStream->failed()) {
        error = QStringLiteral("插件组件状态捕获失败或超过 16 MiB 数据流上限，保留已有状态");
        return {};
    }
    IPtr<StateStream> controllerStream = owned(new StateStream);
    QByteArray controllerBytes;
    if (controller) {
        tresult const result = controller->getState(controllerStream.get());
        if (controllerStream->failed()) {
            error = QStringLiteral("插件控制器状态超过 16 MiB 数据流上限，保留已有状态");
            return {};
        }
        if (result == kResultOk) {
            controllerBytes = controllerStream->bytes();
        } else if (result != kNotImplemented) {
            error = QStringLiteral("插件控制器状态捕获失败，保留已有状态");
            return {};
        }
    }
    QJsonObject state{
        {"component", QString::fromLatin1(componentStream->bytes().toBase64())},
        {"controller", QString::fromLatin1(controllerBytes.toBase64())},
    };
    if (!plugins::state::validateNativeJson(QJsonDocument(state).toJson(QJsonDocument::Compact), error))
        return {};
    return state;
}

QJsonObject WorkerPlugin::saveState(QString &error)
{
    error.clear();
    if (d->active.load(std::memory_order_relaxed)) {
        error = QStringLiteral("捕获状态前请先暂停插件，未保存过期状态");
        return {};
    }
    return d->captureState(error);
}

QJsonObject WorkerPlugin::snapshotActiveState(protocol::ActiveStateHeader &header, QString &error)
{
    // Must start empty: the isEmpty test after captureState is what tells success from failure
    // here, so old text would discard a good capture.
    error.clear();
    Impl &p = *d;
    std::uint64_t const applied = p.appliedRevision.load(std::memory_order_acquire);
    std::uint64_t const returnedCount = p.returnedCount.load(std::memory_order_acquire);
    // The controller lags behind the processor until returned values are drained: with 7 returned
    // and 5 drained, its state would miss two. Read-only parameters are counted in
    // returnedOutputCount and do not block a snapshot.
    if (returnedCount != p.drainedCount) {
        error = QStringLiteral("插件返回的参数尚未与控制器同步，未保存过期状态");
        return {};
    }
    auto quiet = [&p] {
        return !p.fault.load(std::memory_order_acquire) && p.restartFlags.load(std::memory_order_acquire) == 0
            && p.pendingCount.load(std::memory_order_acquire) == 0;
    };
    // Every request must already be applied: if requestRevision is 12 and the audio thread has
    // applied 11, the capture is refused.
    if (!p.active.load(std::memory_order_relaxed) || p.capturing || !quiet() || applied != p.requestRevision) {
        error = QStringLiteral("插件状态快照需要健康的处理状态及已消费的参数，未保存过期状态");
        return {};
    }
    std::uint64_t const parameterRevision = p.parameterRevision.load(std::memory_order_relaxed);
    std::uint32_t const latency = p.latency;
    bool const wasCapturing = p.capturing;
    p.capturing = true;
    // Cleared before captureState, or a mark left by an earlier capture would reject this one.
    p.changedDuringCapture = false;
    QJsonObject state = p.captureState(error);
    // Put back before the error check; a failed capture would otherwise leave capturing set and
    // every later snapshot refused.
    p.capturing = wasCapturing;
    if (!error.isEmpty())
        return {};
    // Processing goes on during the capture, so the two streams may come from different moments.
    // Only equal readings before and after let them count as one state; a returnedCount going from
    // 7 to 8 is enough to drop it.
    bool const unchanged = !p.changedDuringCapture && p.returnedCount.load(std::memory_order_acquire) == returnedCount
        && p.appliedRevision.load(std::memory_order_acquire) == applied && p.requestRevision == applied
        && p.parameterRevision.load(std::memory_order_relaxed) == parameterRevision && p.latency == latency && quiet();
    if (!unchanged) {
        error = QStringLiteral("插件在捕获持续处理状态时发生变化，未保存过期状态");
        return {};
    }
    header = protocol::ActiveStateHeader{parameterRevision, applied, applied, latency, 0, returnedCount};
    return state;
}

bool WorkerPlugin::restoreState(QJsonObject const &state, QString &error)
{
    error.clear();
    Impl &p = *d;
    if (p.active.load(std::memory_order_relaxed) || !p.component) {
        error = QStringLiteral("插件尚未初始化或仍在处理音频，已拒绝恢复状态");
        return false;
    }
    if (!plugins::state::validateNativeJson(QJsonDocument(state).toJson(QJsonDocument::Compact), error))
        return false;
    QByteArray const componentBytes = QByteArray::fromBase64(state.value("component").toString().toLatin1());
    QByteArray const controllerBytes = QByteArray::fromBase64(state.value("controller").toString().toLatin1());
    // Decided before the first setState call, so this refusal leaves the plug-in's state as it
    // was.
    if (!p.controller && !controllerBytes.isEmpty()) {
        error = QStringLiteral("已保存的状态没有对应的插件控制器，已拒绝恢复");
        return false;
    }
    IPtr<StateStream> componentStream = owned(new StateStream(componentBytes, StateStream::MaxBytes));
    // Nothing is rolled back from here on: once the component accepts its state, a later false
    // return leaves it with the new one.
    if (p.component->setState(componentStream.get()) != kResultOk || componentStream->failed()) {
        error = QStringLiteral("插件组件状态恢复失败，已保持停止");
        return false;
    }
    if (p.controller) {
        // The component's read moved the stream position; the controller has to read the same
        // bytes from the start.
        componentStream->seek(0, IBStream::kIBSeekSet, nullptr);
        tresult const synced = p.controller->setComponentState(componentStream.get());
        if ((synced != kResultOk && synced != kNotImplemented) || componentStream->failed()) {
            error = QStringLiteral("插件控制器拒绝组件状态，已保持停止");
            return false;
        }
        // Applied after the component state, so the controller's own data has the last word. Empty
        // bytes mean none was captured, and setState is skipped.
        if (!controllerBytes.isEmpty()) {
            IPtr<StateStream> controllerStream = owned(new StateStream(controllerBytes, StateStream::MaxBytes));
            if (p.controller->setState(controllerStream.get()) != kResultOk || controllerStream->failed()) {
                error = QStringLiteral("插件控制器状态恢复失败，已保持停止");
                return false;
            }
        }
    }
    p.resetParameterFlow();
    p.processData.unprepare();
    // Accepted states are not enough for success: the result is that of the renewed set-up.
    return p.setup(error);
}

} // namespace parv::plugin
