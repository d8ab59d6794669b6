#include "devices/AudioDeviceRequest.h"

#include "audio/EndpointTransport.h"

namespace parv::engine {

AudioDeviceRequest::AudioDeviceRequest() = default;
AudioDeviceRequest::~AudioDeviceRequest() = default;
AudioDeviceRequest::AudioDeviceRequest(const AudioDeviceRequest &) = default;
AudioDeviceRequest &AudioDeviceRequest::operator=(const AudioDeviceRequest &) = default;

// Move construction already leaves the source's containers empty and its handles null.
AudioDeviceRequest::AudioDeviceRequest(AudioDeviceRequest &&) noexcept = default;

// Qt's values swap on move assignment, which would hand the target's old contents to the source: take the
// fields into a fresh request first, so the source is left empty and the old contents die with the temporary.
AudioDeviceRequest &AudioDeviceRequest::operator=(AudioDeviceRequest &&other) noexcept
{
    if (this != &other) {
        AudioDeviceRequest taken(std::move(other));
        static_cast<AudioDeviceRequestFields &>(*this) = std::move(static_cast<AudioDeviceRequestFields &>(taken));
    }
    return *this;
}

bool AudioDeviceRequest::cancelled() const
{
    // Relaxed: each is a single flag set once, and the preparation only needs to see it eventually.
    return (stopFlag && stopFlag->load(std::memory_order_relaxed)) || (stopContext && stopContext->requested());
}

} // namespace parv::engine
