// Session recovery: a recording cut off by a crash becomes a new, self-consistent recording folder.
// Caller's thread. The sources are only read; everything is built in a hidden working folder that
// one rename, which never replaces, publishes as the target.

#include "recorder/Recorder.h"

#include "recorder/RecordingFormat.h"
#include "recorder/RecordingIo.h"
#include "recorder/SessionEvents.h"
#include "recorder/SourceFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <dirent.h>
#include <map>
#include <set>
#include <sys/stat.h>

namespace parv::engine {

namespace {

// 1 MiB, applied to the session file that is read and to the one that is written.
constexpr int64_t kMaxSessionBytes = 1048576;
constexpr int kMaxParts = 4096;

// Top-level session keys that are the recorder's bookkeeping. What remains after removing them is
// the initial state for the journal rewrite, so a bookkeeping key absent from this list would end
// up in the state snapshots.
const char *const kRecorderKeys[] = {"version",   "status",     "frames",     "segments",   "currentSegment",
                                     "pauses",    "events",     "format",     "sampleRate", "channels",
                                     "startedAt", "dryTap",     "eventsFile", "eventCount", "eventBytes",
                                     "recovery",  "error"};

// A file name read as a segment file of a base name: "<base>[-partNNN]-dry.wav" or "-live.wav",
// letter case ignored.
struct SegmentName
{
    bool matches = false;
    QString stream;  // "dry" or "live"
    QString digits;  // empty for part 1
    int64_t part = 1; // -1 when the digits do not fit
    // Digits that are the number zero-padded to at least three places.
    bool canonical() const
    {
        return digits.isEmpty() || (part >= 0 && digits == QStringLiteral("%1").arg(part, 3, 10, QLatin1Char('0')));
    }
};

// Callers must look at matches first, as stream and digits may be filled in for a name that does
// not match. For base "take", "take-part002-dry.wav" gives stream "dry", digits "002" and part 2,
// while "take-part02-dry.wav" has too few digits and counts as an unrelated file.
SegmentName parseSegmentName(const QString &name, const QString &baseName)
{
    SegmentName result;
    if (!name.startsWith(baseName, Qt::CaseInsensitive))
        return result;
    QString rest = name.mid(baseName.size());
    for (const char *stream : {"dry", "live"}) {
        const QString suffix = QStringLiteral("-%1.wav").arg(QLatin1String(stream));
        if (rest.endsWith(suffix, Qt::CaseInsensitive)) {
            result.stream = QLatin1String(stream);
            rest.chop(suffix.size());
            break;
        }
    }
    if (result.stream.isEmpty())
        return result;
    if (rest.isEmpty()) {
        result.matches = true;
        return result;
    }
    if (!rest.startsWith(QLatin1String("-part"), Qt::CaseInsensitive))
        return result;
    result.digits = rest.mid(5);
    if (result.digits.size() < 3)
        return result;
    for (const QChar c : result.digits) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return result;
    }
    bool ok = false;
    const uint64_t value = result.digits.toULongLong(&ok);
    // A number that does not fit still matches, with part -1, so that the callers refuse the
    // session instead of silently passing over one of its segments.
    result.part = ok && value <= 0xFFFFFFFFu ? int64_t(value) : -1;
    result.matches = true;
    return result;
}

// The two files of one segment as found in the folder; an empty path means that stream has no
// file.
struct Part
{
    QString dry;
    QString live;
    int64_t sourceFirstFrame = -1; // -1: no record named the part
};

// The working folder, removed with its content unless published.
struct WorkingFolder
{
    QString path;
    bool keep = false;
    ~WorkingFolder()
    {
        // The test for an empty path is essential: QDir takes an empty string as the current
        // folder, which would then be deleted with its content.
        if (!keep && !path.isEmpty())
            QDir(path).removeRecursively();
    }
};

// Reads at most one byte over the session limit, so an oversized file is seen as such.
bool readSession(const QString &path, QByteArray &bytes)
{
    SourceFile file;
    if (file.open(path) != SourceFile::Opened)
        return false;
    bytes.resize(kMaxSessionBytes + 1);
    const int64_t got = file.readAt(0, bytes.data(), kMaxSessionBytes + 1);
    if (got < 0)
        return false;
    bytes.resize(got);
    return true;
}

// Makes a file that must not exist yet and syncs its data. After a failure a partial file may
// remain; it goes away with the working folder, where both callers write.
bool writeNewFile(const QString &path, const QByteArray &bytes, QString &error)
{
    int fd = RecordingIo::createNew(path);
    const bool ok = fd >= 0 && RecordingIo::write(fd, bytes.constData(), bytes.size()) == bytes.size()
        && RecordingIo::syncData(fd);
    if (!ok)
        error = RecordingIo::errorText();
    RecordingIo::close(fd);
    return ok;
}

// lstat does not follow a link, so info describes the entry itself. When this returns false, info
// is filled in and the caller may go on to test the file type.
bool isLinkOrMissing(const QString &path, struct stat &info)
{
    return ::lstat(QFile::encodeName(path).constData(), &info) != 0 || S_ISLNK(info.st_mode);
}

// One call of recoverSession; each step returns false with one message in error.
class SessionRecovery
{
public:
    SessionRecovery(const QString &sessionPath, QString &error, const std::atomic<bool> *cancel,
                    const QString &targetDirectory)
        : sessionPath_(absolutePath(sessionPath))
        , targetDirectory_(targetDirectory)
        , error_(error)
        , cancel_(cancel)
    {
    }

