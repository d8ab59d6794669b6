#include "session/Effect.h"
#include "session/EffectDecoding.h"
#include "session/EffectDefaults.h"
#include "session/EffectKinds.h"
#include "effects/pro/SmartVoiceCodec.h"
#include "session/VoiceCodec.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// One pass over the vocabulary; the result text must not depend on the thread that made it.
QByteArray vocabularyPass()
{
    QByteArray out;
    for (const char *kind : {"expander", "equalizer", "compressor", "deesser", "reverb", "denoise", "resonance",
                             "pitch", "transform", "stereo", "softclip", "adaptiveeq", "voicechanger"}) {
        parv::session::Effect effect;
        QString error;
        bool const ok = parv::engine::decodeModule(kind, parv::engine::moduleDefaults(kind), effect, error);
        out += QByteArray(kind) + (ok ? ":ok " : ":refused ");
        out += QJsonDocument(parv::engine::encodeVoice(effect.voice)).toJson(QJsonDocument::Compact);
        out += parv::engine::isOpenSourceEffect(kind) ? "1" : "0";
    }
    parv::pro::Settings settings;
    QString error;
    parv::pro::decodeSettings(parv::pro::encodeSettings(parv::pro::Settings{}), settings, error);
    out += QJsonDocument(parv::pro::encodeSettings(settings)).toJson(QJsonDocument::Compact);
    return out;
}

} // namespace

// Decoders run on the main thread, the device-work thread and the tuning worker at once; with
// ThreadSanitizer this also catches a race on the lazily built tables.
TEST(VocabularyThreads, ConcurrentPassesAgree)
{
    std::atomic<bool> go{false};
    std::vector<QByteArray> results(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&, i] {
            while (!go.load(std::memory_order_acquire)) // start together to overlap first use
                std::this_thread::yield();
            for (int pass = 0; pass < 5; ++pass)
                results[i] = vocabularyPass();
        });
    }
    go.store(true, std::memory_order_release);
    for (auto &t : threads)
        t.join();
    QByteArray const expected = vocabularyPass();
    for (auto const &r : results)
        EXPECT_EQ(r, expected);
}
