#pragma once

// The trusted resource store: optional files pinned by byte count and SHA-256 in a fixed catalogue, their
// verified copies under a private root, and the operations that download, import and remove them. Main
// thread; hashing and copying run in the global thread pool, and `snapshot`, `path`, `acquire` and
// `release` may be called from any thread.

#include <QObject>
#include <QStringList>

#include <memory>

class QJsonObject;

struct TrustedResource
{
    QString id;
    QString version;
    QString kind;
    QStringList mirrors;
    QByteArray sha256;
    qint64 bytes = 0;
    QString license;
};

class ResourceService : public QObject
{
    Q_OBJECT

public:
    struct Entry
    {
        TrustedResource resource;
        QString state = QStringLiteral("missing");
        QString error;
        QString path;
        qint64 received = 0;
        qint32 inUse = 0;
    };

    ResourceService(const QString &root, const QList<TrustedResource> &catalogue, QObject *parent = nullptr);
    ~ResourceService() override;

    QJsonObject snapshot() const;
    QString path(const QString &id) const;
    QString acquire(const QString &id);
    void release(const QString &id);
    QString destination(const TrustedResource &resource) const;
    // Whether an operation or the start-up scan is running.
    bool busy() const;

    bool importFile(const QString &id, const QString &source, QString *error = nullptr);
    bool install(const QString &id, qint32 mirror, QString *error = nullptr);
    bool remove(const QString &id, QString *error = nullptr);
    bool cancel();

    struct Data;

signals:
    void changed();
    void finished(const QString &id, bool success, const QString &error);

private:
    bool prepare(const QString &id, QString *error);
    void verifyAndInstall(const QString &id, const QString &source);
    void complete(const QString &id, const QString &error, bool paused);
    void consume();
    bool checkResponse();
    void downloadFinished();
    void startScan();

    std::unique_ptr<Data> d;
};