    // Each step uses what the earlier ones left in the members, so the order is fixed: segments
    // before records, all audio before events (which need the whole time map and the total), and
    // the source check last before publishing. The first failure ends the chain with an empty
    // object, and the working folder is removed when this object is destroyed.
    QJsonObject run()
    {
        if (cancelled() || !readSessionFile() || !findSegments() || !readRecords() || !prepareTarget()
            || !recoverSegments() || !copySession() || !rewriteEvents() || !writeSession() || !checkUnchanged()
            || !publish())
            return QJsonObject();
        QJsonObject result;
        result.insert(QStringLiteral("kind"), QStringLiteral("session"));
        result.insert(QStringLiteral("path"), target_ + QStringLiteral("/Parv-recovered-session.json"));
        result.insert(QStringLiteral("directory"), target_);
        result.insert(QStringLiteral("frames"), qint64(totalFrames_));
        result.insert(QStringLiteral("segmentCount"), recovered_.size());
        result.insert(QStringLiteral("recovery"), recovery_);
        return result;
    }

private:
    bool refuse(const QString &message)
    {
        error_ = message;
        return false;
    }

    bool cancelled()
    {
        // refuse() returns false, so its negation sets the message and reports true, "cancelled".
        if (cancel_ && cancel_->load(std::memory_order_relaxed)) // a plain request, it orders nothing
            return !refuse(QStringLiteral("恢复已取消，原会话未修改"));
        return false;
    }

    // Keeps the raw bytes beside the parsed object: they are later copied unchanged and compared
    // with the file once more. Base name and folder, which the later steps use to find the other
    // files, are set only once the content was accepted.
    bool readSessionFile()
    {
        const QString name = QFileInfo(sessionPath_).fileName();
        struct stat info;
        // Anything but a regular file is refused before the open: a FIFO or a device would block it.
        const bool regular = ::lstat(QFile::encodeName(sessionPath_).constData(), &info) != 0 || S_ISREG(info.st_mode);
        if (!regular || !name.endsWith(QLatin1String("-session.json"), Qt::CaseInsensitive))
            return refuse(QStringLiteral("请选择 Parv 的 -session.json 会话文件"));
        SourceFile file;
        if (file.open(sessionPath_) != SourceFile::Opened)
            return refuse(RecordingIo::errorText());
        sessionBytes_.resize(kMaxSessionBytes + 1);
        const int64_t got = file.readAt(0, sessionBytes_.data(), kMaxSessionBytes + 1);
        if (got < 0)
            return refuse(RecordingIo::errorText());
        sessionBytes_.resize(got);

        QJsonParseError parse;
        // Text that is not an object yields an empty one, which then fails the version test below.
        session_ = QJsonDocument::fromJson(sessionBytes_, &parse).object();
        const QJsonValue version = session_.value(QStringLiteral("version"));
        const bool accepted = got <= kMaxSessionBytes && parse.error == QJsonParseError::NoError
            && version.isDouble() && (version.toDouble() == 1 || version.toDouble() == 2)
            && session_.value(QStringLiteral("sampleRate")).isDouble()
            && session_.value(QStringLiteral("sampleRate")).toDouble() == 48000
            && session_.value(QStringLiteral("channels")).isDouble()
            && session_.value(QStringLiteral("channels")).toDouble() == 2
            && session_.value(QStringLiteral("format")) == QJsonValue(QStringLiteral("float32"))
            && session_.value(QStringLiteral("segments")).isArray();
        if (!accepted)
            return refuse(QStringLiteral("会话记录损坏、格式不受支持或超过 1 MiB；可单独恢复原始 WAV"));
        version_ = int(version.toDouble());
        // 13 is the length of "-session.json": "take1-session.json" gives "take1".
        baseName_ = name.left(name.size() - 13);
        folder_ = QFileInfo(sessionPath_).absolutePath();
        return true;
    }

