/*
 * Answers HTTPS downloads from a script, inside a thread that blocks on its sockets instead of
 * running an event loop. The constructor makes the key and certificate files, starts the thread
 * and waits until the port is known. `script` queues answers from the test's thread, and `serve`
 * takes them one connection at a time. `mutex_` guards the queue, the recorded requests and the
 * pause flags, while `port_` and `stop_` are atomic. A paused answer needs the order `script`,
 * client request, `waitPaused`, `resume`.
 */
#include "services/tests/HttpsTestServer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>

namespace parv::testing {

namespace {

// Runs in `folder`, so the file names in the arguments are relative to it. A program that can't
// start, one that takes over 20 seconds and a non-zero exit code all give false.
bool openssl(const QString &folder, const QStringList &args)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start("openssl", args);
    return process.waitForFinished(20000) && process.exitCode() == 0;
}

// `-nodes` leaves the key file without a passphrase, since `serve` reads it without giving one.
// `serve` also loads it as `QSsl::Ec`, so another key type here needs a change there.
const QStringList EcKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

// Passes the raw descriptor on instead of letting QTcpServer build a plain socket, because `serve`
// must attach it to a QSslSocket. `accept` must be set before the first connection arrives.
class Listener : public QTcpServer
{
public:
    std::function<void(qintptr)> accept;

protected:
    void incomingConnection(qintptr descriptor) override { accept(descriptor); }
};

} // namespace

