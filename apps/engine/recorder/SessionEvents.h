#pragma once

// Session recovery's event work: the mapping of source frames to the recovered timeline, the
// re-timing of an older session's marker arrays and the rewrite of a journal. Caller's thread.

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <map>

namespace parv::engine {

// The largest whole number a JSON double holds exactly: 2^53 - 1.
inline constexpr int64_t kMaxWholeNumber = 9007199254740991;

// A JSON number that is finite, whole, not negative and at most 2^53 - 1; anything else is -1.
int64_t wholeNumber(const QJsonValue &value);

// Source first frame -> the recovered segment record starting there.
using SourceTimeMap = std::map<int64_t, QJsonObject>;

// Gives the event "sourceFrame" and its recovered "frame"; false when its time was not recovered.
bool mapEvent(QJsonObject &event, const SourceTimeMap &map, int64_t totalFrames);

// An older session's "pauses" or "events": mappable objects stay re-timed, the rest are counted.
QJsonArray retimeMarkers(const QJsonValue &markers, const SourceTimeMap &map, int64_t totalFrames,
                         int64_t &unmapped);

struct JournalRewrite
{
    int64_t eventCount = 0;
    int64_t eventBytes = 0;
    int64_t unmapped = 0;
    bool incompleteTail = false;
};

// Reads the journal up to its recorded size, copies it to "original-events.jsonl" and writes the
// re-timed events, each state as a full snapshot, to "Parv-recovered-events.jsonl" in the working
// folder. False with one message in error.
bool rewriteJournal(const QString &journalPath, int64_t recordedSize, const QJsonObject &initialState,
                    const QString &workingFolder, const SourceTimeMap &map, int64_t totalFrames,
                    const std::atomic<bool> *cancel, JournalRewrite &result, QString &error);

} // namespace parv::engine
