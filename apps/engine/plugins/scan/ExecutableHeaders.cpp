/*
 * Derives architecture names from a few header bytes of Mach-O, PE and ELF files. Each reader
 * opens an Image, checks the magic, decodes fields in the byte order the format or the header
 * gives, and maps the machine number to a name; the formats share spellings such as x64 and arm64,
 * so callers can compare them with one expected name. Offsets and sizes found in a file are held
 * against its length or the bytes really read before they are relied on, and a failed check ends
 * in an empty answer. bundleArchitectures runs the Mach-O or ELF reader over a folder and merges
 * the names.
 */
#include "plugins/scan/ExecutableHeaders.h"

#include <QDir>
#include <QFile>

#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace parv::engine::scan {

namespace {

constexpr int kMaxSlices = 32;
constexpr int kMaxFiles = 32;

// A regular file opened read-only without blocking on a FIFO; reads at offsets.
class Image
{
public:
    explicit Image(const QString &path)
    {
        fd_ = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat status {};
        // Checked on the open descriptor, not the path, so type and size belong to the very file
        // that is read later.
        if (fd_ >= 0 && (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode))) {
            ::close(fd_);
            fd_ = -1;
        }
        size_ = fd_ >= 0 ? int64_t(status.st_size) : 0;
    }
    ~Image()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool valid() const { return fd_ >= 0; }
    int64_t size() const { return size_; }
    // Bytes read at the offset (fewer at the end of the file).
    int64_t read(int64_t offset, void *out, int64_t count) const
    {
        // pread may deliver less than asked, so it is repeated. An error ends the loop just as the
        // end of the file does; callers must compare the result with the count they need.
        int64_t done = 0;
        while (done < count) {
            const ssize_t n = ::pread(fd_, static_cast<char *>(out) + done, size_t(count - done), off_t(offset + done));
            if (n <= 0)
                break;
            done += n;
        }
        return done;
    }

private:
    // Owned, and closed by the destructor. Pass an Image by reference: a copy would close the same
    // descriptor a second time.
    int fd_ = -1;
    int64_t size_ = 0;
};

// The casts come before the shifts, since a byte of 0x80 or more shifted by 24 would not fit an
// int. The bytes CA FE BA BE give 0xCAFEBABE here and 0xBEBAFECA in le32.
uint32_t be32(const unsigned char *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t le32(const unsigned char *p) { return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }
uint64_t be64(const unsigned char *p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }
uint16_t le16(const unsigned char *p) { return uint16_t(p[0] | p[1] << 8); }

QString machName(uint32_t cpu)
{
    switch (cpu) {
    case 7: return QStringLiteral("x86");
    case 12: return QStringLiteral("ARM");
    case 0x01000007: return QStringLiteral("x64");
    case 0x0100000C: return QStringLiteral("arm64");
    case 18:
    case 0x01000012: return QStringLiteral("PowerPC");
    default: return {};
    }
}

// The CPU type of a loadable Mach-O image at the offset, or 0.
uint32_t machHeaderCpu(const Image &image, int64_t offset, int64_t available)
{
    // 28 bytes is the 32-bit header; the 64-bit one has 32. For a slice, available is the slice's
    // length, so neither the read nor the command area may run past it.
    if (available < 28)
        return 0;
    unsigned char h[32] = {};
    const int64_t got = image.read(offset, h, available >= 32 ? 32 : available);
    if (got < 28)
        return 0;
    const uint32_t magicBe = be32(h);
    bool swapped; // the fields are little-endian when the big-endian reading shows a swapped magic
    bool wide;
    switch (magicBe) {
    case 0xFEEDFACE: swapped = false; wide = false; break;
    case 0xFEEDFACF: swapped = false; wide = true; break;
    case 0xCEFAEDFE: swapped = true; wide = false; break;
    case 0xCFFAEDFE: swapped = true; wide = true; break;
    default: return 0;
    }
    auto field = [&](int at) { return swapped ? le32(h + at) : be32(h + at); };
    const int64_t headerSize = wide ? 32 : 28;
    if (got < headerSize)
        return 0;
    const uint32_t cpu = field(4);
    const uint32_t fileType = field(12);
    const uint32_t commands = field(16);
    const uint32_t commandBytes = field(20);
    // Only file types 6 (dynamic library) and 8 (bundle) count. A load command takes at least 8
    // bytes, so 80 command bytes allow no more than 10 commands.
    if ((fileType != 8 && fileType != 6) || commands == 0 || commands > commandBytes / 8
        || headerSize + int64_t(commandBytes) > available)
        return 0;
    return cpu;
}

QString elfName(uint16_t machine)
{
    switch (machine) {
    case 62: return QStringLiteral("x64");
    case 183: return QStringLiteral("arm64");
    case 3: return QStringLiteral("x86");
    case 40: return QStringLiteral("ARM");
    case 20:
    case 21: return QStringLiteral("PowerPC");
    default: return {};
    }
}

} // namespace

