/*
 * Builds the names, stamps and WAV headers of recordings and checks a header read back from a
 * file. waveHeader and validRecoveryWave are two halves of one layout: a change to a format field
 * in one needs the same change in the other. The put and get helpers move integers byte by byte in
 * little-endian order, whatever the host's order. Nothing here keeps state.
 */
#include "recorder/RecordingFormat.h"

#include <QDateTime>
#include <QFileInfo>
#include <QUuid>

#include <cstring>

namespace parv::engine {

namespace {

void put32(unsigned char *at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = (unsigned char)(value >> (8 * i));
}

void put16(unsigned char *at, uint16_t value)
{
    at[0] = (unsigned char)value;
    at[1] = (unsigned char)(value >> 8);
}

uint32_t get32(const char *at)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | (unsigned char)at[i];
    return value;
}

uint16_t get16(const char *at)
{
    return uint16_t((unsigned char)at[0] | ((unsigned char)at[1] << 8));
}

} // namespace

// The Id128 form has neither braces nor hyphens, so its first 8 characters are all digits of the
// UUID.
QString recordingBaseName(const QDateTime &localTime, const QUuid &uuid)
{
    return QStringLiteral("Parv-%1-%2")
        .arg(localTime.toString(QStringLiteral("yyyyMMdd-HHmmss")),
             QString::fromLatin1(uuid.toByteArray(QUuid::Id128).left(8)));
}

QString segmentSuffix(uint32_t segmentNumber)
{
    // Segment 2 gives "-part002" and segment 1000 gives "-part1000"; 0 is treated like 1.
    if (segmentNumber <= 1)
        return QString();
    return QStringLiteral("-part") + QStringLiteral("%1").arg(segmentNumber, 3, 10, QLatin1Char('0'));
}

QString utcStamp()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

QString uuidHex()
{
    return QString::fromLatin1(QUuid::createUuid().toByteArray(QUuid::Id128));
}

std::array<unsigned char, kWaveHeaderBytes> waveHeader(uint32_t dataBytes)
{
    std::array<unsigned char, kWaveHeaderBytes> h{};
    std::memcpy(h.data(), "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes, hence 44 - 8 = 36 more than the data.
    // dataBytes must not exceed 4294967259, or the sum wraps.
    put32(h.data() + 4, dataBytes + 36);
    std::memcpy(h.data() + 8, "WAVEfmt ", 8);
    put32(h.data() + 16, 16);
    put16(h.data() + 20, 3);
    put16(h.data() + 22, 2);
    put32(h.data() + 24, 48000);
    // Bytes per second: 48000 frames of 8 bytes.
    put32(h.data() + 28, 384000);
    put16(h.data() + 32, 8);
    put16(h.data() + 34, 32);
    std::memcpy(h.data() + 36, "data", 4);
    put32(h.data() + 40, dataBytes);
    return h;
}

// The two size fields are deliberately not compared, because a cut-off recording can carry stale
// ones. The size limit keeps later 32-bit size arithmetic from overflowing.
bool validRecoveryWave(const QByteArray &header, int64_t fileSize)
{
    if (header.size() != kWaveHeaderBytes || fileSize > kMaxWaveFileBytes)
        return false;
    const char *h = header.constData();
    return std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WAVEfmt ", 8) == 0
        && std::memcmp(h + 36, "data", 4) == 0 && get32(h + 16) == 16 && get16(h + 20) == 3 && get16(h + 22) == 2
        && get32(h + 24) == 48000 && get32(h + 28) == 384000 && get16(h + 32) == 8 && get16(h + 34) == 32;
}

QString absolutePath(const QString &path)
{
    return QFileInfo(path).absoluteFilePath();
}

} // namespace parv::engine