    // Finds the parts by listing the folder, not from the session file, so a segment opened after
    // the last session save is found too. The listing has no set order; the map sorts the parts by
    // number. Leaving the loop through ok closes the directory on each path.
    bool findSegments()
    {
        DIR *dir = ::opendir(QFile::encodeName(folder_).constData());
        if (!dir)
            return refuse(QStringLiteral("未找到会话的首段干声和成品"));
        bool ok = true;
        while (ok) {
            const dirent *entry = ::readdir(dir);
            if (!entry)
                break;
            if (cancelled()) {
                ok = false;
                break;
            }
            ok = takeEntry(QFile::decodeName(entry->d_name));
        }
        ::closedir(dir);
        if (!ok)
            return false;
        if (parts_.empty() || parts_.begin()->first != 1)
            return refuse(QStringLiteral("未找到会话的首段干声和成品"));
        return true;
    }

    // True means go on, also for folders, unrelated names and entries that vanished meanwhile.
    // False refuses the whole session, because a doubtful segment must not be left out unnoticed.
    bool takeEntry(const QString &name)
    {
        const QString path = folder_ + QLatin1Char('/') + name;
        struct stat info;
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || S_ISDIR(info.st_mode))
            return true;
        const SegmentName segment = parseSegmentName(name, baseName_);
        if (!segment.matches)
            return true;
        // Part 1 has no number in its file name, so "-part001" is refused like a number above
        // 4096. Otherwise two names could stand for the same part.
        if (!segment.canonical() || segment.part < 1 || segment.part > kMaxParts
            || (!segment.digits.isEmpty() && segment.part < 2))
            return refuse(QStringLiteral("会话分段编号无效或超过 4096 段"));
        QString &slot = segment.stream == QLatin1String("dry") ? parts_[int(segment.part)].dry
                                                               : parts_[int(segment.part)].live;
        // lstat shows a link as a link, so it fails the regular-file test. A filled slot means two
        // names differing only in letter case.
        if (!S_ISREG(info.st_mode) || info.st_size < kWaveHeaderBytes || info.st_size > kMaxWaveFileBytes
            || !slot.isEmpty())
            return refuse(QStringLiteral("会话分段无效、重复或为链接文件"));
        slot = path;
        // Noted before any audio is read, so that checkUnchanged covers the whole time of the
        // recovery.
        snapshots_[path] = SourceFile::look(path);
        return true;
    }

