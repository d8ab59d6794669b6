// The engine killed (SIGKILL) during bursts of "pluginParameter", "scene", "sceneSave" and "sessionCapture"
// while ZamCompX2 runs on the microphone's live send of two scenes: after every restart the stored document
// of the scene that comes back holds, for each of the compressor's values, what an acknowledged request set
// in that scene or what the plug-in was set to, never a value nobody sent. Only changes the scene-save delay
// had not stored yet may still be missing. A kill inside a preparation that followed an earlier kill leaves
// the instance disabled until "pluginRecover", as its run-safety journal asks. PARV_KILL_CYCLES runs more kills
// by hand; PARV_KILL_SEED repeats a run (the seed is printed).

#include "control/tests/EngineProcess.h"
#include "control/tests/SimulatedDefaultMachine.h"
#include "control/tests/sound/SoundEngine.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <vector>

namespace {

const QString kModule = "/usr/lib/vst3/ZamCompX2.vst3";
const char *const kScenes[] = {"workspace", "chat"};
// Its "Current Program", and the continuous parameters the bursts move.
constexpr int kProgram = 2;
const int kParameters[] = {kProgram, 3, 4, 6, 7, 8};
// Every change of a scene's document (re)starts a 300 ms timer whose end stores the scene; the write itself, on
// a busy machine, is given up to 500 ms more.
constexpr qint64 kSaveDelayMs = 300 + 500;
constexpr double kTolerance = 1e-6;

// What each scene's stored document should hold for the compressor, from the acknowledgements in the order
// they came: the values it had when it was added to the scene (the plug-in's own for those nobody set), each
// acknowledged change with its time, and the times the scene was surely stored (a "sceneSave", a "scene"
// leaving or entering it, or a change followed by 300 ms without another). After a kill the scene holds, per
// value, the last change stored for sure, or one of the changes after it. A program change sets every other
// value to the program's own, which the book takes as any value (NaN).
class SceneBook
{
public:
    void added(const QString &scene, const QJsonObject &values) { scenes_[scene] = {values, {}, ++sequence_}; }
    bool has(const QString &scene) const { return scenes_.contains(scene); }

    void acknowledged(const QString &scene, int parameter, double value, qint64 at)
    {
        Scene &book = scenes_[scene];
        book.changes.push_back({at, ++sequence_, parameter, value});
        if (parameter != kProgram)
            return;
        for (auto it = book.initial.begin(); it != book.initial.end(); ++it)
            if (it.key().toInt() != kProgram)
                book.changes.push_back({at, sequence_, it.key().toInt(), std::nan("")});
    }
    // A change without a value (a capture applied to the document): it restarts the timer all the same.
    void touched(const QString &scene, qint64 at) { scenes_[scene].changes.push_back({at, ++sequence_, kTouch, 0.0}); }
    // Stored with every change acknowledged before.
    void stored(const QString &scene) { scenes_[scene].storedThrough = ++sequence_; }
    // The engine ended: no timer runs on past it in any scene.
    void killed(qint64 at)
    {
        ++sequence_;
        for (Scene &book : scenes_)
            book.changes.push_back({at, sequence_, kKill, 0.0});
    }

    // Empty when `values` is what the scene may hold after a kill at `killedAt`; otherwise what is wrong.
    QString check(const QString &scene, const QJsonObject &values, qint64 killedAt) const
    {
        const Scene &book = scenes_[scene];
        // Changes up to this place in the order of acknowledgements are stored for sure.
        quint64 surely = book.storedThrough;
        for (std::size_t i = 0; i < book.changes.size(); ++i) {
            if (book.changes[i].parameter == kKill)
                continue;
            const qint64 next = i + 1 < book.changes.size() ? book.changes[i + 1].at : killedAt;
            if (next - book.changes[i].at >= kSaveDelayMs)
                surely = std::max(surely, book.changes[i].sequence);
        }
        QStringList wrong;
        for (auto it = book.initial.begin(); it != book.initial.end(); ++it) {
            const int parameter = it.key().toInt();
            double settled = it.value().toDouble();
            std::vector<double> allowed;
            for (const Change &change : book.changes) {
                if (change.parameter != parameter)
                    continue;
                if (change.sequence <= surely)
                    settled = change.value;
                else
                    allowed.push_back(change.value);
            }
            allowed.push_back(settled);
            const QJsonValue held = values.value(it.key());
            bool fits = false;
            for (double value : allowed)
                fits = fits || (held.isDouble() && (std::isnan(value) || std::abs(held.toDouble() - value) < kTolerance));
            if (!fits)
                wrong << QStringLiteral("parameter %1 = %2, expected %3%4")
                             .arg(it.key(), held.isDouble() ? QString::number(held.toDouble()) : QStringLiteral("none"))
                             .arg(settled)
                             .arg(allowed.size() > 1 ? QStringLiteral(" or a later change") : QString());
        }
        return wrong.join(QStringLiteral("; "));
    }

private:
    static constexpr int kTouch = -1;
    static constexpr int kKill = -2;
    struct Change {
        qint64 at;
        quint64 sequence;
        int parameter; // kTouch or kKill, or the parameter
        double value;
    };
    struct Scene {
        QJsonObject initial;
        std::vector<Change> changes;
        quint64 storedThrough = 0;
    };
    QMap<QString, Scene> scenes_;
    quint64 sequence_ = 0;
};

class PluginKill : public parv::enginetest::SoundEngine {
protected:
    void SetUp() override
    {
        if (!QFileInfo::exists(kModule))
            GTEST_SKIP() << "ZamCompX2's VST3 build is not installed";
        since.start();
        machine = parv::enginetest::defaultMachine(
            QJsonObject{{"kind", "tone"}, {"frequency", 440}, {"amplitude", 0.25}}, place.tmp + "/monitor.wav",
            place.tmp + "/live.wav");
        launch(machine);
        if (HasFatalFailure())
            return;
        classId = parv::enginetest::scannedClassId(kModule, place.tmp);
        ASSERT_FALSE(classId.isEmpty()) << "the worker scans the module";
        startOnDefaultDevices();
    }

