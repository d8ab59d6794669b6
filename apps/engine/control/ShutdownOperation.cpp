// "shutdown": every path stops the scene-save timer and audio, answers, and then drains the socket for at
// most 2000 ms before the event loop ends. Main thread.

#include "control/ShutdownOperation.h"

#include "base/Reply.h"
#include "devices/AudioLifecycle.h"
#include "audio/RunSafety.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/PluginHost.h"

#include <QDateTime>
#include <QTimer>

namespace parv::engine {

namespace {

constexpr qint64 DrainMs = 2000;

// The reply is written before the drain starts; the timer dies with the runtime, so no drain runs after it.
void scheduleDrain(Runtime &runtime)
{
    QTimer::singleShot(0, Qt::PreciseTimer, &runtime, [&runtime] {
        runtime.drainShutdown(QDateTime::currentMSecsSinceEpoch() + DrainMs);
    });
}

void stopForShutdown(Runtime &runtime)
{
    runtime.coreState().sceneSaveTimer->stop();
    runtime.stop();
    scheduleDrain(runtime);
}

} // namespace

namespace shutdown {

void addLifecycleTokens(Runtime &runtime, QJsonObject &reply)
{
    const CoreState &core = runtime.coreState();
    reply.insert(QStringLiteral("generation"), QString::number(core.lifecycle->generation()));
    reply.insert(QStringLiteral("gateToken"), QString::number(core.runSafety->state().gateToken));
}

QJsonObject busyPath(Runtime &runtime)
{
    stopForShutdown(runtime);
    QJsonObject answer = reply(true, QString());
    answer.insert(QStringLiteral("accepted"), true);
    answer.insert(QStringLiteral("pending"), true);
    answer.insert(QStringLiteral("stateSaved"), false);
    answer.insert(QStringLiteral("warning"),
                  QStringLiteral("退出继续；音频仍在准备或清理，未保存新的插件状态，保留最近确认状态"));
    addLifecycleTokens(runtime, answer);
    return answer;
}

QJsonObject unverifiedRoutingPath(Runtime &runtime)
{
    stopForShutdown(runtime);
    QJsonObject answer = reply(true, QString());
    answer.insert(QStringLiteral("accepted"), true);
    answer.insert(QStringLiteral("stateSaved"), false);
    answer.insert(QStringLiteral("warning"),
                  QStringLiteral("退出继续；设备配置未通过验证，未保存新的插件状态，保留最近确认状态"));
    return answer;
}

void terminate(Runtime &runtime)
{
    if (runtime.coreState().shuttingDown)
        return;
    const QJsonObject answer = runtime.command(QStringLiteral("shutdown"), QJsonObject());
    if (!answer.value(QStringLiteral("ok")).toBool())
        stopForShutdown(runtime);
}

} // namespace shutdown

// Re-entered by the plug-in state capture once the plug-in states are safe.
QJsonObject Runtime::shutdownCommand(const QString &, const QJsonObject &)
{
    core_->sceneSaveTimer->stop();
    if (!pluginHost().sceneStoredByCapture()) {
        QString message;
        if (!saveSceneSettings(message))
            return reply(false, message); // the engine keeps running, audio untouched
    }
    stop();
    scheduleDrain(*this);
    return reply(true, QString());
}

} // namespace parv::engine