    // Gives the found parts their place in source time. A recorded "frames" is only checked for
    // being a valid number; the real length comes later from the file sizes, as the last save may
    // lag behind the audio. A part without a record keeps -1: its audio is recovered, but no event
    // can be mapped to it.
    bool readRecords()
    {
        QJsonArray records = session_.value(QStringLiteral("segments")).toArray();
        // The segment still being written at the last save has the same form as a finished one and
        // is treated alike.
        if (session_.contains(QStringLiteral("currentSegment"))) {
            const QJsonValue current = session_.value(QStringLiteral("currentSegment"));
            if (!current.isObject())
                return refuse(QStringLiteral("当前分段记录无效"));
            records.append(current);
        }
        std::set<int64_t> used;
        for (const QJsonValue &value : std::as_const(records)) {
            if (!value.isObject())
                return refuse(QStringLiteral("会话分段记录无效"));
            const QJsonObject record = value.toObject();
            int64_t parts[2] = {0, 0};
            int i = 0;
            for (const char *key : {"dry", "live"}) {
                const QJsonValue path = record.value(QLatin1String(key));
                if (!path.isString())
                    return refuse(QStringLiteral("会话分段路径无效"));
                const QString text = path.toString();
                // Only the last path component counts, so a recording moved to another folder
                // still works: "/old/take-part002-dry.wav" is looked up as part 2 beside the
                // session file. A relative path with a folder in it is refused.
                const QString last = text.mid(text.lastIndexOf(QLatin1Char('/')) + 1);
                if (QDir::isRelativePath(text) && text != last)
                    return refuse(QStringLiteral("会话分段不得使用相对目录跳转"));
                const SegmentName segment = parseSegmentName(last, baseName_);
                if (!segment.matches || segment.stream != QLatin1String(key))
                    return refuse(QStringLiteral("会话记录包含其他来源文件，未执行恢复"));
                if (!segment.canonical())
                    return refuse(QStringLiteral("会话分段编号格式无效"));
                parts[i++] = segment.part;
            }
            if (parts[0] != parts[1])
                return refuse(QStringLiteral("干声和成品分段编号不一致"));
            const int64_t firstFrame = wholeNumber(record.value(QStringLiteral("firstFrame")));
            const int64_t frames = wholeNumber(record.value(QStringLiteral("frames")));
            // Part numbers can reach 0xFFFFFFFF, beyond int. Limiting them to 4097, which is never
            // a key of the map, makes such a part simply not found.
            const auto part = parts_.find(int(std::min<int64_t>(parts[0], kMaxParts + 1)));
            if (part == parts_.end() || used.count(parts[0]) || firstFrame < 0 || frames < 0)
                return refuse(QStringLiteral("会话分段缺失或时间记录无效"));
            used.insert(parts[0]);
            part->second.sourceFirstFrame = firstFrame;
        }
        return true;
    }

    // Runs after the checks of session and records, so a refusal there creates nothing on the
    // disk. The working folder lies beside the target, because a rename cannot cross file systems.
    bool prepareTarget()
    {
        target_ = targetDirectory_.isEmpty()
            ? folder_ + QLatin1Char('/') + baseName_ + QStringLiteral("-recovered-") + uuidHex()
            : absolutePath(targetDirectory_);
        const QString parent = QFileInfo(target_).absolutePath();
        struct stat info;
        // lstat also sees a dangling link under the target name, which an ordinary existence test
        // would miss.
        if (::lstat(QFile::encodeName(target_).constData(), &info) == 0 || !QFileInfo(parent).isDir())
            return refuse(QStringLiteral("请选择可写目录中的新恢复目录名称，不能覆盖原会话"));
        working_.path = parent + QStringLiteral("/.parv-session-recovery-XXXXXX");
        if (!RecordingIo::createTemporaryFolder(working_.path)) {
            // The path is still only a name pattern; clearing it keeps the destructor from
            // removing anything.
            working_.path.clear();
            return refuse(QStringLiteral("无法创建会话恢复临时目录"));
        }
        return true;
    }

