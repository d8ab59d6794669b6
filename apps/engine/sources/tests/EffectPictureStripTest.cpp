// Cover pictures stripped from an MP3's ID3v2 tag: the rebuilt tag keeps every other frame in order, and a
// tag that cannot be walked safely (cut short, lying sizes, unknown versions) is never read past its end.

#include "sources/EffectPictureStrip.h"

#include <gtest/gtest.h>

#include <functional>

using parv::engine::stripEffectPictures;

namespace {

QByteArray syncsafe(std::uint32_t n)
{
    QByteArray out;
    for (int shift = 21; shift >= 0; shift -= 7)
        out.append(char((n >> shift) & 0x7f));
    return out;
}

QByteArray bigEndian(std::uint32_t n, int bytes)
{
    QByteArray out;
    for (int i = bytes - 1; i >= 0; --i)
        out.append(char((n >> (8 * i)) & 0xff));
    return out;
}

QByteArray frame(int version, const QByteArray &id, const QByteArray &body)
{
    if (version == 2)
        return id + bigEndian(std::uint32_t(body.size()), 3) + body;
    const QByteArray size = version == 4 ? syncsafe(std::uint32_t(body.size())) : bigEndian(std::uint32_t(body.size()), 4);
    return id + size + QByteArray(2, '\0') + body;
}

QByteArray tag(int version, const QByteArray &frames, char flags = 0, const QByteArray &extended = {})
{
    const QByteArray body = extended + frames;
    return QByteArray("ID3") + char(version) + char(0) + flags + syncsafe(std::uint32_t(body.size())) + body;
}

const QByteArray kAudio = QByteArray::fromHex("fffb9064") + QByteArray(64, 'a');

QByteArray expected(const QByteArray &kept)
{
    const QByteArray body = kept + QByteArray(256, '\0');
    return QByteArray("ID3") + char(3) + char(0) + char(0) + syncsafe(std::uint32_t(body.size())) + body + kAudio;
}

} // namespace

TEST(EffectPictureStrip, RebuildsTagsWithoutPictures)
{
    const QByteArray title3 = frame(3, "TIT2", QByteArray("\0Song", 5));
    const QByteArray title4 = frame(4, "TIT2", QByteArray("\3Song", 5));
    const QByteArray title2 = frame(2, "TT2", QByteArray("\0Song", 5));
    const QByteArray picture(300, 'p');
    const struct {
        const char *name;
        QByteArray file;
        QByteArray kept;
    } cases[] = {
        {"version 3, picture between frames", tag(3, title3 + frame(3, "APIC", picture) + title3) + kAudio,
         title3 + title3},
        {"version 4 with syncsafe sizes", tag(4, frame(4, "APIC", picture) + title4) + kAudio, title4},
        {"version 2 PIC", tag(2, title2 + frame(2, "PIC", picture)) + kAudio, title2},
        {"padding ends the walk", tag(3, title3 + frame(3, "APIC", picture) + QByteArray(40, '\0')) + kAudio, title3},
        {"version 3 extended header skipped",
         tag(3, frame(3, "APIC", picture) + title3, 0x40, bigEndian(6, 4) + QByteArray(6, '\0')) + kAudio, title3},
        {"version 4 extended header skipped",
         tag(4, title4 + frame(4, "APIC", picture), 0x40, syncsafe(6) + QByteArray(2, '\0')) + kAudio, title4},
        {"two pictures", tag(3, frame(3, "APIC", picture) + frame(3, "APIC", picture)) + kAudio, {}},
    };
    for (const auto &c : cases) {
        const auto stripped = stripEffectPictures(c.file);
        ASSERT_TRUE(stripped.has_value()) << c.name;
        EXPECT_EQ(*stripped, expected(c.kept)) << c.name;
    }
}

TEST(EffectPictureStrip, RefusesWhatItCannotWalkSafely)
{
    const QByteArray picture(64, 'p');
    const QByteArray withPicture = tag(3, frame(3, "APIC", picture)) + kAudio;
    // A version 4 frame header of 10 bytes cut by the end of the tag at the end of the file: the walk must
    // not read the 4 bytes past it (the old check stopped only at p + 6 > E).
    QByteArray cutHeader = tag(4, frame(4, "APIC", picture) + QByteArray("TIT2\0\0", 6));
    const struct {
        const char *name;
        QByteArray file;
    } cases[] = {
        {"no picture", tag(3, frame(3, "TIT2", "x")) + kAudio},
        {"not ID3", QByteArray("RIFF") + QByteArray(60, 'x')},
        {"shorter than a header", QByteArray("ID3\3\0\0\0\0")},
        {"version 5", [&] { QByteArray f = withPicture; f[3] = 5; return f; }()},
        {"size 0", QByteArray("ID3\3\0\0\0\0\0\0", 10) + kAudio},
        {"tag beyond the file", withPicture.left(40)},
        {"version 2 extended header", tag(2, frame(2, "PIC", picture), 0x40)},
        {"extended header shorter than 4", QByteArray("ID3\3\0\x40\0\0\0\3abc", 13)},
        {"frame size beyond the tag", tag(3, QByteArray("APIC") + bigEndian(100000, 4) + QByteArray(2, '\0'))},
        {"version 3 size with its top bit", tag(3, QByteArray("APIC") + bigEndian(0x80000001u, 4) + "\0\0x")},
        {"unprintable identifier", tag(3, QByteArray("AP\x01C", 4) + bigEndian(1, 4) + "\0\0x")},
        {"a cut frame header alone", tag(4, QByteArray("TIT2\0\0", 6))},
        {"extended header pointing past the tag", tag(4, frame(4, "APIC", picture), 0x40, syncsafe(100000))},
    };
    for (const auto &c : cases)
        EXPECT_FALSE(stripEffectPictures(c.file).has_value()) << c.name;
    // The picture before the cut header is still dropped, and nothing after the cut is read or kept.
    const auto stripped = stripEffectPictures(cutHeader);
    ASSERT_TRUE(stripped.has_value());
    EXPECT_EQ(stripped->size(), 10 + 256);
}
