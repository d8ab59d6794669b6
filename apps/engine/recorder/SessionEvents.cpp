/*
 * Moves the events of a broken-off session onto the recovered timeline, streaming a journal line
 * by line or walking marker arrays in memory. Journal bytes pass through LineReader into an
 * untouched copy; each complete line then goes to checkLine, which folds it into one running
 * state, and to mapEvent, which shifts its frame. That order matters: a state line whose time was
 * lost still changes the state that later lines carry. The time map and the total frame count must
 * be final beforehand, since an event at the very end is judged by that total.
 */
#include "recorder/SessionEvents.h"

#include "recorder/RecordingIo.h"
#include "recorder/SourceFile.h"

#include <QJsonDocument>

#include <cmath>

namespace parv::engine {

namespace {

constexpr int kMaxLine = 65536;
// 48 KiB, so a full snapshot leaves 16 KiB of the 64 KiB line for the other fields; the finished
// line is still measured before it is written.
constexpr int kMaxState = 49152;
constexpr int64_t kReadChunk = 32768;

// Size in bytes of the compact UTF-8 text, the form in which a state goes into the journal, so it
// compares directly with the byte limits.
int compactSize(const QJsonObject &object)
{
    return int(QJsonDocument(object).toJson(QJsonDocument::Compact).size());
}

// Lines of a file up to a recorded size, each up to and including its newline and at most one byte
// over the line limit, so an overlong line is seen as such.
class LineReader
{
public:
    LineReader(const SourceFile &file, int64_t recordedSize)
        : file_(file)
        , recorded_(recordedSize)
    {
    }

    int64_t consumed() const { return consumed_; }
    bool atEnd() const { return consumed_ >= recorded_; }

    // The next line; empty when no byte could be read.
    QByteArray next()
    {
        // The limit is the smaller of one byte over the line limit and what is left of the
        // recorded size. With 100 bytes left and no newline among them, those 100 bytes come back
        // as the torn tail; a 70000-byte line comes back as 65537 bytes, which the caller refuses.
        const int64_t limit = std::min<int64_t>(kMaxLine + 1, recorded_ - consumed_);
        for (;;) {
            const qsizetype newline = buffer_.indexOf('\n');
            qsizetype take = -1;
            if (newline >= 0 && newline + 1 <= limit)
                take = newline + 1;
            else if (buffer_.size() >= limit)
                take = qsizetype(limit);
            else if (!fill())
                take = buffer_.size();
            if (take >= 0) {
                QByteArray line = buffer_.left(take);
                buffer_.remove(0, take);
                consumed_ += take;
                return line;
            }
        }
    }

private:
    bool fill()
    {
        // Never asks for bytes past the recorded size, so lines appended after the size was noted
        // stay out.
        const int64_t want = std::min(kReadChunk, recorded_ - pulled_);
        if (want <= 0)
            return false;
        const qsizetype at = buffer_.size();
        buffer_.resize(at + want);
        const int64_t got = file_.readAt(pulled_, buffer_.data() + at, want);
        // A short read leaves unfilled space at the end of the buffer; it is cut off so that it is
        // never searched for a newline or returned as text.
        buffer_.resize(at + std::max<int64_t>(got, 0));
        if (got <= 0)
            return false;
        pulled_ += got;
        return true;
    }