    // Cuts both streams of each part to their common whole frames and lays the parts end to end,
    // without the gaps of the source time. With 1000 dry frames plus 3 bytes and 990 live frames,
    // 990 frames are kept, 10 dry frames are counted as dropped and 3 bytes as torn. Only the
    // newest part may be incomplete or empty; anywhere else that refuses the session.
    bool recoverSegments()
    {
        int expected = 1;
        int64_t previousEnd = 0;
        const int highest = parts_.rbegin()->first;
        for (const auto &[number, part] : parts_) {
            // The map is sorted, so the first mismatch is a gap: with parts 1 and 3, part 3 meets
            // the expected number 2.
            if (number != expected++)
                return refuse(QStringLiteral("会话分段编号有缺口，未发布不完整会话"));
            if (part.dry.isEmpty() || part.live.isEmpty()) {
                // A crash between the appearance of a new segment's two files leaves the first
                // alone, header only: nothing of it is lost by leaving it out.
                const QString &alone = part.dry.isEmpty() ? part.live : part.dry;
                if (number == highest && snapshots_[alone].size == kWaveHeaderBytes && emptyHeaderValid(alone)) {
                    ++skippedEmpty_;
                    continue;
                }
                return refuse(QStringLiteral("分段缺少干声或成品，未发布不完整会话；可单独恢复 WAV"));
            }
            const int64_t dryBytes = snapshots_[part.dry].size - kWaveHeaderBytes;
            const int64_t liveBytes = snapshots_[part.live].size - kWaveHeaderBytes;
            const int64_t common = std::min(dryBytes, liveBytes);
            if (common < kFrameBytes) {
                // Such a part never goes through Recorder::recover, so its headers are checked
                // here.
                if (!emptyHeaderValid(part.dry) || !emptyHeaderValid(part.live))
                    return refuse(QStringLiteral("空分段格式无效"));
                if (number != highest)
                    return refuse(QStringLiteral("分段没有共同可恢复帧，未发布会话"));
                // The newest segment: a crash between the two writes of its first block leaves
                // frames in one stream only. They have no partner, so they are dropped and counted.
                ++skippedEmpty_;
                droppedDry_ += dryBytes / kFrameBytes;
                droppedLive_ += liveBytes / kFrameBytes;
                tornDry_ += dryBytes % kFrameBytes;
                tornLive_ += liveBytes % kFrameBytes;
                continue;
            }
            const int64_t frames = common / kFrameBytes;
            const int64_t start = part.sourceFirstFrame;
            if (start >= 0) {
                // A recorded start may leave a gap but not overlap. After a part covering 0 to
                // 1000, a start of 1200 is accepted and one of 900 refused. The end uses the
                // frames really present, not the recorded count.
                if ((number == 1 && start != 0) || start < previousEnd || start + frames > kMaxWholeNumber)
                    return refuse(QStringLiteral("会话来源时间范围重叠或无效"));
                previousEnd = start + frames;
            }
            const QString stem = QStringLiteral("Parv-recovered") + segmentSuffix(uint32_t(number));
            QString scratch;
            // The same frame count goes to both calls, so that dry and live stay in step. A
            // failure leaves its message in error_.
            if (!Recorder::recover(part.dry, error_, &scratch, cancel_, working_.path + '/' + stem + "-dry.wav", frames)
                || !Recorder::recover(part.live, error_, &scratch, cancel_, working_.path + '/' + stem + "-live.wav",
                                      frames))
                return false;

            QJsonObject record;
            record.insert(QStringLiteral("dry"), stem + QStringLiteral("-dry.wav"));
            record.insert(QStringLiteral("live"), stem + QStringLiteral("-live.wav"));
            record.insert(QStringLiteral("firstFrame"), qint64(totalFrames_));
            record.insert(QStringLiteral("frames"), qint64(frames));
            record.insert(QStringLiteral("sourceDry"), QFileInfo(part.dry).fileName());
            record.insert(QStringLiteral("sourceLive"), QFileInfo(part.live).fileName());
            if (start >= 0) {
                record.insert(QStringLiteral("sourceFirstFrame"), qint64(start));
                // Each accepted start lies at or after the end of a part with at least one frame,
                // so no entry of the map is overwritten.
                timeMap_[start] = record;
            }
            recovered_.append(record);
            totalFrames_ += frames;
            droppedDry_ += dryBytes / kFrameBytes - frames;
            droppedLive_ += liveBytes / kFrameBytes - frames;
            tornDry_ += dryBytes % kFrameBytes;
            tornLive_ += liveBytes % kFrameBytes;
        }
        // Reached, for example, when the only part was an empty newest one and was skipped.
        if (totalFrames_ == 0)
            return refuse(QStringLiteral("会话中没有可恢复的同步音频帧"));
        return true;
    }

