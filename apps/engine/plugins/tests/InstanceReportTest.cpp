// The plug-in instance's entry in the state object as its snapshot decides it.

#include "plugins/InstanceReport.h"

#include <gtest/gtest.h>

#include <QJsonObject>

using namespace parv::plugins;

// Counters go out as text because a JSON number is read back as a double, which is exact only up
// to 2^53. lateBlocks appears twice: as a number that may round, and as exact text under
// lateBlocksExact.
TEST(InstanceReport, CountersTravelAsExactDecimalTextAndNumbersKeepTheirSign)
{
    PluginSnapshot s;
    s.status = PluginStatus::Ready;
    // 2^53 + 1 is the smallest positive integer a double cannot hold; passed through one it would
    // come back as 9007199254740992.
    s.submittedBlocks = (1ull << 53) + 1;
    s.lateBlocks = (1ull << 60) + 3;
    // All 64 bits set: a conversion through a signed type would print -1 instead of
    // 18446744073709551615.
    s.streamGeneration = ~0ull;
    // Only the top bit is set, so read as a signed 32-bit value this is -2147483648. The process
    // id below must not take that path: 4000000000 would turn into -294967296.
    s.restartFlags = 0x80000000u;
    s.transportLatencyFrames = 640;
    s.workerPid = 4000000000u;
    s.controlAvailable = true;
    QJsonObject entry{{"error", "kept"}};
    addInstanceReport(s, QString(), true, entry);
    EXPECT_EQ(entry.value("submittedBlocks").toString(), "9007199254740993");
    EXPECT_EQ(entry.value("lateBlocksExact").toString(), "1152921504606846979");
    EXPECT_EQ(entry.value("streamGeneration").toString(), "18446744073709551615");
    EXPECT_DOUBLE_EQ(entry.value("lateBlocks").toDouble(), double((1ull << 60) + 3));
    EXPECT_EQ(entry.value("restartFlags").toInteger(), -2147483648LL);
    EXPECT_EQ(entry.value("workerPid").toInteger(), 4000000000LL);
    EXPECT_EQ(entry.value("status").toString(), "ready");
    EXPECT_EQ(entry.value("faultReason").toString(), "none");
    EXPECT_TRUE(entry.value("automaticRecoveryQueued").toBool());
    EXPECT_EQ(entry.value("error").toString(), "kept"); // a healthy instance leaves the record's text alone
}

// A row's text can come from the fault or from the status: Cancelled with a ProtocolError fault
// reports the protocol text, while TransportHeld and ControlUnresponsive have no fault and are
// still described.
TEST(InstanceReport, FaultsGiveTheirTextFollowedByTheRecordsError)
{
    struct Row {
        PluginStatus status, fault;
        char const *reason;
        char const *text; // null: the snapshot sets no error
    } const rows[] = {
        {PluginStatus::Crashed, PluginStatus::Crashed, "crashed",
            "插件进程异常退出；当前路径保持静音，保留完整状态，请点击“恢复插件”重试"},
        {PluginStatus::Cancelled, PluginStatus::ProtocolError, "protocol-error",
            "插件音频通信数据异常；当前路径保持静音，保留完整状态，请点击“恢复插件”重试"},
        {PluginStatus::ProcessingError, PluginStatus::ProcessingError, "processing-error",
            "插件处理异常或未响应暂停；当前路径保持静音，保留完整状态，请点击“恢复插件”重试"},
        {PluginStatus::TransportHeld, PluginStatus::Ready, "none",
            "传输队列已暂停；当前路径保持静音，保留完整状态，请点击“恢复插件”重建"},
        {PluginStatus::DeadlineOverload, PluginStatus::DeadlineOverload, "deadline-overload",
            "插件持续未按时交付音频；已安全停用并保留完整状态，请点击“恢复插件”重试"},
        {PluginStatus::ControlUnresponsive, PluginStatus::Ready, "none",
            "插件控制操作未完成；控制通道已停用，保留完整状态，请点击“恢复插件”重建"},
        {PluginStatus::Paused, PluginStatus::Ready, "none", nullptr},
    };
    for (Row const &row : rows) {
        // Each row runs without and with an error from the record, to check both the bare text and
        // the joined one.
        for (QString const &recordError : {QString(), QStringLiteral("E")}) {
            PluginSnapshot s;
            s.status = row.status;
            s.faultStatus = row.fault;
            s.controlAvailable = true;
            QJsonObject entry;
            addInstanceReport(s, recordError, true, entry);
            EXPECT_EQ(entry.value("faultReason").toString(), row.reason);
            EXPECT_EQ(entry.value("status").toString(), statusName(row.status));
            // With "E" the expected text is the row's text, a full-width colon and E. Paused
            // expects an empty string even with "E", so the record's error is not copied in on its
            // own. A missing key also reads as empty here.
            QString const expected = row.text
                ? QString::fromUtf8(row.text) + (recordError.isEmpty() ? QString() : QStringLiteral("：E"))
                : QString();
            EXPECT_EQ(entry.value("error").toString(), expected) << statusName(row.status);
            // A queued recovery is reported only while no fault is recorded: true for the
            // TransportHeld, ControlUnresponsive and Paused rows, false for the other four,
            // although the same true is passed in every time.
            EXPECT_EQ(entry.value("automaticRecoveryQueued").toBool(),
                row.fault == PluginStatus::Ready && row.status != PluginStatus::Crashed
                    && row.status != PluginStatus::ProcessingError && row.status != PluginStatus::DeadlineOverload);
        }
    }

    // controlAvailable keeps its default here, which the report shows as false. A Ready instance
    // then still gets an error text, and the record's "E" is not appended to it.
    PluginSnapshot unavailable;
    unavailable.status = PluginStatus::Ready;
    QJsonObject entry;
    addInstanceReport(unavailable, "E", false, entry);
    EXPECT_EQ(entry.value("error").toString(), "插件快照控制未完成；健康音频继续，控制暂不可用，请明确恢复插件");
    EXPECT_FALSE(entry.value("controlAvailable").toBool());
    EXPECT_FALSE(entry.value("automaticRecoveryQueued").toBool());
}
