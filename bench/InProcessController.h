#pragma once

// An in-process runtime with a connected controller, for the benchmarks of the state broadcast: its
// settings store starts empty, and a thread reads and drops what the runtime writes.

#include "control/ControlState.h"
#include "runtime/Runtime.h"
#include "session/tests/MaximalDocument.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QLocalSocket>
#include <QSettings>
#include <QTemporaryDir>
#include <QUuid>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace parv::bench {

// Each runtime of a bench starts from an empty settings store: a session stored by an earlier one
// would be restored.
struct FreshSettings
{
    FreshSettings()
    {
        for (const auto format : {QSettings::IniFormat, QSettings::NativeFormat}) {
            QSettings::setPath(format, QSettings::UserScope, folder.path() + "/user");
            QSettings::setPath(format, QSettings::SystemScope, folder.path() + "/system");
        }
    }
    QTemporaryDir folder;
};

// An in-process runtime with a connected controller whose bytes a thread reads and drops.
class InProcessController
{
public:
    explicit InProcessController(bool maximal)
    {
        if (maximal)
            runtime.command("sessionCommit",
                            QJsonObject{{"document", parv::enginetest::maximalDocument()}, {"schemaVersion", 5}});
        const QString name = "parv-bench-" + QUuid::createUuid().toString(QUuid::Id128);
        runtime.listen(name);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(QDir::tempPath() + "/" + name);
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        ok = ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        reader_ = std::thread([this] {
            char chunk[1 << 16];
            while (::read(fd_, chunk, sizeof chunk) > 0) {
            }
        });
        for (int i = 0; i < 1000 && !runtime.controlState().controller; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        ok = ok && runtime.controlState().controller;
        settle();
    }
    ~InProcessController()
    {
        ::shutdown(fd_, SHUT_RDWR);
        reader_.join();
        ::close(fd_);
    }

    // Until the socket has written everything queued.
    void settle()
    {
        while (runtime.controlState().controller && (runtime.controlState().controller->bytesToWrite() > 0
                                                     || !runtime.controlState().pendingState.isEmpty()))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }

    FreshSettings settings;
    parv::engine::Runtime runtime{nullptr, false};
    bool ok = false;

private:
    int fd_ = -1;
    std::thread reader_;
};

} // namespace parv::bench
