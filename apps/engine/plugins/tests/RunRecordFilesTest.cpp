/*
 * Checks the JSON files that record a plugin run: which evidence and records are accepted, and how
 * a record is written, read and removed together with its AppleDouble companion. evidence() and
 * record() build an acceptable object, and each case changes one aspect of it, so a refusal can be
 * traced to that change. The file test then follows a companion through its life: recognised by
 * its bytes, paired once a matching record exists, and deleted with that record.
 */
#include "plugins/RunRecordFiles.h"
#include "plugins/tests/StoreFixtures.h"

#include <QJsonDocument>
#include <QLockFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>

using namespace parv::engine::journal;
using namespace parv::plugins::testing;

namespace {

// Counters are decimal strings because a 64-bit count does not fit a JSON number exactly;
// callbackCount holds the largest, 2^64 - 1. The worker fields are left out, which is allowed.
QJsonObject evidence(std::function<void(QJsonObject &)> change = {})
{
    QJsonObject e{{"version", 1},           {"cause", "crashed"},       {"observedStatus", "ready"},
                  {"sampleRate", 48000},    {"maxBurstFrames", 512},    {"quantumFrames", 128},
                  {"transportLatencyFrames", 0}, {"streamGeneration", "1"}, {"dueBlocks", "0"},
                  {"lateBlocks", "0"},      {"missedCallbacks", "0"},   {"staleBlocks", "0"},
                  {"callbackCount", "18446744073709551615"}, {"lastCallbackGap", false}};
    if (change)
        change(e);
    return e;
}

// Used both inside record() and as the identity to check against, so a record matches unless a
// case replaces it.
const QJsonObject kIdentity{{"format", "VST3"}, {"architecture", "x86_64"}, {"instance", "fx"},
                            {"module", "/m/D.vst3"}, {"classId", QString(32, u'A')}};

QJsonObject record(std::function<void(QJsonObject &)> change = {})
{
    QJsonObject r{{"version", 1},           {"identity", kIdentity}, {"fingerprint", QString(64, u'f')},
                  {"token", QString(32, u'0')}, {"phase", "active"}, {"priorFailure", false}};
    if (change)
        change(r);
    return r;
}

// Builds an AppleDouble file: a 26-byte header with the entry count in its last two bytes, then 12
// bytes per entry for ID, offset and length. Every entry gets the same offset and length, and its
// ID stays zero.
QByteArray appleDoubleBytes(int entries, quint32 offset, quint32 length, int size)
{
    QByteArray b(size, '\0');
    // Magic number 0x00051607 and version 0x00020000; the bytes not set here are already zero.
    b[1] = 0x05, b[2] = 0x16, b[3] = 0x07, b[5] = 0x02;
    b[24] = char(entries >> 8), b[25] = char(entries);
    // The second condition keeps a table longer than the buffer from being written past its end.
    for (int i = 0; i < entries && 26 + 12 * i + 12 <= size; ++i) {
        for (int k = 0; k < 4; ++k) {
            // Big-endian, highest byte first: an offset of 38 becomes 0, 0, 0, 38.
            b[26 + 12 * i + 4 + k] = char(offset >> (24 - 8 * k));
            b[26 + 12 * i + 8 + k] = char(length >> (24 - 8 * k));
        }
    }
    return b;
}

} // namespace

TEST(RunRecordFiles, EvidenceIsBoundedWholeOrNotAtAll)
{
    // One bad field must reject the whole object: the result is then empty, not a copy with that
    // field left out.
    struct Case {
        const char *name;
        std::function<void(QJsonObject &)> change;
        bool kept;
    } const cases[] = {
        {"plain", {}, true},
        {"counter as number", [](QJsonObject &e) { e["dueBlocks"] = 1; }, false},
        {"leading zero", [](QJsonObject &e) { e["dueBlocks"] = "01"; }, false},
        {"plus sign", [](QJsonObject &e) { e["dueBlocks"] = "+1"; }, false},
        {"2^64", [](QJsonObject &e) { e["dueBlocks"] = "18446744073709551616"; }, false},
        {"signal 9 code 137", [](QJsonObject &e) {
             // A worker killed by a signal must report 128 plus the signal number, so signal 9
             // goes with code 137 and the next case's plain 9 is refused.
             e["workerPid"] = 10, e["workerExitObserved"] = true, e["workerExitCode"] = 137, e["workerExitSignal"] = 9;
         }, true},
        {"signal 9 code 9", [](QJsonObject &e) {
             e["workerPid"] = 10, e["workerExitObserved"] = true, e["workerExitCode"] = 9, e["workerExitSignal"] = 9;
         }, false},
        {"unobserved with code", [](QJsonObject &e) {
             // An exit code without an observed exit contradicts itself.
             e["workerPid"] = 10, e["workerExitObserved"] = false, e["workerExitCode"] = 1, e["workerExitSignal"] = 0;
         }, false},
        {"observed pid 0", [](QJsonObject &e) {
             e["workerPid"] = 0, e["workerExitObserved"] = true, e["workerExitCode"] = 0, e["workerExitSignal"] = 0;
         }, false},
        {"confirmed unrequested", [](QJsonObject &e) { e["terminationRequested"] = false, e["terminationConfirmed"] = true; }, false},
        {"unknown cause", [](QJsonObject &e) { e["cause"] = "exploded"; }, false},
        {"fractional rate", [](QJsonObject &e) { e["sampleRate"] = 48000.5; }, false},
        {"negative rate", [](QJsonObject &e) { e["sampleRate"] = -1; }, false},
    };
    for (const Case &c : cases) {
        QJsonObject e = evidence(c.change);
        // Added to every case: an unknown key does not cause a refusal but is missing from the
        // result, hence its removal from the expected object below.
        e["extra"] = "dropped";
        const QJsonObject bounded = boundedEvidence(e);
        EXPECT_EQ(!bounded.isEmpty(), c.kept) << c.name;
        if (c.kept) {
            e.remove("extra");
            EXPECT_EQ(bounded, e) << c.name;
        }
    }
}

