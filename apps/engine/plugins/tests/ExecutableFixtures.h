#pragma once

// Minimal executable images for admission tests: enough header for the readers, nothing runnable.

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <cstdint>
#include <initializer_list>

namespace parv::plugins::testing {

inline void putBe32(QByteArray &b, int at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = char(v >> (24 - 8 * i));
}

inline void putLe(QByteArray &b, int at, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        b[at + i] = char(v >> (8 * i));
}

// A 64-bit ELF of the given type and machine with one program header inside the file.
inline QByteArray elfImage(uint16_t machine, uint16_t type = 3)
{
    QByteArray b(64 + 56, '\0');
    b[0] = 0x7F, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = 2, b[5] = 1, b[6] = 1;
    putLe(b, 16, type, 2);
    putLe(b, 18, machine, 2);
    putLe(b, 32, 64, 8); // program headers right after the header
    putLe(b, 54, 56, 2);
    putLe(b, 56, 1, 2);
    return b;
}

// A thin little-endian 64-bit Mach-O image (bundle, one 16-byte command).
inline QByteArray machImage(uint32_t cpu, uint32_t fileType = 8)
{
    QByteArray b(32 + 16, '\0');
    putLe(b, 0, 0xFEEDFACF, 4);
    putLe(b, 4, cpu, 4);
    putLe(b, 12, fileType, 4);
    putLe(b, 16, 1, 4);
    putLe(b, 20, 16, 4);
    return b;
}

// A 32-bit fat image whose slices hold the given images; tableCpus overrides a slice's table entry.
inline QByteArray fatImage(std::initializer_list<QByteArray> slices, std::initializer_list<uint32_t> tableCpus = {})
{
    QByteArray b(8 + 20 * int(slices.size()), '\0');
    putBe32(b, 0, 0xCAFEBABE);
    putBe32(b, 4, uint32_t(slices.size()));
    int i = 0;
    for (const QByteArray &slice : slices) {
        const int offset = (b.size() + 15) / 16 * 16;
        b.resize(offset, '\0');
        uint32_t cpu = uint32_t(uchar(slice[4])) | uint32_t(uchar(slice[5])) << 8 | uint32_t(uchar(slice[6])) << 16
            | uint32_t(uchar(slice[7])) << 24;
        if (i < int(tableCpus.size()))
            cpu = tableCpus.begin()[i];
        putBe32(b, 8 + 20 * i, cpu);
        putBe32(b, 8 + 20 * i + 8, uint32_t(offset));
        putBe32(b, 8 + 20 * i + 12, uint32_t(slice.size()));
        b += slice;
        ++i;
    }
    return b;
}

inline QByteArray peImage(uint16_t machine)
{
    QByteArray b(128 + 26, '\0');
    b[0] = 'M', b[1] = 'Z';
    putLe(b, 60, 128, 4);
    b[128] = 'P', b[129] = 'E';
    putLe(b, 128 + 4, machine, 2);
    putLe(b, 128 + 24, 0x020B, 2);
    return b;
}

inline constexpr uint32_t MachX64 = 0x01000007;
inline constexpr uint32_t MachArm64 = 0x0100000C;

// A bundle "<folder>/<name>" with the file "Contents/<sub>/<file>" holding the bytes.
inline QString bundleWith(const QString &folder, const QString &name, const QString &sub, const QString &file,
                          const QByteArray &bytes)
{
    const QString root = folder + u'/' + name;
    QDir().mkpath(root + "/Contents/" + sub);
    QFile out(root + "/Contents/" + sub + u'/' + file);
    if (out.open(QIODevice::WriteOnly))
        out.write(bytes);
    return root;
}

} // namespace parv::plugins::testing
