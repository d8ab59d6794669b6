// The one entry of every admitted request: the gates in their fixed order, then one handler from the
// operation table. Main thread only; re-entered synchronously by the plug-in state capture.

#include "runtime/Runtime.h"

#include "base/DiscoveryMode.h"
#include "control/EffectArguments.h"
#include "control/OperationTable.h"
#include "base/Reply.h"
#include "control/ShutdownOperation.h"
#include "runtime/CoreState.h"
#include "runtime/PluginHost.h"
#include "sources/LoopbackCapture.h"

#include <optional>

namespace parv::engine {

namespace {

using namespace control;

bool setsSafetyPath(const QString &op, const QJsonObject &args)
{
    const QString path = args.value(QStringLiteral("path")).toString();
    return op == QLatin1String("set") && (path == QLatin1String("micMuted") || path == QLatin1String("emergency"));
}

QJsonObject backendUnsupported(const QString &error)
{
    QJsonObject answer = codedRefusal(QStringLiteral("backendUnsupported"), error);
    answer.insert(QStringLiteral("documentPreserved"), true);
    return answer;
}

// Capture back-end gate; nothing when the capture the operation needs is available.
std::optional<QJsonObject> captureBackendRefusal(const QString &op, const QJsonObject &args, unsigned gates)
{
    if (gates & NeedsSystemCapture) {
        if (discovery::isolated())
            return backendUnsupported(QStringLiteral("隔离测试环境不启用系统声音采集"));
        if (args.value(QStringLiteral("mode")).toString() == QLatin1String("system")
            && !platform::LoopbackCapture::systemSupported())
            return backendUnsupported(QStringLiteral("系统声音采集需要 macOS 14.2 或更高版本"));
    }
    if (gates & NeedsProcessCapture) {
        // Choosing no application (pid 0) needs no capture.
        const QJsonValue pid = args.value(QStringLiteral("pid"));
        if (op == QLatin1String("sourceSelect") && pid.isDouble() && pid.toDouble() == 0)
            return std::nullopt;
        if (discovery::isolated() || !platform::LoopbackCapture::processSupported())
            return backendUnsupported(
                QStringLiteral("当前环境无法采集应用声音；已有音源配置保持不变，麦克风和耳机仍可使用。"));
    }
    return std::nullopt;
}

QJsonObject unsupported(const QString &op)
{
    return reply(false, QStringLiteral("不支持的操作：") + op);
}

bool isOffComparison(const QJsonObject &args)
{
    return args.size() == 1 && args.value(QStringLiteral("mode")) == QJsonValue(QStringLiteral("off"));
}

} // namespace

QJsonObject Runtime::command(const QString &op, const QJsonObject &args)
{
    const Operation operation = resolveOperation(op);
    const unsigned gates = operation.gates;
    CoreState &core = *core_;
    const bool isShutdown = op == QLatin1String("shutdown");

    // 1. Inventory.
    if ((gates & NeedsInventory) && !core.inventoryComplete)
        return codedRefusal(QStringLiteral("device_inventory_pending"),
                            QStringLiteral("正在发现音频设备，请等待完整设备信息后重试"));

    // 2. Safety exemption, only while a workspace import runs.
    const bool safetyExempt = core.workspaceImport && setsSafetyPath(op, args);

    // 3. Workspace import.
    if (!workspaceCommandAllowed(op, args))
        return reply(false, QStringLiteral("工作区正在导入，请等待事务完成"));

    // 4. A user action cancels a pending automatic recovery, even when a later gate refuses it.
    if ((gates & CancelsRecovery) && deviceRecoveryActive())
        cancelDeviceRecovery(QStringLiteral("用户操作已取消待恢复请求"), true);

    // 5. Lifecycle busy.
    if (audioMutationBusy()) {
        if (op == QLatin1String("tuningCompare") && isOffComparison(args))
            return tuningCommand(op, args);
        if (op == QLatin1String("sessionSnapshot"))
            return operation.handler ? (this->*operation.handler)(op, args) : unsupported(op);
        if (isShutdown)
            return shutdown::busyPath(*this);
        const bool passes = op == QLatin1String("panic") || op == QLatin1String("stop") || safetyExempt;
        if (!passes)
            return codedRefusal(QStringLiteral("lifecycle_busy"), QStringLiteral("音频准备或清理尚未完成，请等待确认"));
    }

    // 6. and 7. Start declaration and start admission.
    if (op == QLatin1String("start")) {
        if (audioDeclarationWorkPending(false))
            return codedRefusal(QStringLiteral("lifecycle_busy"), QStringLiteral("音频配置工作尚未完成，请等待确认"));
        const QJsonObject admission = startupPluginAdmission(args);
        if (!admission.isEmpty())
            return admission;
    }

    // 8. Capture back ends.
    if (auto refusal = captureBackendRefusal(op, args, gates))
        return *refusal;

    // 9. Routing store. A change that only the scene save would store is refused too: it could not be
    // stored. The safety paths still apply at once; "sceneSave" is the way out of a leftover marker.
    if (!core.routingValid && (gates & UsesRoutingStore) && !setsSafetyPath(op, args)
        && !(op == QLatin1String("sceneSave") && core.leftoverRoutingMarkerOnly()))
        return reply(false, core.routingError);

    // 10. Background scene save.
    if (pluginHost().sceneStorePending() && (op == QLatin1String("scene") || op == QLatin1String("sceneReset")))
        return reply(false, QStringLiteral("场景后台保存尚未完成，请等待后再切换或重置"));

    // 11. Shutdown with unverified routing.
    if (isShutdown && !core.routingValid)
        return shutdown::unverifiedRoutingPath(*this);

    // 12. Plug-in state capture first, unless this is its re-entry.
    if ((gates & HandsOverToCapture) && !pluginHost().captureHandedOver())
        return capturePlugins(op, args);

    // 13. Captured scene being committed.
    if (pluginHost().sceneCommitPending()
        && ((gates & WaitsForCapturedScene) || (op == QLatin1String("set") && !setsSafetyPath(op, args))))
        return reply(false, QStringLiteral("正在提交已捕获的场景，请等待保存确认"));

    if (gates & ChecksEffectArguments) {
        const QString error = checkEffectArguments(args);
        if (!error.isEmpty())
            return reply(false, error);
    }
    if (!operation.handler)
        return unsupported(op);
    return (this->*operation.handler)(op, args);
}

} // namespace parv::engine
