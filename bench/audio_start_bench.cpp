// How soon the engine is heard: ParvEngine on a simulated machine whose microphone plays a tone, driven
// over its control socket. Measured in one run: the control round trip of a request the engine refuses
// at once (the anchor of control_roundtrip_bench), the time from "start" to "running" true and to the
// first non-silent frame at the monitor output, and a "sessionEdit" that rebuilds the running graph:
// request to ack, with the blocks the monitor output recorded during the hand-overs counted when silent.

#include "control/tests/SimulatedDefaultMachine.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed time comes from a steady clock, so a change of the wall clock during a run cannot bend a
// sample.
double millisSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The recorded monitor output, first channel; frames written so far (the header follows every write).
std::vector<float> recorded(const QString &path)
{
    // libsndfile wants the format field zero when a file is opened for reading; the braces see to
    // that. A file that cannot be opened gives an empty vector, which the callers treat as zero
    // frames recorded.
    SF_INFO info{};
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    if (!file)
        return {};
    std::vector<float> interleaved(std::size_t(info.frames) * std::size_t(std::max(info.channels, 1)));
    const sf_count_t frames = sf_readf_float(file, interleaved.data(), info.frames);
    sf_close(file);
    // Sized by the frames really read, which may be fewer than the header announced. In a stereo
    // file, frame 3 of the first channel is sample 6 of the interleaved data.
    std::vector<float> first(std::size_t(std::max<sf_count_t>(frames, 0)));
    for (std::size_t f = 0; f < first.size(); ++f)
        first[f] = interleaved[f * std::size_t(info.channels)];
    return first;
}

// The engine as its own user's service on the simulated machine, and a blocking controller.
class Engine
{
public:
    // Brings the engine up in the order of its needs: machine description, environment, process,
    // socket, identity, device list. After a false the object must not be used for requests, but
    // the destructor still ends what was started.
    bool open()
    {
        tmp_ = QFileInfo(folder_.path()).canonicalFilePath();
        monitorWav = tmp_ + "/monitor.wav";
        // The tone peaks at 0.5 at the microphone, far above the 1e-4 that counts as heard and the
        // 3.16e-5 below which a block counts as silent.
        const QJsonObject machine = parv::enginetest::defaultMachine(
            QJsonObject{{"kind", "tone"}, {"frequency", 440}, {"amplitude", 0.5}}, monitorWav, QString());
        QFile file(tmp_ + "/machine.json");
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write(QJsonDocument(machine).toJson());
        // Closed, and so flushed, before the process that reads it is started.
        file.close();

        // Home, configuration, data and temporary folders all point into this run's own folder, so
        // settings left by the user or an earlier run do not enter the times. The socket is looked
        // for below in that same temporary folder.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        const QString home = tmp_ + "/home";
        QDir().mkpath(home);
        environment.insert("HOME", home);
        environment.insert("XDG_CONFIG_HOME", home + "/config");
        environment.insert("XDG_DATA_HOME", home + "/data");
        environment.insert("TMPDIR", tmp_);
        environment.insert("PARV_SIM_MACHINE", tmp_ + "/machine.json");
        engine_.setProcessEnvironment(environment);
        const QString name = "parv-start-bench";
        engine_.start(PARV_ENGINE_EXE, {"--socket", name});
        const QByteArray path = QFile::encodeName(tmp_ + "/" + name);
        // Up to 1000 tries, 10 ms apart, give the process about ten seconds to start listening.
        // Each try takes a new socket, because one whose connect failed cannot portably be used
        // again.
        for (int i = 0; i < 1000 && fd_ < 0; ++i) {
            const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
            if (::connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
                fd_ = s;
            else {
                ::close(s);
                QThread::msleep(10);
            }
        }
        if (fd_ < 0)
            return false;
        // Sent without an identity, for the sake of the reply: it carries the instance and
        // generation that later requests have to name.
        const QJsonObject refused = request("x", {}, true);
        instance_ = refused.value("engineInstance").toString();
        generation_ = refused.value("ownerGeneration").toString();
        // The device inventory comes with the first background check.
        for (int i = 0; i < 100 && devices.value("outputs").toArray().isEmpty(); ++i)
            readPacket(100);
        return !instance_.isEmpty() && !devices.value("outputs").toArray().isEmpty();
    }

    // Asks for a shutdown while the socket is still open, then gives the process five seconds to
    // end by itself before killing it. Without a connection there is nobody to ask, and only the
    // wait and the kill remain.
    ~Engine()
    {
        if (fd_ >= 0) {
            request("shutdown", {});
            ::close(fd_);
        }
        if (!engine_.waitForFinished(5000))
            engine_.kill();
    }

    // Sends one request and blocks until an ack arrives. The ack is known by its type and not
    // compared by id, so requests go one at a time. An empty object means that no ack came; its
    // "ok" then reads as false.
    QJsonObject request(const QString &op, const QJsonObject &args, bool anonymous = false)
    {
        const QJsonObject line{{"engineInstance", anonymous ? QString("-") : instance_},
                               {"ownerGeneration", anonymous ? QString("0") : generation_},
                               {"id", double(nextId_++)},
                               {"op", op},
                               {"args", args}};
        // Compact JSON holds no raw line break, so the added newline marks the end of the packet.
        // readPacket splits the replies in the same way.
        const QByteArray bytes = QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
        (void)!::write(fd_, bytes.constData(), size_t(bytes.size()));
        for (;;) {
            // The ten seconds run anew for each packet, not for the whole wait. State packets
            // passed over here are not lost, since readPacket has already merged them.
            const std::optional<QJsonObject> packet = readPacket(10000);
            if (!packet)
                return {};
            if (packet->value("type").toString() == "ack")
                return *packet;
        }
    }

    // The next packet within the time; state packets update the latest state kept here.
    std::optional<QJsonObject> readPacket(int timeoutMs)
    {
        for (;;) {
            // Lines already buffered are served before the socket is touched: one read may bring
            // several packets, and each call returns one of them.
            const qsizetype newline = buffer_.indexOf('\n');
            if (newline >= 0) {
                const QJsonObject packet = QJsonDocument::fromJson(buffer_.left(newline)).object();
                buffer_.remove(0, newline + 1);
                if (packet.value("type").toString() == "state") {
                    const QJsonObject state = packet.value("state").toObject();
                    // Merged key by key, so a state packet without some key leaves that key's
                    // earlier value in place.
                    for (auto it = state.begin(); it != state.end(); ++it)
                        latest.insert(it.key(), it.value());
                    if (state.contains("devices"))
                        devices = state.value("devices").toObject();
                }
                return packet;
            }
            // A packet that arrives in pieces starts the timeout again with each piece. Timeout,
            // error and a closed connection all end in the same empty result.
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, timeoutMs) <= 0)
                return std::nullopt;
            char chunk[1 << 16];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0)
                return std::nullopt;
            buffer_.append(chunk, n);
        }
    }

    // Finds an endpoint's full id in the list by a part of it or by the exact native id. The first
    // match wins; without one the result is an empty string.
    QString endpoint(const char *list, const QString &uid) const
    {
        for (const QJsonValue &value : devices.value(list).toArray())
            if (value.toObject().value("id").toString().contains(uid)
                || value.toObject().value("nativeId").toString() == uid)
                return value.toObject().value("id").toString();
        return {};
    }

    QString monitorWav;
    QJsonObject devices;
    QJsonObject latest; // every key of the state as last sent

