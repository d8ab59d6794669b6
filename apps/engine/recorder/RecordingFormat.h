#pragma once

// The recording files' names and byte formats, as pure functions shared by the writer and both
// repairs. Any thread.

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>

class QDateTime;
class QUuid;

namespace parv::engine {

inline constexpr int kWaveHeaderBytes = 44;
inline constexpr int kFrameBytes = 8; // one stereo float frame of one stem
inline constexpr int64_t kMaxWaveFileBytes = 4294967295;

// "Parv-yyyyMMdd-HHmmss-" and the first 8 hexadecimal digits of the UUID.
QString recordingBaseName(const QDateTime &localTime, const QUuid &uuid);
// Segment 1 has no part; segment n from 2 on "-part" and n in at least three digits.
QString segmentSuffix(uint32_t segmentNumber);
// The UTC time as YYYY-MM-DDTHH:MM:SS.mmmZ.
QString utcStamp();
// 32 lower-case hexadecimal digits of a new random UUID.
QString uuidHex();

// The 44-byte header of a 48 kHz stereo IEEE-float WAV file with the given data size.
std::array<unsigned char, kWaveHeaderBytes> waveHeader(uint32_t dataBytes);
// Whether the first bytes of a file and its size look like a recorder segment (sizes not checked).
bool validRecoveryWave(const QByteArray &header, int64_t fileSize);

// An absolute form of a path, relative paths taken against the working directory.
QString absolutePath(const QString &path);

} // namespace parv::engine
