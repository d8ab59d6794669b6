/*
 * Turns a plug-in snapshot into JSON members for one instance's entry and picks the error text the
 * user sees. Two status words take part: the current status and the recorded fault status, where a
 * hard fault outranks the current status. Inserting replaces an existing key, so members already
 * in the entry survive only where the snapshot has nothing to say.
 */
#include "plugins/InstanceReport.h"

namespace parv::plugins {

namespace {

// These four statuses veto automatic recovery and take precedence in the error text. faultReason
// names the same four, so the two lists must change together.
bool hard(PluginStatus s)
{
    return s == PluginStatus::Crashed || s == PluginStatus::ProtocolError || s == PluginStatus::ProcessingError
        || s == PluginStatus::DeadlineOverload;
}

// The user's text for a status that silences or stops the path; null for the others.
char const *faultText(PluginStatus s)
{
    switch (s) {
    case PluginStatus::Crashed:
        return "插件进程异常退出；当前路径保持静音，保留完整状态，请点击“恢复插件”重试";
    case PluginStatus::ProtocolError:
        return "插件音频通信数据异常；当前路径保持静音，保留完整状态，请点击“恢复插件”重试";
    case PluginStatus::ProcessingError:
        return "插件处理异常或未响应暂停；当前路径保持静音，保留完整状态，请点击“恢复插件”重试";
    case PluginStatus::TransportHeld:
        return "传输队列已暂停；当前路径保持静音，保留完整状态，请点击“恢复插件”重建";
    case PluginStatus::DeadlineOverload:
        return "插件持续未按时交付音频；已安全停用并保留完整状态，请点击“恢复插件”重试";
    case PluginStatus::ControlUnresponsive:
        return "插件控制操作未完成；控制通道已停用，保留完整状态，请点击“恢复插件”重建";
    default:
        return nullptr;
    }
}

// Text keeps 64-bit counters exact: a JSON number held as a double cannot represent
// 9007199254740993.
QString decimal(std::uint64_t value)
{
    return QString::number(value);
}

} // namespace

// TransportHeld and ControlUnresponsive give "none" here although faultText has a message for
// them.
QString faultReason(PluginStatus faultStatus)
{
    switch (faultStatus) {
    case PluginStatus::Crashed:
    case PluginStatus::ProtocolError:
    case PluginStatus::ProcessingError:
    case PluginStatus::DeadlineOverload:
        return QString::fromLatin1(statusName(faultStatus));
    default:
        return QStringLiteral("none");
    }
}

void addInstanceReport(PluginSnapshot const &s, QString const &recordError, bool recoveryEligible, QJsonObject &entry)
{
    entry.insert("automaticRecoveryQueued", recoveryEligible && !hard(s.status) && !hard(s.faultStatus));
    entry.insert("status", QString::fromLatin1(statusName(s.status)));

    struct Signed {
        char const *key;
        std::uint32_t value;
    };
    // The conversion keeps the 32 bits and reads them as signed, so 4294967295 is reported as -1;
    // the next group widens to 64 bits and keeps such a value positive.
    for (Signed const &n : {Signed{"transportLatencyFrames", s.transportLatencyFrames},
             Signed{"pluginLatencyFrames", s.pluginLatencyFrames}, Signed{"restartFlags", s.restartFlags}})
        entry.insert(QLatin1String(n.key), std::int32_t(n.value));
    struct Unsigned {
        char const *key;
        std::uint32_t value;
    };
    for (Unsigned const &n : {Unsigned{"workerPid", s.workerPid}, Unsigned{"tailFrames", s.tailFrames},
             Unsigned{"sampleRate", s.sampleRate}, Unsigned{"maxBurstFrames", s.maxBurstFrames},
             Unsigned{"quantumFrames", s.quantumFrames}, Unsigned{"workerExitCode", s.workerExitCode},
             Unsigned{"workerExitSignal", s.workerExitSignal}})
        entry.insert(QLatin1String(n.key), qint64(n.value));
    // Rounded above 2 to the power 53; "lateBlocksExact" carries the same counter as text.
    entry.insert("lateBlocks", double(s.lateBlocks));

    struct Counter {
        char const *key;
        std::uint64_t value;
    };
    for (Counter const &c : {Counter{"submittedBlocks", s.submittedBlocks}, Counter{"processedBlocks", s.processedBlocks},
             Counter{"lateBlocksExact", s.lateBlocks}, Counter{"dueBlocks", s.dueBlocks},
             Counter{"missedCallbacks", s.missedCallbacks}, Counter{"staleBlocks", s.staleBlocks},
             Counter{"callbackCount", s.callbackCount}, Counter{"streamGeneration", s.streamGeneration}})
        entry.insert(QLatin1String(c.key), decimal(c.value));

    struct Flag {
        char const *key;
        bool value;
    };
    for (Flag const &f : {Flag{"lastCallbackGap", s.lastCallbackGap}, Flag{"terminationRequested", s.terminationRequested},
             Flag{"terminationConfirmed", s.terminationConfirmed}, Flag{"workerExitObserved", s.workerExitObserved},
             Flag{"controlAvailable", s.controlAvailable}})
        entry.insert(QLatin1String(f.key), f.value);
    entry.insert("faultReason", faultReason(s.faultStatus));

    // Must come before the fault text, which overwrites this message when both apply.
    if (!s.controlAvailable)
        entry.insert("error", QStringLiteral("插件快照控制未完成；健康音频继续，控制暂不可用，请明确恢复插件"));
    // With status Paused and fault status Crashed the crash text is chosen; with fault status
    // Ready the current status decides. If neither has a text, recordError is not reported and
    // "error" stays as it was.
    if (char const *text = faultText(hard(s.faultStatus) ? s.faultStatus : s.status)) {
        QString error = QString::fromUtf8(text);
        if (!recordError.isEmpty())
            error += QStringLiteral("：") + recordError;
        entry.insert("error", error);
    }
}

} // namespace parv::plugins
