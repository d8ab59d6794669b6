#pragma once

#include <QByteArray>

#include <optional>

namespace parv::engine {

// An MP3 or MP2 file whose ID3v2 tag is rebuilt as a version 3 tag without its picture frames ("PIC",
// "APIC"), padded with 256 zero bytes, followed by the audio unchanged. Empty when the tag cannot be walked,
// holds no picture, or the rebuilt tag would not fit its size field: the caller then decodes a plain copy.
// Pure; every offset is checked against the tag's end before it is read.
std::optional<QByteArray> stripEffectPictures(const QByteArray &file);

} // namespace parv::engine