    static bool emptyHeaderValid(const QString &path)
    {
        SourceFile file;
        if (file.open(path) != SourceFile::Opened)
            return false;
        QByteArray header(kWaveHeaderBytes, Qt::Uninitialized);
        // Cut to the bytes really read, so that the uninitialized rest of the buffer is never
        // judged as a header.
        header.truncate(int(std::max<int64_t>(file.readAt(0, header.data(), kWaveHeaderBytes), 0)));
        return validRecoveryWave(header, SourceFile::look(path).size);
    }

    // Saves the bytes as they were read, not written anew from JSON, so the copy matches the
    // source exactly. The loss counts are final here because all segments are done.
    bool copySession()
    {
        if (!writeNewFile(working_.path + QStringLiteral("/original-session.json"), sessionBytes_, error_))
            return false;
        recovery_.insert(QStringLiteral("recoveredAt"), utcStamp());
        recovery_.insert(QStringLiteral("source"), sessionPath_);
        recovery_.insert(QStringLiteral("originalMetadata"), QStringLiteral("original-session.json"));
        if (session_.contains(QStringLiteral("status")))
            recovery_.insert(QStringLiteral("sourceStatus"), session_.value(QStringLiteral("status")));
        recovery_.insert(QStringLiteral("droppedDryFrames"), qint64(droppedDry_));
        recovery_.insert(QStringLiteral("droppedLiveFrames"), qint64(droppedLive_));
        recovery_.insert(QStringLiteral("tornDryBytes"), qint64(tornDry_));
        recovery_.insert(QStringLiteral("tornLiveBytes"), qint64(tornLive_));
        recovery_.insert(QStringLiteral("skippedEmptySegments"), qint64(skippedEmpty_));
        return true;
    }

    // Version 2 keeps its events in a journal, version 1 in arrays inside the session file. In
    // both cases the events whose time was not recovered are counted together.
    bool rewriteEvents()
    {
        int64_t unmapped = 0;
        if (version_ == 2) {
            const QString eventsFile = session_.value(QStringLiteral("eventsFile")).toString();
            // Only the exact name derived from the base name is accepted, which also rules out a
            // path leading to another folder.
            if (eventsFile != baseName_ + QStringLiteral("-events.jsonl"))
                return refuse(QStringLiteral("会话事件日志路径无效"));
            const QString journal = folder_ + QLatin1Char('/') + eventsFile;
            struct stat info;
            if (isLinkOrMissing(journal, info) || !S_ISREG(info.st_mode))
                return refuse(QStringLiteral("会话事件日志缺失或为链接；可单独恢复 WAV"));
            // The noted size is also the reading limit, so the rewrite and the later comparison
            // refer to the same state of the journal.
            snapshots_[journal] = SourceFile::look(journal);
            QJsonObject initial = session_;
            for (const char *key : kRecorderKeys)
                initial.remove(QLatin1String(key));
            JournalRewrite rewrite;
            if (!rewriteJournal(journal, snapshots_[journal].size, initial, working_.path, timeMap_, totalFrames_,
                                cancel_, rewrite, error_))
                return false;
            unmapped = rewrite.unmapped;
            // The rewritten journal now holds the events, so arrays left in the session file would
            // be a second, untimed set.
            session_.remove(QStringLiteral("pauses"));
            session_.remove(QStringLiteral("events"));
            session_.insert(QStringLiteral("eventsFile"), QStringLiteral("Parv-recovered-events.jsonl"));
            session_.insert(QStringLiteral("eventCount"), qint64(rewrite.eventCount));
            session_.insert(QStringLiteral("eventBytes"), qint64(rewrite.eventBytes));
            recovery_.insert(QStringLiteral("originalEvents"), QStringLiteral("original-events.jsonl"));
            recovery_.insert(QStringLiteral("incompleteEventTail"), rewrite.incompleteTail ? 1 : 0);
        } else {
            // Both arrays add to one count; a missing key becomes an empty array.
            for (const char *key : {"pauses", "events"})
                session_.insert(QLatin1String(key),
                                retimeMarkers(session_.value(QLatin1String(key)), timeMap_, totalFrames_, unmapped));
        }
        recovery_.insert(QStringLiteral("unmappedMarkerCount"), qint64(unmapped));
        return true;
    }