TEST(RunRecordFiles, RecordCheck)
{
    // Unknown keys are tolerated here, but a known one must have the right type and form. The
    // startup token has the full 32 characters, so its single capital is what fails, and the
    // fingerprint is one character short of 64.
    struct Case {
        const char *name;
        std::function<void(QJsonObject &)> change;
        bool valid;
    } const cases[] = {
        {"plain", {}, true},
        {"extra key", [](QJsonObject &r) { r["note"] = 1; }, true},
        {"attempts 2", [](QJsonObject &r) { r["automaticRecoveryAttempts"] = 2; }, false},
        {"upper-case startup token", [](QJsonObject &r) { r["startupRecoveryToken"] = QString(31, u'a') + "A"; }, false},
        {"prior failure as text", [](QJsonObject &r) { r["priorFailure"] = "false"; }, false},
        {"other identity", [](QJsonObject &r) { r["identity"] = QJsonObject{{"format", "VST3"}}; }, false},
        {"phase", [](QJsonObject &r) { r["phase"] = "done"; }, false},
        {"short fingerprint", [](QJsonObject &r) { r["fingerprint"] = QString(63, u'f'); }, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(valid(record(c.change), kIdentity), c.valid) << c.name;
}

TEST(RunRecordFiles, CompanionsArePairedOnlyWithAValidRecordAndGoWithIt)
{
    QTemporaryDir tmp;
    const QString token = QString(32, u'0');
    const QString recordPath = tmp.path() + u'/' + token + ".json";
    const QString companion = metadataPath(recordPath);
    // The companion sits in the same folder under the record's file name with "._" in front.
    EXPECT_EQ(companion, tmp.path() + "/._" + token + ".json");

    // With one entry the table ends at 26 + 12 = 38, so data at 38 with length 2 ends exactly at
    // the file's 40 bytes. Length 3 would reach 41, and offset 30 falls inside the table. The
    // table of 65 entries ends at 806 and fits its 900 bytes, which leaves the count as the reason
    // to refuse it.
    struct Case {
        QByteArray bytes;
        bool recognised;
    } const cases[] = {
        {appleDoubleBytes(1, 38, 2, 40), true},
        {appleDoubleBytes(0, 26, 0, 40), false},
        {appleDoubleBytes(65, 806, 0, 900), false},
        {appleDoubleBytes(1, 38, 3, 40), false}, // past the end
        {appleDoubleBytes(1, 30, 2, 40), false}, // inside the table
    };
    for (const Case &c : cases) {
        writeFile(companion, c.bytes);
        EXPECT_EQ(appleDouble(companion), c.recognised);
    }
    writeFile(companion, appleDoubleBytes(1, 38, 2, 40));
    // A well-formed companion is not enough: the record beside it must exist and carry the same
    // identity and fingerprint.
    EXPECT_FALSE(pairedMetadata(companion, kIdentity, QString(64, u'f'))); // no record yet
    ASSERT_TRUE(write(recordPath, record()));
    EXPECT_TRUE(pairedMetadata(companion, kIdentity, QString(64, u'f')));
    EXPECT_FALSE(pairedMetadata(companion, kIdentity, QString(64, u'e')));

    // Shares the "._" prefix but belongs to no record, so removing the record must leave it.
    const QString stranger = tmp.path() + "/._notes.json";
    writeFile(stranger, "anything");
    ASSERT_TRUE(removeRecord(recordPath, kIdentity, QString(64, u'f')));
    EXPECT_EQ(entries(tmp.path()), QStringList{"._notes.json"});

    writeFile(tmp.path() + "/big.json", QByteArray(65537, ' '));
    EXPECT_TRUE(read(tmp.path() + "/big.json").isEmpty());
    // The padding alone is 64 KiB, and the key and quotes push the JSON beyond that. The record
    // was removed above, so a file found here would come from this refused write.
    EXPECT_FALSE(write(recordPath, {{"pad", QString(65536, u'x')}}));
    EXPECT_FALSE(QFileInfo::exists(recordPath));
}
