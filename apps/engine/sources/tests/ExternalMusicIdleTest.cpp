/*
 * Covers what an external source does without any capture running. One test renders from an idle
 * source and reads its snapshot; the other calls the static check that compares a requested system
 * capture with the engine's output devices. Neither needs the simulator or a started source.
 */
#include "sources/ExternalMusic.h"

#include <QJsonObject>

#include <gtest/gtest.h>

#include <vector>

using parv::engine::ExternalMusic;

namespace {

// Device ids travel as the Base64 text of the uid, so the check has to decode them before it can
// compare devices.
QString endpointId(const char *uid) { return QString::fromLatin1(QByteArray(uid).toBase64()); }

} // namespace

// An idle source renders silence over exactly the frames asked and reports itself stopped.
TEST(ExternalMusicIdle, RendersSilenceAndReportsStopped)
{
    ExternalMusic music;
    // The block has room for 76 frames more than are rendered. The value 7 left just past frame
    // 1024 shows that render stopped there.
    std::vector<float> block(2 * 1100, 7.0f);
    music.render(block.data(), 1024);
    for (std::size_t i = 0; i < 2 * 1024; ++i)
        ASSERT_EQ(block[i], 0.0f) << i;
    EXPECT_EQ(block[2 * 1024], 7.0f);
    const QJsonObject status = music.snapshot();
    EXPECT_EQ(status.value("status").toString(), "stopped");
    EXPECT_EQ(status.value("captureState").toString(), "stopped");
    EXPECT_FALSE(status.value("active").toBool());
    // Without platform playback management a process capture only copies.
    EXPECT_EQ(music.semantics() == ExternalMusic::Semantics::CopyOnly,
        status.value("captureSemantics").toString() == "copy-only");
}

// A system capture may not feed one of the engine's own outputs; other modes pass unchecked.
TEST(ExternalMusicIdle, FeedbackGuardRefusesTheCapturedDeviceAsAnOutput)
{
    const QString speakers = endpointId("BuiltInSpeakerDevice");
    const QString headphones = endpointId("Headphones");
    // "BuiltInSpeakerDevice" and its lower-case form have quite different Base64 texts, so the
    // refused row only works if the decoded uids are compared without regard to case. A malformed
    // id is refused even with no outputs to compare.
    struct Case {
        const char *name;
        QJsonObject arguments;
        QStringList outputs;
        bool allowed;
        const char *error;
    } cases[] = {
        {"process mode", {{"mode", "process"}, {"deviceId", speakers}}, {speakers}, true, ""},
        {"system without a device", {{"mode", "system"}}, {speakers}, true, ""},
        {"system, other outputs", {{"mode", "system"}, {"deviceId", speakers}}, {headphones, ""}, true, ""},
        {"system, same device in other case", {{"mode", "system"}, {"deviceId", speakers}},
            {headphones, endpointId("builtinspeakerdevice")}, false,
            "该设备同时用于 Parv 输出或监听，已阻止自反馈；请先解绑或停止该系统采集"},
        {"not Base64", {{"mode", "system"}, {"deviceId", "%%%"}}, {}, false, "系统混音设备标识无效"},
        {"zero byte", {{"mode", "system"}, {"deviceId", QString::fromLatin1(QByteArray("a\0b", 3).toBase64())}}, {},
            false, "系统混音设备标识无效"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        EXPECT_EQ(ExternalMusic::allowsOutputs(c.arguments, c.outputs, error), c.allowed);
        EXPECT_EQ(error, QString::fromUtf8(c.error));
    }
}
