/*
 * Spawns the worker in its scan mode as a child process and judges it by two things: its exit
 * status and the JSON file it leaves behind. Each test builds a command line, has runWorker start
 * the process and wait for it, then parses the file with readResult. A module that cannot be used
 * is still a finished scan, with exit 0 and the failure told in the JSON; other statuses mean that
 * no result could be delivered. Tests that reuse a result path and check for its absence must
 * delete the file before each run.
 */
#include "WorkerDriver.h"

#include <parv/plugins/AudioEffectCategory.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

using namespace parv::plugin::testing;

namespace {

// Runs the worker with `descriptor3` as descriptor 3 (or none), as a group leader or not; its exit status.
int runWorker(std::vector<std::string> arguments, int descriptor3 = -1, bool groupLeader = true,
    char const *directory = nullptr)
{
    pid_t const pid = spawnWorker(std::move(arguments), descriptor3, -1, groupLeader, directory);
    // A pid of 0 becomes -1, a status no test expects, so it cannot pass for a successful exit 0.
    return pid == 0 ? -1 : waitStatus(pid, 60000);
}

// A missing file or broken JSON gives an empty object, in which "ok" reads as false. Tests that
// expect a failed scan therefore check the reason or error text too, which an empty object cannot
// supply.
QJsonObject readResult(QString const &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

} // namespace

TEST(ScanMode, CommandLinesAndGuardianChecks)
{
    QTemporaryDir dir;
    std::string const module = zamModule("ZamGate").toStdString();
    std::string const result = dir.filePath("scan.json").toStdString();
    int pipeEnds[2];
    // Close-on-exec matters because either end may itself get number 3; inherited by accident, it
    // would spoil the cases that start the worker without a descriptor 3.
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    // Opened for reading as well as writing, so that it differs from the accepted pipe end in
    // kind, not in lacking read access.
    int const file = ::open(dir.filePath("plain").toUtf8().constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);

    struct Case {
        std::vector<std::string> arguments;
        int descriptor3;
        bool groupLeader;
        int exit;
    };
    // The second entry is the accepted guardian form. The six after it each change one thing: the
    // spelling of the number, the option's name, a regular file, the pipe's write end, no group
    // leadership, no descriptor. The last entry is a valid command whose result folder does not
    // exist, hence 4 and not 2.
    std::vector<Case> const cases = {
        {{"--scan", module, "--result", result}, -1, true, 0},
        {{"--scan", module, "--result", result, "--parent-fd", "3"}, pipeEnds[0], true, 0},
        {{"--scan", module, "--result", result, "--parent-fd", "03"}, pipeEnds[0], true, 2},
        {{"--scan", module, "--result", result, "--parent", "3"}, pipeEnds[0], true, 2},
        {{"--scan", module, "--result", result, "--parent-fd", "3"}, file, true, 2},
        {{"--scan", module, "--result", result, "--parent-fd", "3"}, pipeEnds[1], true, 2},
        {{"--scan", module, "--result", result, "--parent-fd", "3"}, pipeEnds[0], false, 2},
        {{"--scan", module, "--result", result, "--parent-fd", "3"}, -1, true, 2},
        {{"--scan", module, "--results", result}, -1, true, 2},
        {{"--scan", module, "--result"}, -1, true, 2},
        {{}, -1, true, 2},
        {{"--scan", module, "--result", "/nonexistent-folder/scan.json"}, -1, true, 4},
    };
    for (auto const &c : cases) {
        // A file left by an earlier successful case would satisfy the "ok" check or break the
        // check for absence.
        QFile::remove(QString::fromStdString(result));
        EXPECT_EQ(runWorker(c.arguments, c.descriptor3, c.groupLeader), c.exit)
            << (c.arguments.empty() ? "" : c.arguments.back()) << ' ' << c.descriptor3 << ' ' << c.groupLeader;
        if (c.exit == 0) {
            EXPECT_EQ(readResult(QString::fromStdString(result)).value("ok").toBool(), true);
        } else if (c.exit == 2) {
            EXPECT_FALSE(QFile::exists(QString::fromStdString(result)));
        }
    }
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    ::close(file);
}

// Every Zam bundle scans as a usable audio effect that the shared category rule accepts.
TEST(ScanMode, EveryZamBundleScans)
{
    QTemporaryDir dir;
    QStringList const bundles = QDir("/usr/lib/vst3").entryList({"Zam*.vst3", "ZaM*.vst3"}, QDir::Dirs);
    // A missing folder lists as empty, and the loop below would then pass without scanning
    // anything.
    ASSERT_GE(bundles.size(), 17);
    for (QString const &bundle : bundles) {
        QString const result = dir.filePath(bundle + ".json");
        ASSERT_EQ(runWorker({"--scan", ("/usr/lib/vst3/" + bundle).toStdString(), "--result", result.toStdString()}), 0)
            << bundle.toStdString();
        QJsonObject const object = readResult(result);
        EXPECT_EQ(object.value("protocol").toInt(), 1);
        EXPECT_TRUE(object.value("ok").toBool()) << bundle.toStdString();
        EXPECT_EQ(object.value("reason").toString(), "");
        QJsonArray const classes = object.value("classes").toArray();
        ASSERT_EQ(classes.size(), 1) << bundle.toStdString();
        QJsonObject const c = classes.at(0).toObject();
        EXPECT_TRUE(parv::plugin::isVst3AudioEffect("Audio Module Class", c.value("category").toString().toStdString()));
        EXPECT_TRUE(c.value("usable").toBool()) << bundle.toStdString();
        // Sixteen bytes of class id, two hex digits each.
        EXPECT_EQ(c.value("id").toString().size(), 32);
        EXPECT_TRUE(c.value("float32").toBool());
        EXPECT_EQ(c.value("format").toString(), "VST3");
        EXPECT_EQ(c.value("architecture").toString(), "x64");
        if (bundle == "ZaMaximX2.vst3") {
            EXPECT_EQ(c.value("latencyFrames").toInt(), 480);
        }
        if (bundle == "ZamCompX2.vst3") {
            QJsonArray const inputs = c.value("inputs").toArray();
            ASSERT_EQ(inputs.size(), 2);
            EXPECT_FALSE(inputs.at(1).toObject().value("main").toBool());
        }
    }
}

// What is not a loadable module gives a "load" result without blocking, a relative path is made absolute.
TEST(ScanMode, UnloadableModulesAndRelativePaths)
{
    QTemporaryDir dir;
    QString const fifo = dir.filePath("Fifo.vst3");
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    ASSERT_EQ(::mkfifo(fifo.toUtf8().constData(), 0600), 0);
    QFile text(dir.filePath("Text.vst3"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not an ELF object");
    text.close();
    for (QString const &module : {fifo, text.fileName(), dir.filePath("Missing.vst3")}) {
        QString const result = dir.filePath("scan.json");
        ASSERT_EQ(runWorker({"--scan", module.toStdString(), "--result", result.toStdString()}), 0);
        QJsonObject const object = readResult(result);
        EXPECT_FALSE(object.value("ok").toBool());
        EXPECT_EQ(object.value("reason").toString(), "load");
        EXPECT_FALSE(object.value("error").toString().isEmpty());
    }
    QString const result = dir.filePath("relative.json");
    // The working directory is the bundle folder, so the bare name resolves only against it.
    ASSERT_EQ(runWorker({"--scan", "ZamEQ2.vst3", "--result", result.toStdString()}, -1, true, "/usr/lib/vst3"), 0);
    EXPECT_TRUE(readResult(result).value("ok").toBool());
}

// 16384 parameters scan, one more is refused; a result of exactly 16 MiB is written, one byte more exits 3
// without a file. The test module grows its parameter texts by PARV_TEST_PAD_BYTES.
TEST(ScanMode, ParameterCountAndResultSizeLimits)
{
    QTemporaryDir dir;
    QString const result = dir.filePath("scan.json");
    // The worker inherits the padding through the environment, so it is set just for this run.
    auto scan = [&](char const *bundle, qint64 pad) {
        QFile::remove(result);
        ::setenv("PARV_TEST_PAD_BYTES", std::to_string(pad).c_str(), 1);
        int const status = runWorker(
            {"--scan", QStringLiteral(PARV_TEST_VST3_DIR "/%1.vst3").arg(bundle).toStdString(), "--result",
                result.toStdString()});
        ::unsetenv("PARV_TEST_PAD_BYTES");
        return status;
    };

    ASSERT_EQ(scan("ParvTestManyParameters", 0), 0);
    QJsonObject object = readResult(result);
    EXPECT_FALSE(object.value("ok").toBool());
    EXPECT_EQ(object.value("error").toString(), "invalid parameter count");

    ASSERT_EQ(scan("ParvTestMaxParameters", 0), 0);
    object = readResult(result);
    EXPECT_TRUE(object.value("ok").toBool());
    QJsonObject const c = object.value("classes").toArray().at(0).toObject();
    EXPECT_TRUE(c.value("usable").toBool());
    EXPECT_EQ(c.value("parameters").toArray().size(), 16384);
    qint64 const plain = QFileInfo(result).size();
    ASSERT_GT(plain, 0);
    ASSERT_LT(plain, 16777216);

    // Relies on each pad byte lengthening the file by exactly one: a plain result of 5000000 bytes
    // would need 11777216 more to reach 16777216.
    qint64 const pad = 16777216 - plain;
    ASSERT_EQ(scan("ParvTestMaxParameters", pad), 0);
    EXPECT_EQ(QFileInfo(result).size(), 16777216);
    object = readResult(result);
    EXPECT_TRUE(object.value("ok").toBool());
    EXPECT_EQ(object.value("classes").toArray().at(0).toObject().value("parameters").toArray().size(), 16384);

    // The previous run left a full-size file, but scan removed it first, so its absence afterwards
    // shows that this run wrote none.
    EXPECT_EQ(scan("ParvTestMaxParameters", pad + 1), 3);
    EXPECT_FALSE(QFile::exists(result));
}
