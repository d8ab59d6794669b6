// Application identities of running processes, and a remembered identity found again in the capturable
// source list. Any thread: apart from the process-table read these are pure.

#include "sources/ExternalMusic.h"

#include "sources/ApplicationIdentity.h"
#include "sources/LoopbackCapture.h"

#include <QJsonArray>

#include <cmath>
#include <set>

namespace parv::engine {

bool ExternalMusic::pidArgument(const QJsonValue &value, quint32 &pid)
{
    const double number = value.toDouble(-1);
    if (!value.isDouble() || !std::isfinite(number) || number != std::floor(number) || number < 4
        || number > 4294967295.0)
        return false;
    pid = quint32(number);
    return true;
}

QString ExternalMusic::processIdentity(quint32 pid)
{
    const QString path = platform::LoopbackCapture::processIdentity(pid);
    return path.isEmpty() ? QString() : platform::normalizedApplicationIdentity(path);
}

quint32 ExternalMusic::resolveIdentity(const QString &identity, const QJsonObject &sources, QString &error)
{
    // An empty error goes with success. Each refusal returns 0, which no match can yield, since
    // pidArgument rejects anything below 4.
    error.clear();
    const QString target = platform::normalizedApplicationIdentity(identity);
    const auto refuse = [&error](const char *text) {
        error = QString::fromUtf8(text);
        return quint32(0);
    };
    if (!platform::validApplicationIdentity(target))
        return refuse("应用身份必须是完整可执行文件路径，不能使用名称或 PID");
    if (!sources.value(QStringLiteral("processSupported")).toBool())
        return refuse("当前系统不支持进程回环");
    const QJsonValue list = sources.value(QStringLiteral("processes"));
    if (!list.isArray() || list.toArray().size() > 4096)
        return refuse("应用发现列表无效");
    // A set, so the same pid listed twice is still one instance, while pids 100 and 200 under one
    // path are ambiguous and refused.
    std::set<quint32> pids;
    bool usable = true;
    for (const QJsonValue &value : list.toArray()) {
        const QJsonObject entry = value.toObject();
        const QJsonValue name = entry.value(QStringLiteral("identity"));
        if (!name.isString() || platform::normalizedApplicationIdentity(name.toString()) != target)
            continue;
        quint32 pid = 0;
        if (!pidArgument(entry.value(QStringLiteral("pid")), pid))
            return refuse("应用发现返回了无效进程标识");
        pids.insert(pid);
        const QJsonValue instance = entry.value(QStringLiteral("instanceId"));
        bool parsed = false;
        const qulonglong instanceId = instance.toString().toULongLong(&parsed, 16);
        // One unusable matching entry spoils the result even if another entry for the same pid is
        // fine. It is only reported after the offline and ambiguity checks, so those messages come
        // first. Text such as "0" parses but is refused as an instance.
        usable = usable && entry.value(QStringLiteral("supported")).toBool() && instance.isString() && parsed
                 && instanceId != 0;
    }
    if (pids.empty())
        return refuse("所配置应用当前离线，未改用同名程序或其他进程");
    if (pids.size() > 1)
        return refuse("同一路径有多个应用实例，无法确定恢复目标，请明确选择实例");
    if (!usable)
        return refuse("所配置应用当前不可安全采集或无查询权限");
    return *pids.begin();
}

} // namespace parv::engine
