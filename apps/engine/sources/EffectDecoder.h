#pragma once

// The seam between clip preparation and the platform's audio decoder: a decoder is started on one local
// file and reports decoded buffers, one error or the end through its handlers, on the main thread. The
// product decodes with QAudioDecoder; tests script a double.

#include <QString>

#include <functional>
#include <memory>

class QObject;

namespace parv::engine {

// One decoded buffer as the decoder delivered it; samples is null unless the samples are 32-bit float.
struct EffectDecodedBuffer {
    int sampleRate = 0;
    int channels = 0;
    const float *samples = nullptr;
    qsizetype count = 0; // samples, all channels
};

struct EffectDecoderHandlers {
    std::function<void(const EffectDecodedBuffer &)> buffer;
    std::function<void(const QString &)> error;
    std::function<void()> finished;
};

class EffectDecoder {
public:
    virtual ~EffectDecoder() = default;
    // Decodes the file to 48000 Hz stereo float where the decoder can; handlers run from the event loop.
    virtual void start(const QString &path, EffectDecoderHandlers handlers) = 0;
    // No handler runs after this returns.
    virtual void stop() = 0;
};

// A decode that hears nothing from its decoder (no buffer, end or error) for this long fails: a decoder
// that never reports would otherwise hold up every later request. Tests shorten it.
extern int decoderSilenceLimitMs;

using EffectDecoderFactory = std::function<std::shared_ptr<EffectDecoder>(QObject *context)>;

// QAudioDecoder as a child of context; its deletion waits for the event loop, so a decoder may be dropped
// from inside its own handler.
std::shared_ptr<EffectDecoder> makePlatformEffectDecoder(QObject *context);

} // namespace parv::engine