    QJsonObject compressor() const
    {
        for (const QJsonValue &send : state.value("session").toObject().value("sends").toArray())
            for (const QJsonValue &effect : send.toObject().value("effects").toArray())
                if (effect.toObject().value("id") == "zam")
                    return effect.toObject().value("parameters").toObject();
        return {};
    }

    QString status() const
    {
        return state.value("plugins").toObject().value("instances").toObject().value("zam").toObject()
            .value("status").toString();
    }

    // The compressor on the live send of the active scene, prepared, on one of its programs (which sets its
    // other values), and the scene stored with it.
    void addCompressor(double initial, double program)
    {
        const QJsonObject parameters{{"modulePath", kModule}, {"classId", classId}, {"name", "ZamCompX2"},
                                     {"state", ""}, {"values", QJsonObject{{"7", initial}}}, {"sidechainChannelId", ""},
                                     {"latencyFrames", 0}, {"tailFrames", 0}};
        const QJsonObject ack = client.request(
            "sessionEdit", {{"action", "effect.add"}, {"ownerType", "send"}, {"ownerId", "send-mic-live"},
                            {"item", QJsonObject{{"id", "zam"}, {"type", "vst3"}, {"enabled", true},
                                                 {"parameters", parameters}}}});
        ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
        ASSERT_TRUE(waitForState([this](const QJsonObject &) { return status() == "ready"; }, 20000)) << qPrintable(status());
        const QJsonObject chosen =
            client.request("pluginParameter", {{"id", "zam"}, {"parameter", kProgram}, {"value", program}, {"offset", 0}});
        ASSERT_TRUE(chosen.value("ok").toBool()) << qPrintable(chosen.value("error").toString());
        ASSERT_TRUE(client.request("sceneSave").value("ok").toBool());
        followState(300);
        book.added(state.value("scene").toString(), compressor().value("values").toObject());
    }

    // Requests for `ms`, a few at a time, each ack booked in the scene active when it came; then the kill.
    void burst(QRandomGenerator &random, qint64 ms, double &nextId)
    {
        struct Sent {
            QString op;
            QJsonObject args;
        };
        QMap<double, Sent> outstanding;
        QString scene = state.value("scene").toString();
        const qint64 end = since.elapsed() + ms;
        while (since.elapsed() < end) {
            if (outstanding.size() < 3 && random.bounded(3) == 0) {
                QString op = "pluginParameter";
                QJsonObject args{{"id", "zam"}, {"parameter", kParameters[random.bounded(6)]},
                                 {"value", random.bounded(1000) / 1000.0}, {"offset", 0}};
                switch (random.bounded(12)) {
                case 0:
                    op = "scene";
                    args = {{"name", kScenes[random.bounded(2)]}};
                    break;
                case 1:
                    op = "sceneSave";
                    args = {};
                    break;
                case 2:
                    op = "sessionCapture";
                    args = {};
                    break;
                default:
                    break;
                }
                const double id = nextId++;
                if (client.send(client.requestBytes(op, args, id)))
                    outstanding.insert(id, {op, args});
            }
            const auto line = client.readLine(10);
            if (!line)
                continue;
            const QJsonObject packet = QJsonDocument::fromJson(*line).object();
            if (packet.value("type") != QJsonValue("ack") || !outstanding.contains(packet.value("id").toDouble()))
                continue;
            const Sent sent = outstanding.take(packet.value("id").toDouble());
            if (!packet.value("ok").toBool())
                continue;
            const qint64 at = since.elapsed();
            if (sent.op == "scene" && sent.args.value("name") != scene) {
                book.stored(scene);
                scene = sent.args.value("name").toString();
                if (book.has(scene))
                    book.stored(scene);
            } else if (sent.op == "sceneSave") {
                book.stored(scene);
            } else if (sent.op == "sessionCapture") {
                book.touched(scene, at);
            } else if (sent.op == "pluginParameter") {
                book.acknowledged(scene, sent.args.value("parameter").toInt(), packet.value("value").toDouble(), at);
            }
        }
        killedAt = since.elapsed();
        book.killed(killedAt);
        ::kill(pid_t(engine.processId()), SIGKILL);
        engine.waitForFinished(10000);
    }