HttpsTestServer::HttpsTestServer(const QString &folder, bool trusted)
{
    certificate_ = folder + "/server.pem";
    key_ = folder + "/server.key";
    bool made = false;
    if (trusted) {
        QFile extensions(folder + "/san.ext");
        made = extensions.open(QIODevice::WriteOnly) && extensions.write("subjectAltName=IP:127.0.0.1\n") > 0;
        // Closing flushes the buffered line to disk before openssl reads the file.
        extensions.close();
        made = made && openssl(folder, QStringList{"req", "-x509"} + EcKey + QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Parv Test CA"})
               && openssl(folder, QStringList{"req"} + EcKey + QStringList{"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"})
               && openssl(folder, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                                      "-out", "server.pem", "-days", "2", "-extfile", "san.ext"});
        if (made) {
            // The setting is process-wide and stays after this server is gone.
            QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
            configuration.addCaCertificates(QSslCertificate::fromPath(folder + "/ca.pem"));
            QSslConfiguration::setDefaultConfiguration(configuration);
        }
    } else {
        made = openssl(folder, QStringList{"req", "-x509"} + EcKey + QStringList{"-keyout", "server.key", "-out", "server.pem", "-days", "2",
                                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    }
    // Without certificates the thread never starts, so the port stays 0 and `ready` gives false.
    if (!made)
        return;
    // Held across `start`, so `run` can't signal `started_` before this thread waits on it; the
    // wait releases the mutex.
    QMutexLocker locker(&mutex_);
    start();
    started_.wait(&mutex_, 10000);
}

HttpsTestServer::~HttpsTestServer()
{
    // Set before `resume`, so a paused answer wakes, sees the stop and lets `run` return before
    // the thread object is destroyed.
    stop_ = true;
    resume();
    wait(10000);
}

QString HttpsTestServer::url(const QString &path) const
{
    // The path is filled in last, so a percent sequence inside it is not taken for a placeholder.
    return QStringLiteral("https://127.0.0.1:%1%2").arg(port_.load()).arg(path);
}

void HttpsTestServer::script(const HttpsAnswer &answer)
{
    QMutexLocker locker(&mutex_);
    answers_.append(answer);
}

void HttpsTestServer::resume()
{
    QMutexLocker locker(&mutex_);
    // `serve` clears this flag with each new request, so a call made before the request arrives
    // has no effect on its pause.
    resumed_ = true;
    condition_.wakeAll();
}

bool HttpsTestServer::waitPaused(int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        {
            QMutexLocker locker(&mutex_);
            if (paused_)
                return true;
        }
        // Keeps the caller's event loop turning, as a client living in this thread could not
        // otherwise read up to the pause. The mutex is free meanwhile.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return false;
}

QList<QByteArray> HttpsTestServer::requests() const
{
    QMutexLocker locker(&mutex_);
    return requests_;
}

HttpsAnswer HttpsTestServer::next()
{
    QMutexLocker locker(&mutex_);
    // An empty script answers 404 without a body, pause or early close.
    return answers_.isEmpty() ? HttpsAnswer{404, {}, {}, -1, -1} : answers_.takeFirst();
}

void HttpsTestServer::run()
{
    Listener listener;
    listener.accept = [this](qintptr descriptor) { serve(descriptor); };
    const bool listening = listener.listen(QHostAddress::LocalHost);
    {
        QMutexLocker locker(&mutex_);
        if (listening)
            port_ = listener.serverPort();
        // Signalled also when listening failed, so the constructor doesn't sit out its 10 seconds.
        started_.wakeAll();
    }
    // The 50 ms limit is how soon a stop is noticed. `serve` runs inside this call, so a second
    // connection waits for the first to end.
    while (listening && !stop_)
        listener.waitForNewConnection(50);
}

void HttpsTestServer::serve(qintptr descriptor)
{
    QSslSocket socket;
    if (!socket.setSocketDescriptor(descriptor))
        return;
    socket.setLocalCertificate(certificate_);
    QFile keyFile(key_);
    keyFile.open(QIODevice::ReadOnly);
    socket.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec));
    socket.setPeerVerifyMode(QSslSocket::VerifyNone);
    socket.startServerEncryption();
    if (!socket.waitForEncrypted(5000))
        return;
    QByteArray head;
    QDeadlineTimer deadline(5000);
    while (!head.contains("\r\n\r\n") && !deadline.hasExpired()) {
        // A client that leaves before its request is complete takes no answer from the script and
        // leaves no record.
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(100) && socket.state() != QAbstractSocket::ConnectedState)
            return;
        head += socket.readAll();
    }
    const HttpsAnswer answer = next();
    {
        QMutexLocker locker(&mutex_);
        requests_.append(head);
        resumed_ = false;
        paused_ = false;
    }
    QByteArray response = "HTTP/1.1 " + QByteArray::number(answer.status) + " Scripted\r\nConnection: close\r\n";
    for (const auto &[name, value] : answer.headers)
        response += name + ": " + value + "\r\n";
    response += "\r\n";
    socket.write(response);
    // `closeAt` is capped by the body: 10 of 100 bytes ends at 10, while 500 of 100 ends at 100.
    // No Content-Length is added, so a script that wants one must list it.
    const qint64 end = answer.closeAt >= 0 ? std::min<qint64>(answer.closeAt, answer.body.size()) : answer.body.size();
    const auto writeRange = [&](qint64 from, qint64 to) {
        // Sends 64 KiB pieces and waits while over 256 KiB are unsent, so a large body is not
        // buffered whole and a stop or a lost client ends the loop early.
        for (qint64 at = from; at < to && socket.state() == QAbstractSocket::ConnectedState && !stop_;) {
            const qint64 length = std::min<qint64>(to - at, 65536);
            socket.write(answer.body.constData() + at, length);
            at += length;
            while (socket.bytesToWrite() > 262144 && socket.state() == QAbstractSocket::ConnectedState && !stop_)
                socket.waitForBytesWritten(100);
        }
        // Drains the buffer, so the bytes before a pause have left before `paused_` is set.
        while (socket.bytesToWrite() > 0 && socket.state() == QAbstractSocket::ConnectedState && !stop_)
            socket.waitForBytesWritten(100);
    };
    // A pause at or after the end is skipped: with `closeAt` 50, a `pauseAt` of 50 never pauses.
    if (answer.pauseAt >= 0 && answer.pauseAt < end) {
        writeRange(0, answer.pauseAt);
        QMutexLocker locker(&mutex_);
        paused_ = true;
        while (!resumed_ && !stop_) {
            condition_.wait(&mutex_, 50);
            // Released while the socket is polled, so `resume` and `waitPaused` can take the
            // mutex.
            locker.unlock();
            // The client may leave while the server waits.
            socket.waitForReadyRead(0);
            const bool gone = socket.state() != QAbstractSocket::ConnectedState;
            locker.relock();
            if (gone)
                return;
        }
        locker.unlock();
        writeRange(answer.pauseAt, end);
    } else {
        writeRange(0, end);
    }
    socket.disconnectFromHost();
    if (socket.state() != QAbstractSocket::UnconnectedState)
        socket.waitForDisconnected(1000);
}

// Tests `done` before the deadline, so a condition that already holds succeeds even with 0 ms.
bool waitUntil(const std::function<bool()> &done, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

} // namespace parv::testing
