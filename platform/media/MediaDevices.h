#pragma once

// The media-device lists (the stand-in for QMediaDevices, which sees nothing here): every simulated Core
// Audio device with input streams is an input, every one with output streams an output, in the system's
// device-list order. Each gives its raw id bytes (the Core Audio UID in UTF-8), a description, whether it
// is the default of its direction, a preferred format and a format-support test.

#include <QByteArray>
#include <QString>

#include <vector>

namespace parv::platform {

enum class SampleFormat : int { Unknown = 0, UInt8 = 1, Int16 = 2, Int32 = 3, Float = 4 };

struct MediaFormat {
    int sampleRate = 0;
    int channelCount = 0;
    SampleFormat sampleFormat = SampleFormat::Unknown;
    bool isValid() const { return sampleRate > 0 && channelCount > 0 && sampleFormat != SampleFormat::Unknown; }
    friend bool operator==(const MediaFormat &, const MediaFormat &) = default;
};

struct MediaDevice {
    QByteArray id;
    QString description;
    bool isDefault = false;
    MediaFormat preferredFormat;
    std::vector<MediaFormat> supportedFormats;

    bool isNull() const { return id.isEmpty(); }
    bool isFormatSupported(const MediaFormat &format) const;
};

std::vector<MediaDevice> audioInputs();
std::vector<MediaDevice> audioOutputs();

} // namespace parv::platform
