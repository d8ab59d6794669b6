/*
 * Brings up the long-running worker and tears it down again. The command line yields two
 * descriptor numbers; runWorker checks what they refer to, maps the shared block and runs the Qt
 * event loop, in which a timer and a socket notifier drive one WorkerService. Once the numbers
 * have passed their range check, each return from runWorker closes both descriptors. The mapping
 * must outlive the service, and the control descriptor must outlive the watch.
 */
#include "serve/ServeMode.h"

#include "serve/ParentWatch.h"
#include "serve/WorkerService.h"

#include <parv/plugins/Protocol.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace parv::plugin {

namespace protocol = ::parv::plugins::protocol;

using namespace protocol;

namespace {

// Editors need X11; without a display, or when the environment chose a platform, Qt gets that choice.
void choosePlatform()
{
    if (qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        return;
    qputenv("QT_QPA_PLATFORM", qEnvironmentVariableIsEmpty("DISPLAY") ? "offscreen" : "xcb;offscreen");
}

// The first character must be a digit because toULongLong by itself would skip leading spaces and
// take a plus sign. Zero, overflow and trailing letters fail as well.
bool parseDescriptor(QString const &text, unsigned long long &value)
{
    bool ok = false;
    value = text.toULongLong(&ok, 10);
    return ok && !text.isEmpty() && text.at(0).isDigit() && value != 0;
}

bool transportAcceptable(int mappingFd, int controlFd, struct stat &info, int &socketType, uid_t &peer)
{
    // The size may be exact or rounded up to whole pages: 10000 bytes with 4096-byte pages give
    // (10000 + 4095) / 4096 = 3 pages, so 12288.
    long const page = ::sysconf(_SC_PAGESIZE);
    std::size_t const rounded = page > 0 ? (SharedSize + std::size_t(page) - 1) / std::size_t(page) * std::size_t(page)
                                         : SharedSize;
    if (::fstat(mappingFd, &info) != 0)
        return false;
    // A Linux shared-memory object is a regular file whose name is already gone.
    bool const unlinkedShm = S_ISREG(info.st_mode) && info.st_nlink == 0;
    bool const plainFile = S_ISREG(info.st_mode);
    // The file must belong to this user and give group and others no rights: mode 0600 passes,
    // while 0640 & 077 leaves 040 and fails.
    if (!(unlinkedShm || plainFile || ((info.st_mode & S_IFMT) == 0 && info.st_nlink == 0))
        || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0
        || (info.st_size != off_t(SharedSize) && info.st_size != off_t(rounded)))
        return false;
    socklen_t length = sizeof socketType;
    if (::getsockopt(controlFd, SOL_SOCKET, SO_TYPE, &socketType, &length) != 0 || socketType != SOCK_STREAM)
        return false;
    ucred credentials{};
    length = sizeof credentials;
    if (::getsockopt(controlFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    peer = credentials.uid;
    return peer == ::geteuid();
}

bool setCloexec(int fd)
{
    // Without this flag a program started from this process would inherit the descriptor, and its
    // copy of the socket would keep the engine from seeing end of file once the worker is gone.
    int const flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

} // namespace

int runServeMode(int argc, char **argv)
{
    choosePlatform();
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QStringList const arguments = QCoreApplication::arguments();
    unsigned long long mapping = 0;
    unsigned long long control = 0;
    if (arguments.size() != 6 || arguments.at(1) != QLatin1String("--serve")
        || arguments.at(2) != QLatin1String("--mapping") || arguments.at(4) != QLatin1String("--control")
        || !parseDescriptor(arguments.at(3), mapping) || !parseDescriptor(arguments.at(5), control))
        return ExitCommandLine;
    return runWorker(application, mapping, control);
}

int runWorker(QApplication &application, unsigned long long mappingNumber, unsigned long long controlNumber)
{
    if (mappingNumber == controlNumber || mappingNumber < 3 || controlNumber < 3 || mappingNumber > INT_MAX
        || controlNumber > INT_MAX)
        return ExitCommandLine;
    int const mappingFd = int(mappingNumber);
    int const controlFd = int(controlNumber);
    auto closeBoth = [&] {
        ::close(mappingFd);
        ::close(controlFd);
    };
    struct stat info{};
    int socketType = 0;
    uid_t peer = uid_t(-1);
    // info, socketType, peer and errno start from known values because the warning below prints
    // them even when the check stopped before filling them in.
    errno = 0;
    if (!transportAcceptable(mappingFd, controlFd, info, socketType, peer)) {
        qWarning("Worker inherited transport rejected: mapping=%d mode=%o size=%lld expected=%zu socketType=%d "
                 "peer=%u own=%u errno=%d",
            mappingFd, unsigned(info.st_mode), static_cast<long long>(info.st_size), std::size_t(SharedSize), socketType,
            unsigned(peer), unsigned(::geteuid()), errno);
        closeBoth();
        return ExitTransport;
    }
    // Sends pass MSG_NOSIGNAL: Linux has no per-socket switch against SIGPIPE.
    if (!setCloexec(mappingFd) || !setCloexec(controlFd)) {
        closeBoth();
        return ExitTransport;
    }
    void *mapping = ::mmap(nullptr, SharedSize, PROT_READ | PROT_WRITE, MAP_SHARED, mappingFd, 0);
    if (mapping == MAP_FAILED) {
        closeBoth();
        return ExitTransport;
    }
    auto &shared = *static_cast<SharedAudio *>(mapping);
    if (!sharedIdentityValid(shared)) {
        ::munmap(mapping, SharedSize);
        closeBoth();
        return ExitTransport;
    }

    int exitCode = ExitEngineGone;
    {
        // The watch encloses the service, so it still runs during the service's destructor, which
        // joins the audio thread and closes the editor and might block. It is joined before the
        // descriptor is closed.
        ParentWatch watch(controlFd);
        {
            WorkerService service(application, controlFd, shared);
            QTimer timer;
            timer.setTimerType(Qt::PreciseTimer);
            QObject::connect(&timer, &QTimer::timeout, [&service] { service.pump(); });
            QSocketNotifier notifier(controlFd, QSocketNotifier::Read);
            QObject::connect(&notifier, &QSocketNotifier::activated, [&service, &notifier] {
                // The notifier is level-triggered: while bytes are unread, an event loop nested in
                // a plug-in call would fire it again.
                notifier.setEnabled(false);
                service.socketReadable();
                notifier.setEnabled(true);
            });
            timer.start(1);
            exitCode = application.exec();
            notifier.setEnabled(false);
            timer.stop();
        }
    }
    ::munmap(mapping, SharedSize);
    closeBoth();
    return exitCode;
}

} // namespace parv::plugin
