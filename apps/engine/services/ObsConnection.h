#pragma once

// The engine's link to OBS Studio's WebSocket server: the connection state, the protocol engine that fills
// it from server messages, and the report of whether OBS takes the live output. No transport exists here:
// a transport would hand each server message to `message` and send what the link queues. Main thread.

#include <QObject>

#include <memory>

class QJsonObject;

namespace parv::engine {

class ObsConnection : public QObject
{
    Q_OBJECT

public:
    explicit ObsConnection(QObject *parent = nullptr);
    ~ObsConnection() override;

    bool connectLocal(const QJsonObject &args, QString &error);
    void disconnect();
    void refresh();
    void setEngineState(bool ready);
    QJsonObject snapshot() const;

    // One complete server message, on the main thread.
    void message(const QByteArray &text);
    void tick();

    // The OBS WebSocket 5 answer to an authentication challenge, as Base64.
    static QByteArray authentication(const QByteArray &password, const QByteArray &salt, const QByteArray &challenge);
    static bool isDouyinLiveClient(const QString &name, const QString &path);

    struct Data;

signals:
    void changed();

private:
    friend struct ObsConnectionAccess;

    void fail(const QString &text);
    void request(const QString &type, const QJsonObject &data, const QString &context);
    void send(const QJsonObject &message);
    void handleHello(const QJsonObject &d);
    void handleIdentified(const QJsonObject &d);
    void handleEvent(const QJsonObject &d);
    void handleResponse(const QJsonObject &d);
    void handleInputList(const QJsonArray &inputs);
    // Transport hooks; nothing sends or receives on this platform.
    void sendNext() {}
    void receive() {}
    void nativeEvent(unsigned long long, unsigned int, const QByteArray &, unsigned int) {}

    std::unique_ptr<Data> d;
};

} // namespace parv::engine