    // Changes the loaded session instead of building a new one, so fields unknown to this code are
    // carried over. The old current segment is dropped because its recovered audio is already in
    // the segment list.
    bool writeSession()
    {
        session_.insert(QStringLiteral("status"), QStringLiteral("complete"));
        session_.insert(QStringLiteral("frames"), qint64(totalFrames_));
        session_.insert(QStringLiteral("segments"), recovered_);
        session_.insert(QStringLiteral("error"), QString());
        session_.insert(QStringLiteral("recovery"), recovery_);
        session_.remove(QStringLiteral("currentSegment"));
        const QByteArray text = QJsonDocument(session_).toJson(QJsonDocument::Indented);
        // The same limit as for reading; a larger file would be refused if it were ever opened as
        // a session itself.
        if (text.size() > kMaxSessionBytes)
            return refuse(QStringLiteral("恢复会话记录超过 1 MiB，未发布结果"));
        return writeNewFile(working_.path + QStringLiteral("/Parv-recovered-session.json"), text, error_);
    }

    // Compares segments and journal with their noted snapshots and the session file byte by byte,
    // as it has no snapshot. A recorder still writing would otherwise give a result mixed from two
    // moments. This is also the last point at which a cancel takes effect.
    bool checkUnchanged()
    {
        for (const auto &[path, noted] : snapshots_) {
            struct stat info;
            if (isLinkOrMissing(path, info) || !(SourceFile::look(path) == noted))
                return refuse(QStringLiteral("恢复期间原分段发生变化，请停止写入后重试"));
        }
        QByteArray again;
        if (!readSession(sessionPath_, again) || again != sessionBytes_)
            return refuse(QStringLiteral("恢复期间会话记录发生变化，未发布结果"));
        return !cancelled();
    }

    bool publish()
    {
        // The new files' names must survive power loss before the folder is published.
        const QString parent = QFileInfo(target_).absolutePath();
        if (!RecordingIo::syncFolder(working_.path) || !RecordingIo::renameNoReplace(working_.path, target_, true))
            return refuse(QStringLiteral("无法发布恢复目录，目标可能已存在或磁盘不可写"));
        // Set right after the rename, since from then on the folder belongs to the caller.
        working_.keep = true;
        RecordingIo::syncFolder(parent); // published either way; a lost entry loses only the copy
        return true;
    }

    const QString sessionPath_;
    const QString targetDirectory_;
    QString &error_;
    const std::atomic<bool> *cancel_;

    QByteArray sessionBytes_;
    // Begins as the parsed source and is changed step by step into the session that is written
    // out.
    QJsonObject session_;
    int version_ = 0;
    QString baseName_;
    QString folder_;
    QString target_;
    WorkingFolder working_;
    std::map<int, Part> parts_;
    // Source path to its state when first seen; the session file itself is not in here.
    std::map<QString, SourceFile::Snapshot> snapshots_;
    SourceTimeMap timeMap_;
    QJsonArray recovered_;
    QJsonObject recovery_;
    // Frames recovered so far, which is also the first frame of the next recovered part.
    int64_t totalFrames_ = 0;
    // Dropped counts are whole frames without a partner in the other stream; torn counts are the
    // bytes after the last whole frame of a file.
    int64_t droppedDry_ = 0;
    int64_t droppedLive_ = 0;
    int64_t tornDry_ = 0;
    int64_t tornLive_ = 0;
    int64_t skippedEmpty_ = 0;
};

} // namespace

// An empty object means failure, with the reason in error. The temporary object is destroyed at
// the end of the return statement, so an unpublished working folder is already cleared up when the
// caller gets the result.
QJsonObject Recorder::recoverSession(const QString &sessionPath, QString &error, const std::atomic<bool> *cancel,
                                     const QString &targetDirectory)
{
    error.clear();
    return SessionRecovery(sessionPath, error, cancel, targetDirectory).run();
}

} // namespace parv::engine
