#pragma once

// Drives one ParvPluginWorker in serve mode the way the engine does: shared launch, control exchanges
// under a deadline with the reply caps, packets through the queues, and the worker's exit by waitid.

#include <parv/plugins/WorkerLaunch.h>

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <string>
#include <vector>

namespace parv::plugin::testing {

namespace protocol = ::parv::plugins::protocol;

struct Reply {
    bool delivered = false; // a valid reply header and its payload arrived
    bool ok = false;        // status 0
    QByteArray payload;
    QString text() const { return QString::fromUtf8(payload); }
    QJsonObject json() const;
};

class WorkerDriver {
public:
    explicit WorkerDriver(std::uint32_t quantum = 64);
    ~WorkerDriver(); // kills the worker's group when it still runs

    bool launched() const { return worker_.pid > 0; }
    std::string const &launchError() const { return launchError_; }
    protocol::SharedAudio &shared() { return *worker_.shared; }
    pid_t pid() const { return worker_.pid; }

    Reply exchange(protocol::Command command, QByteArray const &payload = {}, int timeoutMs = 15000);
    // The Open command's text, keys in the engine's order; `state` is inserted unchanged.
    static QByteArray openPayload(QString const &module, QString const &classId, int sampleRate, int quantum,
        bool sidechain, QByteArray const &state = "null");
    Reply open(QString const &module, QString const &classId, bool sidechain = false, int sampleRate = 48000,
        QByteArray const &state = "null");
    Reply parameter(std::uint32_t id, double value, std::int32_t offset = 0);
    // Zeroes the queues and the packet count while paused, then resumes.
    Reply resume();

    // Sends bytes as they are (for malformed frames).
    bool sendRaw(void const *data, std::size_t length);
    void closeControl();
    // The exit status (128 + signal for a signal), or -1 when the worker still runs after the timeout.
    int waitExit(int timeoutMs);

    // One quantum in, its answer out; false when no answer came within the timeout.
    bool pushPacket(float const *main, float const *sidechain);
    bool popPacket(protocol::AudioPacket &packet, int timeoutMs);
    std::uint64_t nextSequence() const { return sequence_ + 1; }

private:
    bool transfer(bool sending, void *data, std::size_t length, std::int64_t deadline);

    parv::plugins::LaunchedWorker worker_;
    std::string launchError_;
    std::uint64_t frameSequence_ = 0;
    std::uint64_t sequence_ = 0; // audio packets
    std::uint32_t quantum_;
    int exitCode_ = -1;
};

// Spawns the worker with `fd3` and `fd4` as descriptors 3 and 4 (each optional), as the leader of a new
// process group unless told otherwise; 0 when the spawn failed.
pid_t spawnWorker(std::vector<std::string> arguments, int fd3 = -1, int fd4 = -1, bool groupLeader = true,
    char const *directory = nullptr);
// The exit status (128 + signal for a signal), or -1 while it still runs after the timeout.
int waitStatus(pid_t pid, int timeoutMs);

// The worker program under test and Zam's stereo compressor with a sidechain.
QString workerPath();
QString zamModule(char const *name);
QString zamClassId(char const *name);

} // namespace parv::plugin::testing
