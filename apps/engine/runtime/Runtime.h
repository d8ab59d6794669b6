#pragma once

// The engine's single service object. Lives on the main thread; its member functions are spread over the
// subsystem folders (control/, runtime/, devices/, plugins/, tuning/, selftest/), each keeping its private
// state in its own nested record so that this header stays small.

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QLocalSocket;

namespace parv::engine {

struct ControlState; // control/ControlState.h
struct CoreState;    // runtime/CoreState.h

class Runtime : public QObject
{
    Q_OBJECT

public:
    // ensureLiveDevice: the first device check makes sure the live device exists (false in the isolated service).
    explicit Runtime(QObject *parent = nullptr, bool ensureLiveDevice = true);
    ~Runtime() override;

    // Control socket, admission, acknowledgements and state packets (control/).
    bool listen(const QString &name);
    bool advanceControlOwner();
    QJsonObject controlAck(QJsonObject reply, const QJsonValue &id, quint64 ownerGeneration, quint32 faultEpoch) const;
    bool writeControlPacket(QLocalSocket *socket, const QByteArray &packet);
    void broadcast(bool force);
    void flushControlState();
    void controllerLost();
    void drainShutdown(qint64 deadlineMs);
    void setMacSystemCapturePreparedCallback(std::function<void()> callback);

    // The operation dispatcher (control/) and the handlers it owns.
    QJsonObject command(const QString &op, const QJsonObject &args);
    QJsonObject shutdownCommand(const QString &op, const QJsonObject &args);

    // Runtime core (runtime/).
    QJsonObject snapshot() const;
    void stop();
    bool saveSceneSettings(QString &message);

    // Devices and device work (devices/).
    static QJsonObject devices();
    static QJsonObject probeInput(const QString &deviceId);
    bool audioMutationBusy() const;
    bool audioDeclarationWorkPending(bool includeDeferred) const;
    void cancelDeviceRecovery(const QString &reason, bool cancelDeviceWork);
    void refreshExternalSources();
    QByteArray macMonitorUid() const;
    int macSystemCapturePhase() const;

    // Routing plans.
    bool workspaceCommandAllowed(const QString &op, const QJsonObject &args);
    QJsonObject startupPluginAdmission(const QJsonObject &args);

    // Plug-ins, plug-in capture and smart tuning (plugins/, tuning/).
    QJsonObject pluginCommand(const QString &op, const QJsonObject &args);
    QJsonObject tuningCommand(const QString &op, const QJsonObject &args);
    QJsonObject capturePlugins(const QString &op, const QJsonObject &args);
    bool deferPluginReply(const QJsonObject &reply, QLocalSocket *socket, const QJsonValue &id);

    // Engine self tests (selftest/), run in the isolated environment without a runtime.
    static bool selfTest();
    static bool sceneSettingsSelfTest();
    static bool tuningSelfTest();
    static bool routingSafetySelfTest();

    ControlState &controlState() { return *control_; }
    CoreState &coreState() { return *core_; }

public slots:
    void accept();

private:
    void serveConnection(QLocalSocket *socket, quint64 generation);
    void admitConnection(QLocalSocket *socket);
    void applyInitialInventory();

    std::unique_ptr<CoreState> core_;
    std::unique_ptr<ControlState> control_;
};

} // namespace parv::engine
