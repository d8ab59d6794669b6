/*
 * Rebuilds the ID3v2 tag at the front of an audio file without its picture frames. The header
 * gives the tag's end, a walk over the frames copies those to keep into a buffer, and a new
 * header, that buffer, padding and the bytes after the old tag are joined. Offsets are 64-bit, so
 * sums of sizes read from the file cannot overflow, and each read relies on an earlier check
 * against the tag's end.
 */
#include "sources/EffectPictureStrip.h"

#include <cstdint>

namespace parv::engine {

namespace {

std::uint8_t at(const QByteArray &bytes, std::int64_t offset)
{
    // The cast to unsigned matters: QByteArray holds char, and a signed byte above 0x7f would
    // smear its sign bits over the values built from it.
    return std::uint8_t(bytes[qsizetype(offset)]);
}

// Seven bits of each of four bytes, most significant first.
std::int64_t syncsafe(const QByteArray &bytes, std::int64_t offset)
{
    // Bytes 0, 0, 2, 1 give 2 * 128 + 1 = 257.
    std::int64_t value = 0;
    for (int i = 0; i < 4; ++i)
        value = (value << 7) | (at(bytes, offset + i) & 0x7f);
    return value;
}

std::int64_t bigEndian(const QByteArray &bytes, std::int64_t offset, int count)
{
    std::int64_t value = 0;
    for (int i = 0; i < count; ++i)
        value = (value << 8) | at(bytes, offset + i);
    return value;
}

constexpr std::int64_t kLargestSyncsafe = 0x0fffffff;
constexpr int kPadding = 256;

} // namespace

std::optional<QByteArray> stripEffectPictures(const QByteArray &file)
{
    const std::int64_t length = file.size();
    if (length < 10 || !file.startsWith("ID3"))
        return std::nullopt;
    const int version = at(file, 3);
    if (version < 2 || version > 4)
        return std::nullopt;
    const std::int64_t size = syncsafe(file, 6);
    // The stored size leaves out the 10-byte tag header, so 257 puts the end at offset 267. Once
    // the file is known to reach that offset, checks against end alone keep the walk inside the
    // file.
    const std::int64_t end = size + 10;
    if (size == 0 || length < end)
        return std::nullopt;

    std::int64_t p = 10;
    if (at(file, 5) & 0x40) {
        if (size < 4 || version == 2)
            return std::nullopt;
        // The version 4 size of the extended header includes its own four bytes, the version 3
        // size does not. That is why one counts from 10 and the other from 14. A result beyond end
        // just skips the walk.
        p = version == 4 ? 10 + syncsafe(file, 10) : 14 + bigEndian(file, 10, 4);
    }

    const int header = version == 2 ? 6 : 10;
    const int idLength = version == 2 ? 3 : 4;
    QByteArray kept;
    int dropped = 0;
    // A frame is read only when its whole header lies inside the tag, so a tag cut short by the end of the
    // file or by a lying size never reads past either.
    while (p + header <= end) {
        bool padding = true, printable = true;
        for (int i = 0; i < idLength; ++i) {
            const std::uint8_t c = at(file, p + i);
            padding = padding && c == 0;
            printable = printable && c >= 0x20 && c <= 0x7e;
        }
        // An ID of zeros marks padding, and an unprintable one means there is no frame here, so
        // either ends the walk with the frames gathered so far.
        if (padding || !printable)
            break;
        std::int64_t frame = 0;
        if (version == 2) {
            frame = bigEndian(file, p + 3, 3);
        } else if (version == 4) {
            frame = syncsafe(file, p + 4);
        } else {
            if (at(file, p + 4) & 0x80)
                break;
            frame = bigEndian(file, p + 4, 4);
        }
        if (p + header + frame > end)
            break;
        const QByteArray id = file.mid(qsizetype(p), idLength);
        if (id == "PIC" || id == "APIC")
            ++dropped;
        else
            kept.append(file.constData() + p, qsizetype(header + frame));
        p += header + frame;
    }
    if (dropped == 0)
        return std::nullopt;

    // Removing a picture smaller than 256 bytes makes the tag grow through the padding, so the new
    // size has to be checked against the 28 bits again.
    const std::int64_t body = std::int64_t(kept.size()) + kPadding;
    if (body > kLargestSyncsafe)
        return std::nullopt;
    QByteArray out;
    out.reserve(qsizetype(10 + body + (length - end)));
    out.append("ID3");
    out.append(char(3));
    out.append(char(0));
    out.append(char(0));
    // Writes seven bits per byte, highest first: a body of 300 becomes 0, 0, 2, 44.
    for (int shift = 21; shift >= 0; shift -= 7)
        out.append(char((body >> shift) & 0x7f));
    out.append(kept);
    out.append(QByteArray(kPadding, '\0'));
    out.append(file.constData() + end, qsizetype(length - end));
    return out;
}

} // namespace parv::engine