private:
    // Declared before the process object, so destroyed after it: the folder is removed when the
    // engine no longer runs in it.
    QTemporaryDir folder_;
    QString tmp_;
    QProcess engine_;
    // Negative while there is no connection; open() and the destructor both go by this.
    int fd_ = -1;
    QByteArray buffer_;
    QString instance_;
    QString generation_;
    long long nextId_ = 1;
};

// Takes the values by copy, since sorting must not disturb the caller's order. No values, no
// counters.
void percentiles(benchmark::State &state, const std::string &what, std::vector<double> values)
{
    if (values.empty())
        return;
    std::sort(values.begin(), values.end());
    // With the 250 round trips of five iterations these are the sorted values at index 125 and
    // 247; with five start times, index 2 and 4, the latter being the slowest.
    state.counters[what + "_p50_ms"] = values[values.size() / 2];
    state.counters[what + "_p99_ms"] = values[std::min(values.size() - 1, values.size() * 99 / 100)];
}

// Blocks of 256 frames whose peak stays below -90 dBFS, from frame `from` on, while the tone plays.
int silentBlocks(const std::vector<float> &x, std::size_t from)
{
    int silent = 0;
    // A tail shorter than a block is left out: 1000 frames give three blocks and the last 232 are
    // not judged.
    for (std::size_t at = from; at + 256 <= x.size(); at += 256) {
        float peak = 0.0f;
        for (std::size_t i = at; i < at + 256; ++i)
            peak = std::max(peak, std::fabs(x[i]));
        // 3.16e-5 is 10 to the power of -90/20.
        silent += peak < 3.16e-5f ? 1 : 0;
    }
    return silent;
}