    const SourceFile &file_;
    int64_t recorded_;
    // Bytes read from the file, against bytes handed out in consumed_; the difference is what
    // buffer_ holds.
    int64_t pulled_ = 0;
    int64_t consumed_ = 0;
    QByteArray buffer_;
};

// A new file in the working folder, closed on every way out.
struct NewFile
{
    QString path;
    int fd = -1;
    ~NewFile() { RecordingIo::close(fd); }
    bool append(const QByteArray &bytes, QString &error)
    {
        if (RecordingIo::write(fd, bytes.constData(), bytes.size()) == bytes.size())
            return true;
        error = RecordingIo::errorText();
        return false;
    }
};

// The values index the message table in rewriteJournal, so both must keep the same order.
enum class LineCheck { Ok, Corrupt, Order, Structure, StateTooLarge };

// Checks one complete journal line against the previous frame and folds its state into the
// accumulated state; a state line then carries the whole accumulated state as a snapshot.
LineCheck checkLine(QJsonObject &line, int64_t previousFrame, QJsonObject &accumulated)
{
    const QString kind = line.value(QStringLiteral("kind")).toString();
    if (kind != QLatin1String("state") && kind != QLatin1String("pause"))
        return LineCheck::Corrupt;
    const int64_t frame = wholeNumber(line.value(QStringLiteral("frame")));
    const QJsonValue action = line.value(QStringLiteral("action"));
    // A state line may carry no action (the recorder writes none when the state had none).
    const bool actionOk = kind == QLatin1String("pause")
        ? (action == QJsonValue(QStringLiteral("pause")) || action == QJsonValue(QStringLiteral("resume")))
        : (action.isUndefined() || action.isString());
    // Equal frames are allowed, since several events may share one frame; only a step back is
    // refused. A missing or fractional frame arrives here as -1.
    if (frame < 0 || frame < previousFrame || !actionOk)
        return LineCheck::Order;
    if (kind == QLatin1String("pause"))
        return LineCheck::Ok;

    const QJsonValue state = line.value(QStringLiteral("state"));
    const QJsonValue mode = line.value(QStringLiteral("stateMode"));
    if (!state.isObject() || (!mode.isUndefined() && mode != QJsonValue(QStringLiteral("snapshot"))))
        return LineCheck::Structure;
    // Without a mode the state is a delta whose top-level keys overwrite the old ones; nested
    // objects are replaced whole, not merged. {"a":1,"b":2} followed by the delta {"b":3} gives
    // {"a":1,"b":3}, whereas a snapshot {"b":3} gives just {"b":3}.
    if (mode.isUndefined()) {
        const QJsonObject delta = state.toObject();
        for (auto it = delta.begin(); it != delta.end(); ++it)
            accumulated.insert(it.key(), it.value());
    } else {
        accumulated = state.toObject();
    }
    if (compactSize(accumulated) > kMaxState)
        return LineCheck::StateTooLarge;
    line.insert(QStringLiteral("state"), accumulated);
    line.insert(QStringLiteral("stateMode"), QStringLiteral("snapshot"));
    return LineCheck::Ok;
}

} // namespace

// The range is checked before the cast, because converting a double outside int64_t is undefined.
// 48000 passes; 48000.5, -1 and the string "48000" all give -1.
int64_t wholeNumber(const QJsonValue &value)
{
    if (!value.isDouble())
        return -1;
    const double v = value.toDouble();
    if (!std::isfinite(v) || v < 0 || v > double(kMaxWholeNumber) || std::floor(v) != v)
        return -1;
    return int64_t(v);
}

// The event is changed only on success. With source segments 0..1000 and 1500..2000 recovered at 0
// and 1000 (1500 frames in all), frame 1600 becomes 1600 + 1000 - 1500 = 1100, frame 1200 falls
// into the gap and is lost, and frame 2000 is kept as the end, 1500.
bool mapEvent(QJsonObject &event, const SourceTimeMap &map, int64_t totalFrames)
{
    const int64_t frame = wholeNumber(event.value(QStringLiteral("frame")));
    if (frame < 0)
        return false;
    // upper_bound finds the first segment starting after the frame, so the one before it is the
    // candidate. A frame on the border of two adjoining segments therefore belongs to the later
    // one.
    auto entry = map.upper_bound(frame);
    if (entry == map.begin())
        return false;
    --entry;
    const int64_t start = entry->first;
    const QJsonObject &record = entry->second;
    const int64_t first = record.value(QStringLiteral("firstFrame")).toInteger();
    const int64_t frames = record.value(QStringLiteral("frames")).toInteger();
    const int64_t end = start + frames;
    // An event at a segment's end survives only as the end of the whole recovered audio.
    if (!(frame < end || (frame == end && first + frames == totalFrames)))
        return false;
    event.insert(QStringLiteral("sourceFrame"), qint64(frame));
    event.insert(QStringLiteral("frame"), qint64(frame + first - start));
    return true;
}

// A value that is not an array counts as an empty one. The count is added to unmapped without a
// reset, so one counter can serve several arrays.
QJsonArray retimeMarkers(const QJsonValue &markers, const SourceTimeMap &map, int64_t totalFrames, int64_t &unmapped)
{
    QJsonArray kept;
    const QJsonArray all = markers.toArray();
    for (const QJsonValue &marker : all) {
        QJsonObject event = marker.toObject();
        if (marker.isObject() && mapEvent(event, map, totalFrames))
            kept.append(event);
        else
            ++unmapped;
    }
    return kept;
}

bool rewriteJournal(const QString &journalPath, int64_t recordedSize, const QJsonObject &initialState,
                    const QString &workingFolder, const SourceTimeMap &map, int64_t totalFrames,
                    const std::atomic<bool> *cancel, JournalRewrite &result, QString &error)
{
    SourceFile journal;
    NewFile original{workingFolder + QStringLiteral("/original-events.jsonl")};
    NewFile rewritten{workingFolder + QStringLiteral("/Parv-recovered-events.jsonl")};
    if (journal.open(journalPath) != SourceFile::Opened || (original.fd = RecordingIo::createNew(original.path)) < 0
        || (rewritten.fd = RecordingIo::createNew(rewritten.path)) < 0) {
        error = QStringLiteral("无法读取或保存会话事件日志");
        return false;
    }
    // Starts from the session's own state, so that the first delta already yields a complete
    // snapshot.
    QJsonObject accumulated = initialState;
    if (compactSize(accumulated) > kMaxState) {
        error = QStringLiteral("会话初始状态超过 48 KiB");
        return false;
    }

    LineReader reader(journal, recordedSize);
    int64_t previousFrame = 0;
    while (!reader.atEnd()) {
        if (cancel && cancel->load(std::memory_order_relaxed)) { // a plain request, it orders nothing
            error = QStringLiteral("恢复已取消，原会话未修改");
            return false;
        }
        const QByteArray bytes = reader.next();
        if (bytes.isEmpty()) {
            error = QStringLiteral("会话日志读取中断");
            return false;
        }
        if (bytes.size() > kMaxLine) {
            error = QStringLiteral("单条事件超过 64 KiB，未发布恢复结果");
            return false;
        }
        // Copied before any check of its content, so a torn tail also reaches the original copy.
        if (!original.append(bytes, error))
            return false;
        if (!bytes.endsWith('\n')) {
            if (reader.atEnd()) {
                result.incompleteTail = true; // torn by the crash; kept only in the original copy
                break;
            }
            error = QStringLiteral("会话事件日志行不完整或超过限制");
            return false;
        }

        const QJsonDocument document = QJsonDocument::fromJson(bytes);
        QJsonObject line = document.object();
        static const QString kMessages[] = {
            QString(),
            QStringLiteral("会话事件日志包含损坏或不支持的完整记录"),
            QStringLiteral("会话事件的帧位置、顺序或动作无效"),
            QStringLiteral("状态事件结构无效"),
            QStringLiteral("会话状态累计超过 48 KiB"),
        };
        const LineCheck check = document.isObject() ? checkLine(line, previousFrame, accumulated) : LineCheck::Corrupt;
        if (check != LineCheck::Ok) {
            error = kMessages[int(check)];
            return false;
        }
        // Taken before mapEvent overwrites "frame": the order check of the next line needs the
        // source time, not the recovered one.
        const int64_t frame = wholeNumber(line.value(QStringLiteral("frame")));
        if (mapEvent(line, map, totalFrames)) {
            QByteArray out = QJsonDocument(line).toJson(QJsonDocument::Compact);
            out.append('\n');
            // A line can outgrow its source, because a short delta has become the whole state and
            // "sourceFrame" was added.
            if (out.size() > kMaxLine) {
                error = QStringLiteral("恢复后的单条事件超过 64 KiB");
                return false;
            }
            if (!rewritten.append(out, error))
                return false;
            ++result.eventCount;
            result.eventBytes += out.size();
        } else {
            ++result.unmapped;
        }
        previousFrame = frame;
    }

    if (!RecordingIo::syncData(original.fd) || !RecordingIo::syncData(rewritten.fd)) {
        error = QStringLiteral("无法保存会话事件日志");
        return false;
    }
    return true;
}

} // namespace parv::engine
