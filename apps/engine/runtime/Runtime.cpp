// Construction and teardown of the runtime.
// Main thread.

#include "runtime/Runtime.h"

#include "audio/EndpointTransport.h"
#include "audio/realtime/MeterFrames.h"
#include "control/ControlState.h"
#include "base/DiscoveryMode.h"
#include "devices/AudioDeviceState.h"
#include "devices/DeviceRecovery.h"
#include "devices/CaptureSources.h"
#include "devices/AudioLifecycle.h"
#include "devices/DeviceCheck.h"
#include "audio/RunSafety.h"
#include "effects/Mixer.h"
#include "plugins/PluginJob.h"
#include "runtime/CoreState.h"
#include "runtime/PluginHost.h"
#include "runtime/RuntimeServices.h"
#include "runtime/SessionState.h"
#include "runtime/TuningHost.h"

#include <QDateTime>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSettings>
#include <QTimer>
#include <QUuid>

namespace parv::engine {

// Builds the engine's service object and takes it apart while its state records still exist. The
// constructor connects the control server and three timers to the runtime, then fills the core
// state with the settings store, mixer and audio lifecycle; the device check and the restore of
// saved state come last, so both find these in place. Scene saves wait on a 300 ms timer, which
// the destructor settles before it stops audio.
CoreState::CoreState() : meterFrame(std::make_unique<MeterFrame>()), captures(std::make_unique<CaptureSources>()) {}
CoreState::~CoreState() = default;

// Members are built in the order the class declares them: when PluginHost receives this runtime
// only core_ exists, while TuningHost comes last and finds the others set.
Runtime::Runtime(QObject *parent, bool ensureLiveDevice)
    : QObject(parent), core_(std::make_unique<CoreState>()), plugins_(std::make_unique<PluginHost>(*this)),
      control_(std::make_unique<ControlState>()),
      session_(std::make_unique<SessionState>()), deviceState_(std::make_unique<AudioDeviceState>()),
      services_(std::make_unique<Services>()), tuningHost_(std::make_unique<TuningHost>(*this))
{
    startServices();
    control_->server = new QLocalServer(this);
    connect(control_->server, &QLocalServer::newConnection, this, &Runtime::accept);

    core_->externalSourceTimer = new QTimer(this);
    core_->externalSourceTimer->setInterval(3000);
    connect(core_->externalSourceTimer, &QTimer::timeout, this, &Runtime::refreshExternalSources);

    // The processing path without the audio host; the self tests call the step directly.
    core_->pumpTimer = new QTimer(this);
    core_->pumpTimer->setTimerType(Qt::PreciseTimer);
    core_->pumpTimer->setInterval(3);
    connect(core_->pumpTimer, &QTimer::timeout, this, &Runtime::pump);

    core_->sceneSaveTimer = new QTimer(this);
    core_->sceneSaveTimer->setSingleShot(true);
    core_->sceneSaveTimer->setInterval(300);
    connect(core_->sceneSaveTimer, &QTimer::timeout, this, [this] {
        // An audio change or a background scene store still in flight: wait another 300 ms.
        if (audioMutationBusy() || plugins_->sceneStorePending()) {
            // The timer is single-shot, so without this restart the postponed save would be lost.
            core_->sceneSaveTimer->start();
            return;
        }
        // A failed save only reports its message: this handler does not arm the timer again, and a
        // success leaves an earlier statusError standing.
        QString message;
        if (!saveSceneSettings(message))
            core_->statusError = message;
    });

    core_->store = std::make_unique<QSettings>(QSettings::defaultFormat(), QSettings::UserScope, QStringLiteral("Parv"),
                                             QStringLiteral("Engine"));
    core_->mixer = std::make_unique<Mixer>(48000);

    control_->engineInstance = QUuid::createUuid().toString(QUuid::Id128);
    // Shared ownership: the lifecycle is handed the same object that the core state keeps.
    core_->runSafety = std::make_shared<audio::RunSafety>();
    core_->lifecycle = std::make_unique<audio::AudioLifecycle>(core_->runSafety);
    core_->endpointTransport = std::make_unique<EndpointTransport>(core_->outputSafetyHold, nullptr);
    core_->ensureLiveDevice = ensureLiveDevice;

    installDeviceCheck();
    restorePersistedState();
}

Runtime::~Runtime()
{
    // A scene edit younger than 300 ms is saved now, unless an audio change is in flight.
    if (core_->sceneSaveTimer->isActive()) {
        core_->sceneSaveTimer->stop();
        // The error text is dropped, since the state that would show it is going away.
        QString scratch;
        if (!audioMutationBusy())
            saveSceneSettings(scratch);
    }
    // Leaving must not run controller loss on a half-destroyed runtime.
    if (QLocalSocket *socket = control_->controller)
        socket->disconnect(this);
    control_->controller.clear();
    // Runs in the destructor's body because the state records are destroyed right after it.
    stop();
    // As a child of the runtime the server would otherwise outlive control_, until the QObject
    // base deletes its children.
    delete control_->server;
    control_->server = nullptr;
}

void Runtime::setMacSystemCapturePreparedCallback(std::function<void()> callback)
{
    // Copy first, move second: in the reverse order the core state would keep a moved-from
    // callback.
    core_->systemCapturePrepared = callback;
    core_->captures->systemCapture.loopback().setSystemPreparedCallback(std::move(callback));
}

} // namespace parv::engine