// One engine serves all iterations. Each one takes 50 anchor round trips, a start, 20 edits and a
// stop, and an early failure returns before any percentile is written.
void BM_AudioStart(benchmark::State &state)
{
    Engine engine;
    if (!engine.open()) {
        state.SkipWithError("engine or its devices did not come up");
        return;
    }
    const QJsonObject firstStart{{"input", engine.endpoint("inputs", "BuiltInMicrophoneDevice")},
                                 {"monitor", engine.endpoint("outputs", "BuiltInHeadphoneOutputDevice")},
                                 {"output", engine.endpoint("outputs", "io.parv.live.v1")}};
    std::vector<double> roundTrip, toRunning, toSound, editAck;
    int silentDuringEdits = 0;
    bool initialized = false;
    for (auto _ : state) {
        // The anchor: a request refused at once, to ack.
        for (int i = 0; i < 50; ++i) {
            const Clock::time_point sent = Clock::now();
            engine.request("nosuch", {});
            roundTrip.push_back(millisSince(sent));
        }

        // The recording grows over the iterations, so only frames beyond this mark may count as
        // the sound of this start.
        const std::size_t before = recorded(engine.monitorWav).size();
        const Clock::time_point sent = Clock::now();
        const QJsonObject ack = engine.request("start", initialized ? QJsonObject{} : firstStart);
        if (!ack.value("ok").toBool()) {
            state.SkipWithError(("start refused: " + ack.value("error").toString()).toStdString().c_str());
            return;
        }
        initialized = true;
        std::optional<double> running, sound;
        // The one-millisecond packet wait both feeds the latest state and paces the loop. The time
        // to sound therefore includes that wait and the reading of the file.
        while ((!running || !sound) && millisSince(sent) < 5000) {
            engine.readPacket(1);
            if (!running && engine.latest.value("running").toBool())
                running = millisSince(sent);
            if (!sound) {
                const std::vector<float> x = recorded(engine.monitorWav);
                for (std::size_t i = before; i < x.size(); ++i)
                    if (std::fabs(x[i]) > 1e-4f) {
                        sound = millisSince(sent);
                        break;
                    }
            }
        }
        if (!running || !sound) {
            state.SkipWithError("the start was not confirmed or not heard within 5 s");
            return;
        }
        toRunning.push_back(*running);
        toSound.push_back(*sound);

        // Graph rebuilds while the tone plays: a channel renamed each time is not a gain-only change.
        QThread::msleep(300);
        // Marked after 300 ms of playing, so the silence before the start is not charged to the
        // edits.
        const std::size_t editsFrom = recorded(engine.monitorWav).size();
        const QJsonArray channels = engine.latest.value("session").toObject().value("channels").toArray();
        // Without a channel the edits are skipped, and their counters are left out at the end.
        const QString channel = channels.isEmpty() ? QString() : channels.first().toObject().value("id").toString();
        for (int i = 0; i < 20 && !channel.isEmpty(); ++i) {
            const Clock::time_point editSent = Clock::now();
            // The names run from "bench 0" to "bench 19" and begin again in the next iteration, so
            // no edit repeats the name set just before it.
            const QJsonObject edit = engine.request(
                "sessionEdit", {{"action", "channel.update"}, {"id", channel},
                                {"patch", QJsonObject{{"name", QString("bench %1").arg(i)}}}});
            editAck.push_back(millisSince(editSent));
            if (!edit.value("ok").toBool()) {
                state.SkipWithError(("sessionEdit refused: " + edit.value("error").toString()).toStdString().c_str());
                return;
            }
        }
        // Lets the blocks of the last hand-over reach the file before they are counted.
        QThread::msleep(300);
        silentDuringEdits += silentBlocks(recorded(engine.monitorWav), editsFrom);

        engine.request("stop", {});
        // A start with mode "?" serves as the probe: the loop goes on while the answer is
        // lifecycle_busy, for at most 500 tries.
        for (int i = 0; i < 500 && engine.request("start", {{"mode", "?"}}).value("code").toString() == "lifecycle_busy"; ++i)
            QThread::msleep(10); // the stop's clean-up ends before the next start may begin
    }
    percentiles(state, "controlRoundTrip", roundTrip);
    percentiles(state, "startToRunning", toRunning);
    percentiles(state, "startToSound", toSound);
    percentiles(state, "sessionEditAck", editAck);
    state.counters["silentBlocksDuringEdits"] = silentDuringEdits;
    // percentiles sorted copies, so the medians below need the originals sorted too.
    std::sort(roundTrip.begin(), roundTrip.end());
    std::sort(toSound.begin(), toSound.end());
    std::sort(editAck.begin(), editAck.end());
    // A round trip is recorded only in iterations that also recorded a sound or else returned, so
    // toSound is not empty here. A sound after 60 ms with a round trip of 0.5 ms gives 120.
    if (!roundTrip.empty() && roundTrip[roundTrip.size() / 2] > 0) {
        state.counters["startToSound_per_roundTrip_p50"] = toSound[toSound.size() / 2] / roundTrip[roundTrip.size() / 2];
        if (!editAck.empty())
            state.counters["sessionEditAck_per_roundTrip_p50"] = editAck[editAck.size() / 2] / roundTrip[roundTrip.size() / 2];
    }
}
// Wall time, because the work happens in another process. It also holds the sleeps and the anchor
// requests, so the counters are the figures to read.
BENCHMARK(BM_AudioStart)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