    QJsonObject machine;
    QString classId;
    SceneBook book;
    QElapsedTimer since; // the one clock of every acknowledgement and kill
    qint64 killedAt = 0;
};

} // namespace

TEST_F(PluginKill, AfterAKillTheDocumentHoldsOnlyValuesThatWereSet)
{
    const int kills = qEnvironmentVariableIntValue("PARV_KILL_CYCLES") > 0 ? qEnvironmentVariableIntValue("PARV_KILL_CYCLES") : 6;
    const quint32 seed = qEnvironmentVariableIsSet("PARV_KILL_SEED") ? quint32(qEnvironmentVariableIntValue("PARV_KILL_SEED"))
                                                                     : QRandomGenerator::global()->generate();
    std::printf("kill seed %u, %d kills\n", seed, kills);
    QRandomGenerator random(seed);
    addCompressor(0.5, 0.5);
    ASSERT_TRUE(client.request("scene", {{"name", "chat"}}).value("ok").toBool());
    ASSERT_TRUE(waitForState([](const QJsonObject &s) { return s.value("scene") == "chat"; }));
    addCompressor(0.25, 1.0);

    int wrong = 0;
    int disabled = 0;
    int marked = 0;
    double nextId = 10000;
    for (int kill = 0; kill < kills; ++kill) {
        SCOPED_TRACE(testing::Message() << "kill " << kill << " seed " << seed);
        // A change made long before the kill, then the bursts, killed at some point of them.
        burst(random, 1000 + random.bounded(2500), nextId);
        relaunch(machine);
        ASSERT_FALSE(HasFatalFailure());
        const QString scene = state.value("scene").toString();
        ASSERT_TRUE(book.has(scene)) << qPrintable(scene);
        // As stored, and as the restarted instance commits it once audio runs.
        QString problem = book.check(scene, compressor().value("values").toObject(), killedAt);
        // A kill inside a guarded routing write keeps audio off until an explicit save.
        const QJsonObject probe = client.request("scene", {{"name", scene}});
        if (probe.value("error").toString() == "上次设备绑定保存未完成，已保留配置并关闭自动启动") {
            ++marked;
            ASSERT_TRUE(client.request("sceneSave").value("ok").toBool());
        }
        startOnDefaultDevices();
        ASSERT_FALSE(HasFatalFailure());
        waitForState([this](const QJsonObject &) { return status() == "ready" || status() == "disabled"; }, 20000);
        const QString came = status();
        if (came == "disabled") {
            // A kill inside the preparation that followed an earlier kill leaves the run-safety journal an
            // unfinished recovery: the instance waits for the user's explicit recovery.
            ++disabled;
            ASSERT_TRUE(client.request("pluginRecover", {{"id", "zam"}}).value("ok").toBool());
            ASSERT_TRUE(waitForState([this](const QJsonObject &) { return status() == "ready"; }, 20000));
        }
        const QString running = book.check(scene, compressor().value("values").toObject(), killedAt);
        if (problem.isEmpty())
            problem = running;
        EXPECT_TRUE(problem.isEmpty()) << qPrintable(scene) << ": " << qPrintable(problem);
        EXPECT_EQ(status(), "ready");
        if (!problem.isEmpty())
            ++wrong;
        std::printf("kill %d: scene %s, compressor %s%s%s\n", kill, qPrintable(scene), qPrintable(came),
                    problem.isEmpty() ? "" : ", ", qPrintable(problem));
        // Both scenes go on from what came back.
        book.added(scene, compressor().value("values").toObject());
    }
    std::printf("%d of %d restarts held a wrong value; %d restarted with the compressor disabled, %d with a routing "
                "write cut\n", wrong, kills, disabled, marked);
}
