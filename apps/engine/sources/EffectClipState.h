#pragma once

// The runtime's sound-effect clips: the preparation record of each of the 32 ids, the queue of requests, the
// load in flight, the cache of prepared clips and this process's disk spool. Main thread.

#include "sources/EffectClipCache.h"
#include "sources/EffectDecoder.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace parv::engine {

class EffectSpoolSession;

struct EffectClipState {
    std::array<QJsonObject, 32> preparations; // an id never prepared has an empty record
    QList<QJsonObject> queue;                 // {"id", "path"}, oldest first
    int loadsActive = 0;                      // 1 while a load runs
    int loadingId = -1;
    // Ends the running load at once. Run through a copy: it empties this member while it runs.
    std::function<void()> cancelLoad;
    std::vector<EffectCache> cache; // insertion order
    std::uint64_t cacheClock = 0;   // every use stamp takes the next value
    std::shared_ptr<EffectSpoolSession> spool;

    EffectDecoderFactory makeDecoder = makePlatformEffectDecoder;
    QString spoolLocation; // where the spool folder goes; empty: the cache location
};

} // namespace parv::engine
