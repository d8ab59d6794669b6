// Construction and teardown of the runtime, and the parts of audio start and stop that exist so far.
// Main thread.

#include "runtime/Runtime.h"

#include "control/ControlState.h"
#include "control/DiscoveryMode.h"
#include "devices/AudioLifecycle.h"
#include "devices/RunSafety.h"
#include "runtime/CoreState.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <QUuid>

namespace parv::engine {

CoreState::CoreState() = default;
CoreState::~CoreState() = default;

Runtime::Runtime(QObject *parent, bool ensureLiveDevice)
    : QObject(parent), core_(std::make_unique<CoreState>()), control_(std::make_unique<ControlState>())
{
    control_->server = new QLocalServer(this);
    connect(control_->server, &QLocalServer::newConnection, this, &Runtime::accept);

    core_->externalSourceTimer = new QTimer(this);
    core_->externalSourceTimer->setInterval(3000);
    connect(core_->externalSourceTimer, &QTimer::timeout, this, &Runtime::refreshExternalSources);

    core_->sceneSaveTimer = new QTimer(this);
    core_->sceneSaveTimer->setSingleShot(true);
    core_->sceneSaveTimer->setInterval(300);
    connect(core_->sceneSaveTimer, &QTimer::timeout, this, [this] {
        QString message;
        if (!saveSceneSettings(message))
            core_->statusError = message;
    });

    control_->engineInstance = QUuid::createUuid().toString(QUuid::Id128);
    core_->runSafety = std::make_shared<audio::RunSafety>();
    core_->lifecycle = std::make_unique<audio::AudioLifecycle>(core_->runSafety);
    core_->ensureLiveDevice = ensureLiveDevice;
    core_->realDiscovery = !discovery::isolated();
    // The emergency mute is on until the user resumes.
    core_->lifecycle->panic();

    applyInitialInventory();
}

Runtime::~Runtime()
{
    // Leaving must not run controller loss on a half-destroyed runtime.
    if (QLocalSocket *socket = control_->controller)
        socket->disconnect(this);
    control_->controller.clear();
    stop();
    delete control_->server;
    control_->server = nullptr;
}

void Runtime::stop()
{
    core_->running = false;
    // Nothing is opened yet, so the stop's clean-up is complete as soon as it is issued.
    const audio::AudioLifecycle::Operation operation = core_->lifecycle->requestStop();
    core_->lifecycle->finishCleanup(operation);
}

bool Runtime::saveSceneSettings(QString &message)
{
    // No scene data exists yet: there is nothing to store.
    message.clear();
    return true;
}

void Runtime::setMacSystemCapturePreparedCallback(std::function<void()> callback)
{
    core_->systemCapturePrepared = std::move(callback);
}

} // namespace parv::engine
