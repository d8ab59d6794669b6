// Clip preparation with a scripted decoder: the record of each id through its transitions, the queue, the
// cancel and abort paths, the memory/spool boundary, the time limit and the decoding copy. Each test owns
// a runtime in the isolated store.

#include "devices/AudioDeviceState.h"
#include "runtime/CoreState.h"
#include "runtime/RoutingSettingsWrite.h"
#include "runtime/Runtime.h"
#include "runtime/tests/EventLoopSpin.h"
#include "sources/EffectClipState.h"
#include "sources/EffectDiskSpool.h"
#include "sources/EffectPictureStrip.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace parv::engine;
using parv::testing::spinEventLoopUntil;

namespace {

// A decoder the test drives by hand; it remembers the file it was given and whether it was stopped.
struct ScriptedDecoder final : EffectDecoder {
    void start(const QString &file, EffectDecoderHandlers h) override
    {
        path = file;
        handlers = std::move(h);
        contents = [&] {
            QFile f(file);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();
    }
    void stop() override
    {
        stopped = true;
        handlers = {};
    }
    void deliver(const std::vector<float> &samples, int rate = 48000, int channels = 2)
    {
        if (handlers.buffer)
            handlers.buffer({rate, channels, samples.data(), qsizetype(samples.size())});
    }
    void finish()
    {
        if (handlers.finished)
            handlers.finished();
    }
    QString path;
    QByteArray contents;
    EffectDecoderHandlers handlers;
    bool stopped = false;
};

class EffectPreparation : public ::testing::Test {
protected:
    void SetUp() override
    {
        clips().makeDecoder = [this](QObject *) {
            auto d = std::make_shared<ScriptedDecoder>();
            decoders.push_back(d);
            return d;
        };
        clips().spoolLocation = dir.path();
    }

    EffectClipState &clips() { return runtime.coreState().effectClips; }

    QString file(const QString &name, const QByteArray &bytes = "audio")
    {
        const QString path = dir.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return path;
    }

    void prepare(int id, const QString &path) { runtime.prepareEffect({{"id", id}, {"path", path}}); }

    QString status(int id) { return clips().preparations[std::size_t(id)].value("status").toString(); }
    QString error(int id) { return clips().preparations[std::size_t(id)].value("error").toString(); }

    ScriptedDecoder &last() { return *decoders.back(); }

