#pragma once

// Private state of the runtime outside the control socket. Main thread only, except where marked.
// Members that stand for a subsystem not built yet say so; their owners replace them.

#include <QJsonObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class QTimer;

namespace parv::audio {
class RunSafety;
class AudioLifecycle;
} // namespace parv::audio

namespace parv::engine {

struct CoreState
{
    CoreState();
    ~CoreState();

    // Shared with the audio threads; changed only by compare-and-swap.
    std::shared_ptr<audio::RunSafety> runSafety;
    std::unique_ptr<audio::AudioLifecycle> lifecycle;
    // Keeps the outputs muted while no audio-session lease exists; read by the audio threads.
    std::atomic<bool> outputSafetyHold{true};

    bool ensureLiveDevice = true;
    bool realDiscovery = false;
    bool running = false;
    bool shuttingDown = false;
    QString statusError; // the state's "error"

    // Devices: the last applied inventory and whether it is complete.
    bool inventoryComplete = false;
    QJsonObject deviceCache;
    QJsonObject externalSources;
    QTimer *externalSourceTimer = nullptr; // 3000 ms, started by listen
    bool externalSourcesEnumerating = false;
    bool deviceCheckPending = false;
    bool deviceRecoveryPending = false;    // automatic recovery; not built yet

    // Device routing state: invalid after a failed routing restore or write.
    bool routingValid = true;
    QString routingError;

    // Work whose owners are not built yet; the gates read these.
    bool workspaceImportRunning = false;
    bool capturedSceneCommitting = false;
    bool backgroundSceneStorePending = false;

    // Re-entry flags set by the plug-in state capture around its call back into the dispatcher.
    bool captureDone = false;
    bool sceneAlreadyStored = false;

    QTimer *sceneSaveTimer = nullptr; // 300 ms single shot after the last accepted edit

    std::function<void()> systemCapturePrepared;
};

} // namespace parv::engine
