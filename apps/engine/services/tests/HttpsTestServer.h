#pragma once

// A scriptable HTTPS server on 127.0.0.1 in its own thread, for download tests: each connection takes the
// next scripted answer (any status, headers and body, a pause, an early close) and records the request.
// Its CA and certificate are made by the openssl program at test time.

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <functional>

namespace parv::testing {

struct HttpsAnswer
{
    int status = 200;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // Bytes after which the server waits for `resume` (or the client leaving); -1: no pause.
    qint64 pauseAt = -1;
    // Bytes after which the connection is closed; -1: the whole body.
    qint64 closeAt = -1;
};

class HttpsTestServer : public QThread
{
public:
    // Makes the certificates in `folder` and trusts the CA in the process's default TLS configuration.
    // `trusted` false serves a self-signed certificate that nothing trusts.
    explicit HttpsTestServer(const QString &folder, bool trusted = true);
    ~HttpsTestServer() override;

    bool ready() const { return port_ != 0; }
    QString url(const QString &path) const;
    void script(const HttpsAnswer &answer);
    void resume();
    // Waits until the paused answer reached its pause point.
    bool waitPaused(int ms);
    QList<QByteArray> requests() const;

protected:
    void run() override;

private:
    void serve(qintptr descriptor);
    HttpsAnswer next();

    QString certificate_, key_;
    std::atomic<quint16> port_{0};
    std::atomic_bool stop_{false};
    mutable QMutex mutex_;
    QWaitCondition condition_;
    QList<HttpsAnswer> answers_;
    QList<QByteArray> requests_;
    bool resumed_ = false;
    bool paused_ = false;
    QWaitCondition started_;
};

// Runs the main event loop until `done` holds or `ms` pass; whether it holds.
bool waitUntil(const std::function<bool()> &done, int ms);

} // namespace parv::testing
