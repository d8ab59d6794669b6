#pragma once

// Playing a spooled clip: a stream reader over the clip's trimmed range, read without blocking by whoever
// renders its voice. At most 8 readers live in the process. Opening runs on the main thread.

#include <QString>

#include <cstdint>
#include <memory>

namespace parv::engine {

class EffectStreamReader;
struct EffectDiskPcm;

// A reader of interleaved samples [start, end) of the clip, buffered ahead by up to 16384 frames (the whole
// range when shorter) before it is returned; waits at most 250 ms for that. Null with one message.
std::shared_ptr<EffectStreamReader> prepareEffectStream(std::shared_ptr<const EffectDiskPcm> clip,
                                                        std::int64_t start, std::int64_t end, bool loop,
                                                        QString &error);

// Readers alive in the process.
int effectStreamReaderCount();

} // namespace parv::engine