QStringList machArchitectures(const QString &file)
{
    const Image image(file);
    unsigned char head[8];
    if (!image.valid() || image.read(0, head, 8) < 8)
        return {};
    const uint32_t magic = be32(head);
    if (magic != 0xCAFEBABE && magic != 0xCAFEBABF) {
        const QString name = machName(machHeaderCpu(image, 0, image.size()));
        return name.isEmpty() ? QStringList{} : QStringList{name};
    }
    const bool wide = magic == 0xCAFEBABF;
    const uint32_t count = be32(head + 4);
    // Keeps the read below within table. It also turns away Java class files, which share the
    // first magic and hold a version number of 45 or more in these bytes.
    if (count < 1 || count > kMaxSlices)
        return {};
    const int64_t entry = wide ? 32 : 20;
    const int64_t tableEnd = 8 + entry * count;
    unsigned char table[kMaxSlices * 32];
    if (image.read(8, table, entry * count) < entry * count)
        return {};
    QStringList names;
    for (uint32_t i = 0; i < count; ++i) {
        const unsigned char *e = table + i * entry;
        const uint32_t cpu = be32(e);
        const uint64_t offset = wide ? be64(e + 8) : be32(e + 8);
        const uint64_t size = wide ? be64(e + 16) : be32(e + 12);
        const uint64_t end = uint64_t(image.size());
        // Slices must start behind the table, at 48 or later for two 20-byte entries. Comparing
        // size with end - offset, once offset is known to lie within the file, keeps 64-bit values
        // from wrapping.
        if (offset < uint64_t(tableEnd) || offset > end || size > end - offset || cpu == 0)
            return {};
        // The slice's own header must repeat the table's CPU type. A failed header check gives 0,
        // which cannot match because 0 was refused above.
        if (machHeaderCpu(image, int64_t(offset), int64_t(size)) != cpu)
            return {};
        const QString name = machName(cpu);
        if (name.isEmpty())
            return {};
        names << name;
    }
    return names;
}

QString peArchitecture(const QString &file)
{
    const Image image(file);
    unsigned char dos[64];
    if (!image.valid() || image.read(0, dos, 64) < 64 || dos[0] != 'M' || dos[1] != 'Z')
        return {};
    const uint32_t at = le32(dos + 60);
    // From this position 26 bytes are needed: 4 of signature, 20 of file header and 2 of optional
    // header magic. With at = 248 the file must have at least 274 bytes.
    if (at < 64 || at > 8388608 || image.size() - 26 < int64_t(at))
        return {};
    unsigned char pe[26];
    if (image.read(at, pe, 26) < 26 || pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0)
        return {};
    const uint16_t optionalMagic = le16(pe + 24);
    if (optionalMagic != 0x010B && optionalMagic != 0x020B)
        return {};
    switch (le16(pe + 4)) {
    case 0x014C: return QStringLiteral("x86");
    case 0x8664: return QStringLiteral("x64");
    case 0xA641: return QStringLiteral("ARM64EC");
    case 0xAA64: return QStringLiteral("arm64");
    default: return {};
    }
}

QString elfArchitecture(const QString &file)
{
    const Image image(file);
    unsigned char h[64];
    const int64_t got = image.valid() ? image.read(0, h, 64) : 0;
    if (got < 52 || h[0] != 0x7F || h[1] != 'E' || h[2] != 'L' || h[3] != 'F')
        return {};
    const bool wide = h[4] == 2;
    const bool little = h[5] == 1;
    // The 52 bytes demanded above cover a 32-bit header; a 64-bit header needs all 64, as its
    // table fields lie further back.
    if ((h[4] != 1 && !wide) || (h[5] != 1 && h[5] != 2) || (wide && got < 64))
        return {};
    auto u16 = [&](int at) { return little ? uint16_t(h[at] | h[at + 1] << 8) : uint16_t(h[at] << 8 | h[at + 1]); };
    auto u32 = [&](int at) { return little ? le32(h + at) : be32(h + at); };
    auto u64 = [&](int at) {
        return little ? uint64_t(le32(h + at + 4)) << 32 | le32(h + at) : uint64_t(be32(h + at)) << 32 | be32(h + at + 4);
    };
    if (u16(16) != 3)
        return {};
    // The program header table must exist and lie inside the file, as a loader would require.
    const uint64_t tableOffset = wide ? u64(32) : u32(28);
    const uint16_t entrySize = wide ? u16(54) : u16(42);
    const uint16_t entries = wide ? u16(56) : u16(44);
    const uint64_t end = uint64_t(image.size());
    // The product of two 16-bit values fits in 64 bits, and tableOffset is tested before the
    // subtraction, so nothing wraps. Nine entries of 56 bytes at offset 64 need a file of at least
    // 568 bytes.
    if (entries == 0 || entrySize < (wide ? 56 : 32) || tableOffset > end
        || uint64_t(entries) * entrySize > end - tableOffset)
        return {};
    return elfName(u16(18));
}

QStringList bundleArchitectures(const QString &folder, ImageKind kind, bool firstDecides)
{
    const QFileInfoList files = QDir(folder).entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    if (files.size() > kMaxFiles)
        return {};
    QStringList names;
    for (const QFileInfo &info : files) {
        QStringList found;
        if (kind == ImageKind::MachO) {
            found = machArchitectures(info.filePath());
        } else {
            const QString name = elfArchitecture(info.filePath());
            if (!name.isEmpty())
                found << name;
        }
        if (found.isEmpty()) {
            if (firstDecides)
                continue;
            return {};
        }
        if (firstDecides)
            return found;
        // The result is a union: one file with x64 and another with arm64 give both names, and a
        // name met again is not added twice.
        for (const QString &name : found) {
            if (!names.contains(name))
                names << name;
        }
    }
    return names;
}

} // namespace parv::engine::scan