    QTemporaryDir dir;
    Runtime runtime{nullptr, false};
    std::vector<std::shared_ptr<ScriptedDecoder>> decoders;
};

const std::vector<float> kTone(9600, 0.25f);

} // namespace

TEST_F(EffectPreparation, RecordsThroughALoad)
{
    const QString a = file("a.wav"), b = file("b.wav");
    prepare(3, a);
    ASSERT_EQ(decoders.size(), 1u);
    EXPECT_EQ(status(3), "preparing");
    EXPECT_TRUE(runtime.snapshot().value("effectLoading").toBool());
    last().deliver(kTone);
    last().finish();
    EXPECT_EQ(status(3), "ready");
    const QJsonObject analysis = clips().preparations[3].value("analysis").toObject();
    EXPECT_DOUBLE_EQ(analysis.value("duration").toDouble(), 0.1);
    EXPECT_TRUE(last().stopped);
    EXPECT_FALSE(runtime.snapshot().value("effectLoading").toBool());

    // The same file under another id is ready at once, without decoding.
    prepare(4, a);
    EXPECT_EQ(status(4), "ready");
    EXPECT_EQ(decoders.size(), 1u);

    // The same id and file again while it loads changes nothing; another file cancels it.
    prepare(5, b);
    ASSERT_EQ(decoders.size(), 2u);
    prepare(5, b);
    EXPECT_EQ(decoders.size(), 2u);
    EXPECT_EQ(status(5), "preparing");
    prepare(5, a);
    EXPECT_TRUE(decoders[1]->stopped);
    EXPECT_EQ(status(5), "ready"); // a is cached

    // "preparedEffects" lists the records that exist; a ready clip the cache let go of shows as unloaded.
    clips().cache.clear();
    const QJsonArray prepared = runtime.snapshot().value("preparedEffects").toArray();
    ASSERT_EQ(prepared.size(), 3);
    for (const QJsonValue &r : prepared)
        EXPECT_EQ(r.toObject().value("status").toString(), "unloaded");
    EXPECT_EQ(status(3), "ready"); // the stored record stays
}

TEST_F(EffectPreparation, QueueAndAbort)
{
    const QString a = file("a.wav"), b = file("b.wav"), c = file("c.wav");
    prepare(1, a);
    prepare(2, b);
    prepare(2, c); // only the later request for id 2 stays queued
    ASSERT_EQ(clips().queue.size(), 1);
    EXPECT_EQ(clips().queue[0].value("path").toString(), c);
    prepare(3, b);
    EXPECT_EQ(status(2), "queued");

    // Stopping audio aborts all preparation: every record unloaded, the queue empty, no decoder running.
    runtime.stop();
    EXPECT_EQ(status(1), "unloaded");
    EXPECT_EQ(status(2), "unloaded");
    EXPECT_EQ(status(3), "unloaded");
    EXPECT_TRUE(clips().queue.isEmpty());
    EXPECT_TRUE(last().stopped);
    EXPECT_EQ(clips().loadsActive, 0);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(decoders.size(), 1u);
}

TEST_F(EffectPreparation, FailuresReachTheRecordOnly)
{
    const struct {
        const char *name;
        std::function<void(ScriptedDecoder &, const QString &)> script;
        const char *error;
    } cases[] = {
        {"44.1 kHz", [](ScriptedDecoder &d, const QString &) { d.deliver(kTone, 44100); },
         "音效未提供有效的 48 kHz 双声道 PCM"},
        {"mono", [](ScriptedDecoder &d, const QString &) { d.deliver(kTone, 48000, 1); },
         "音效未提供有效的 48 kHz 双声道 PCM"},
        {"odd samples", [](ScriptedDecoder &d, const QString &) { d.deliver(std::vector<float>(5, 0.1f)); },
         "音效未提供有效的 48 kHz 双声道 PCM"},
        {"NaN", [](ScriptedDecoder &d, const QString &) { d.deliver({0.1f, std::nanf("")}); },
         "音效包含无效采样值，未准备或播放"},
        {"no audio", [](ScriptedDecoder &d, const QString &) { d.finish(); },
         "音效中没有可用音频（若含封面/视频轨请导出为纯音频后再试）"},
        {"decoder error", [](ScriptedDecoder &d, const QString &) { d.handlers.error("Could not decode"); },
         "Could not decode"},
        {"file replaced while decoding",
         [](ScriptedDecoder &d, const QString &path) {
             d.deliver(kTone);
             QFile f(path);
             f.open(QIODevice::Append);
             f.write("more");
             f.close();
             d.finish();
         },
         "准备时素材发生变化，请重新准备"},
    };
    int id = 0;
    for (const auto &c : cases) {
        const QString path = file(QString("f%1.wav").arg(id));
        prepare(id, path);
        c.script(last(), path);
        EXPECT_EQ(status(id), "failed") << c.name;
        EXPECT_EQ(error(id), QString::fromUtf8(c.error)) << c.name;
        EXPECT_TRUE(clips().cache.empty()) << c.name;
        EXPECT_EQ(clips().loadsActive, 0) << c.name;
        ++id;
    }
}

TEST_F(EffectPreparation, MemoryUpToTheLimitThenTheSpool)
{
    const std::vector<float> half(1048576, 0.5f);
    const QString a = file("a.wav"), b = file("b.wav");
    prepare(0, a);
    last().deliver(half);
    last().deliver(half); // exactly 2,097,152 samples
    last().finish();
    ASSERT_EQ(status(0), "ready");
    ASSERT_TRUE(clips().cache.back().pcm);
    EXPECT_FALSE(clips().preparations[0].value("analysis").toObject().contains("storage"));

    prepare(1, b);
    last().deliver(half);
    last().deliver(half);
    last().deliver({0.5f, 0.5f}); // one more frame: the clip goes to the spool
    last().finish();
    ASSERT_EQ(status(1), "ready") << error(1).toStdString();
    const EffectCache &spooled = clips().cache.back();
    ASSERT_TRUE(spooled.diskPcm);
    EXPECT_FALSE(spooled.pcm);
    EXPECT_EQ(spooled.diskPcm->frames, 1048577);
    EXPECT_EQ(QFileInfo(spooled.diskPcm->path).size(), 1048577 * 8);
    EXPECT_EQ(effectDiskReservedBytes(), 1048577 * 8);
    const QJsonObject analysis = clips().preparations[1].value("analysis").toObject();
    EXPECT_EQ(analysis.value("storage").toString(), "stream");
    EXPECT_EQ(analysis.value("suggestedStart").toDouble(-1), 0.0);
    clips().cache.clear();
    EXPECT_EQ(effectDiskReservedBytes(), 0);
}

TEST_F(EffectPreparation, ASpoolThatCannotBeMadeFailsTheLoad)
{
    clips().spoolLocation = file("blocker") + "/cache"; // below a file: no folder can be made there
    prepare(2, file("a.wav"));
    last().deliver(std::vector<float>(2097154, 0.1f));
    EXPECT_EQ(status(2), "failed");
    EXPECT_EQ(error(2), "音效磁盘缓存目录不可用");
    EXPECT_EQ(effectDiskReservedBytes(), 0);
    EXPECT_FALSE(clips().spool);
}

// A decoder that never reports fails its load after the time limit, and the next request starts.
TEST_F(EffectPreparation, ASilentDecoderTimesOut)
{
    const int limit = decoderSilenceLimitMs;
    // Long enough that a busy machine never holds a reporting decoder's next buffer back past it.
    decoderSilenceLimitMs = 500;
    const QString a = file("a.wav"), b = file("b.wav");
    prepare(0, a);
    prepare(1, b);
    EXPECT_EQ(status(1), "queued");
    ASSERT_TRUE(spinEventLoopUntil([&] { return status(0) == "failed"; }, 20000));
    EXPECT_EQ(error(0), "音效解码超时，未准备或播放");
    ASSERT_TRUE(spinEventLoopUntil([&] { return status(1) == "preparing"; }, 20000));
    ASSERT_EQ(decoders.size(), 2u);
    // A decoder that keeps reporting is not cut off, however long it takes in all (here 1.2 s, past the limit).
    for (int i = 0; i < 24; ++i) {
        last().deliver(kTone);
        QThread::msleep(50);
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(status(1), "preparing");
    last().finish();
    EXPECT_EQ(status(1), "ready");
    decoderSilenceLimitMs = limit;
}

TEST_F(EffectPreparation, PicturesAreStrippedFromTheDecodingCopy)
{
    const QByteArray picture = QByteArray("APIC") + QByteArray::fromHex("0000000a0000") + QByteArray(10, 'p');
    const QByteArray title = QByteArray("TIT2") + QByteArray::fromHex("000000020000") + "xy";
    const QByteArray body = title + picture;
    QByteArray mp3 = QByteArray("ID3\3\0\0\0\0\0", 9) + char(body.size()) + body + QByteArray::fromHex("fffb9064");
    const QString withPicture = file("cover.MP3", mp3);
    prepare(0, withPicture);
    EXPECT_NE(last().path, withPicture);
    EXPECT_TRUE(QFileInfo(last().path).fileName().startsWith("parv-sfx-"));
    EXPECT_TRUE(last().path.endsWith(".mp3"));
    EXPECT_EQ(last().contents, *parv::engine::stripEffectPictures(mp3));
    const QString copy = last().path;
    EXPECT_EQ(QFileInfo(copy).permissions() & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());
    last().deliver(kTone);
    last().finish();
    EXPECT_FALSE(QFileInfo::exists(copy)); // the copy goes with its load

    const QString plain = file("plain", "no suffix");
    prepare(1, plain);
    EXPECT_TRUE(last().path.endsWith(".bin"));
    EXPECT_EQ(last().contents, "no suffix");
}

// A request queued while an audio change is in flight is not lost: the native poll starts it once the
// change is done, with no further request.
TEST_F(EffectPreparation, TheNativePollStartsARequestHeldBackByAnAudioChange)
{
    auto write = std::make_shared<RoutingSettingsWrite>(*runtime.coreState().store, SettingsValues{});
    runtime.deviceState().routingWriteInFlight = write;
    ASSERT_TRUE(runtime.audioMutationBusy());
    prepare(6, file("a.wav"));
    EXPECT_EQ(status(6), "queued");
    EXPECT_TRUE(decoders.empty());
    runtime.pollNative();
    EXPECT_TRUE(decoders.empty());
    // Queued work counts as pending, so "start" waits for it rather than racing it.
    EXPECT_TRUE(runtime.audioDeclarationWorkPending(false));

    write->finished.store(true);
    ASSERT_FALSE(runtime.audioMutationBusy());
    runtime.pollNative();
    ASSERT_EQ(decoders.size(), 1u);
    EXPECT_EQ(status(6), "preparing");
    last().deliver(kTone);
    last().finish();
    EXPECT_EQ(status(6), "ready");
    EXPECT_FALSE(runtime.audioDeclarationWorkPending(false));
}
