// The product's clip decoder over QAudioDecoder (the platform decoder; GStreamer on this system). Main
// thread.

#include "sources/EffectDecoder.h"

#include <QAudioBuffer>
#include <QAudioDecoder>
#include <QAudioFormat>
#include <QPointer>
#include <QUrl>

namespace parv::engine {

int decoderSilenceLimitMs = 10000;

namespace {

// Connects the decoder's signals to the stored handlers in start and cuts both in stop, which the
// destructor also calls.
class PlatformDecoder final : public EffectDecoder {
public:
    // The context owns the decoder as its QObject parent and may delete it first; the QPointer
    // then turns null, which stop and the destructor check.
    explicit PlatformDecoder(QObject *context) : decoder(new QAudioDecoder(context)) {}
    ~PlatformDecoder() override
    {
        stop();
        // Deferred to the event loop, because destruction may come from a handler running inside
        // one of this decoder's own signals.
        if (decoder)
            decoder->deleteLater();
    }

    void start(const QString &path, EffectDecoderHandlers h) override
    {
        // Stored before the signals are connected, since the lambdas look the handlers up at each
        // call.
        handlers = std::move(h);
        QAudioFormat format;
        format.setSampleFormat(QAudioFormat::Float);
        format.setChannelCount(2);
        format.setSampleRate(48000);
        format.setChannelConfig(QAudioFormat::ChannelConfigUnknown);
        decoder->setAudioFormat(format);
        decoder->setSource(QUrl::fromLocalFile(path));
        QAudioDecoder *d = decoder;
        QObject::connect(d, &QAudioDecoder::bufferReady, d, [this, d] {
            const QAudioBuffer buffer = d->read();
            const QAudioFormat f = buffer.format();
            EffectDecodedBuffer out;
            out.sampleRate = f.sampleRate();
            out.channels = f.channelCount();
            // Samples over all channels, not frames: 480 stereo frames give 960.
            out.count = qsizetype(buffer.sampleCount());
            // The pointer refers to the local buffer's memory, so it is valid only until the
            // handler returns.
            if (f.sampleFormat() == QAudioFormat::Float)
                out.samples = buffer.constData<float>();
            // A copy: the handler may stop this decoder, which empties the member.
            if (const auto handle = handlers.buffer)
                handle(out);
        });
        QObject::connect(d, qOverload<QAudioDecoder::Error>(&QAudioDecoder::error), d, [this, d](QAudioDecoder::Error) {
            if (const auto handle = handlers.error)
                handle(d->errorString());
        });
        QObject::connect(d, &QAudioDecoder::finished, d, [this] {
            if (const auto handle = handlers.finished)
                handle();
        });
        decoder->start();
    }

    void stop() override
    {
        if (!decoder)
            return;
        // Cut before decoder->stop(), so nothing that call emits reaches the lambdas.
        QObject::disconnect(decoder, nullptr, nullptr, nullptr);
        handlers = {};
        decoder->stop();
    }

private:
    QPointer<QAudioDecoder> decoder;
    EffectDecoderHandlers handlers;
};

} // namespace

std::shared_ptr<EffectDecoder> makePlatformEffectDecoder(QObject *context)
{
    return std::make_shared<PlatformDecoder>(context);
}

} // namespace parv::engine
