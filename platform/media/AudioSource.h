#pragma once

// An audio input source of the push shape of Qt's QAudioSource (which captures nothing here): started into
// a QIODevice, it registers an IO procedure on the Core Audio device with the media device's UID and writes
// every cycle's input, converted to the requested format, into that device from the device's IO thread.
// The conversion buffers are made before the start; the IO procedure allocates nothing and takes no lock,
// so the target must accept writes from that thread the same way (a single-producer ring). A removed or
// dead device stops the source with an IO error. Errors and states keep QAudio's numbers.
// Owning thread: the one that made it (its event loop receives the device's death).

#include "media/MediaDevices.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>

class QIODevice;

namespace parv::platform {

// QAudio::Error
enum class AudioError : int { NoError = 0, OpenError = 1, IOError = 2, UnderrunError = 3, FatalError = 4 };
// QAudio::State
enum class AudioState : int { ActiveState = 0, SuspendedState = 1, StoppedState = 2, IdleState = 3 };

// A QObject only as the context the device's death is queued to; state changes go to one callback in place
// of Qt's stateChanged signal, so the platform library needs no meta-object compiler.
class AudioSource final : public QObject {
public:
    AudioSource(const MediaDevice &device, const MediaFormat &format, QObject *parent = nullptr);
    ~AudioSource() override; // stops

    // Bytes the source hands over per write at most (set before start); 0: one device cycle.
    void setBufferSize(qsizetype bytes);
    qsizetype bufferSize() const { return bufferBytes; }

    // Opens the device and starts writing into target; on failure error() tells why and the state stays
    // stopped. The target must outlive stop().
    void start(QIODevice *target);
    // Once it returns, the IO thread writes no more into the target; the error becomes NoError.
    void stop();

    AudioError error() const { return lastError; }
    AudioState state() const { return currentState; }
    MediaFormat format() const { return requested; }

    // Called on the owning thread with every new state (set before start).
    void setStateCallback(std::function<void(AudioState)> callback) { stateChanged = std::move(callback); }

    struct Io; // what the IO procedure works on (AudioSource.cpp)

private:
    void setState(AudioState state, AudioError error);
    void closeDevice();
    void deviceLost();
    friend struct AudioSourceListener;

    MediaDevice device;
    MediaFormat requested;
    qsizetype bufferBytes = 0;
    AudioError lastError = AudioError::NoError;
    AudioState currentState = AudioState::StoppedState;
    std::unique_ptr<Io> io;
    std::function<void(AudioState)> stateChanged;
};

} // namespace parv::platform
