/*
 * Computes one SHA-256 digest over the names and contents of a module, be it a single file or a
 * folder. A first pass, Walk, collects the paths of regular files while it enforces the limits; a
 * second pass sorts them, opens each file, hashes it and compares its state before and after. Both
 * passes ask Walk::stop for cancellation and timeout, and both report a failure through Walk::end,
 * which fills the reason and error of the shared result. The digest is assigned last, after every
 * file has passed.
 */
#include "plugins/scan/Fingerprint.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace parv::engine::scan {

namespace {

constexpr int64_t kChunk = 65536;

// Holds references to the arguments and the result of fingerprint, so it must not outlive that
// call.
struct Walk {
    const QDeadlineTimer &deadline;
    const std::atomic<bool> *cancel;
    const FingerprintLimits &limits;
    Fingerprint &result;
    std::vector<QByteArray> files;
    int64_t listed = 0;
    int32_t entries = 0;

    bool end(const char *reason, const char *error)
    {
        result.reason = QString::fromLatin1(reason);
        result.error = QString::fromUtf8(error);
        return false;
    }

    // Returns true to go on and false once the scan has ended, so callers test for !stop().
    // Cancellation is looked at first and wins over a timeout.
    bool stop()
    {
        if (cancel && cancel->load(std::memory_order_relaxed)) // a flag, nothing published through it
            return end("cancelled", "插件扫描已取消");
        if (deadline.hasExpired())
            return end("timeout", "插件指纹扫描超时");
        return true;
    }

    // Sets no reason on refusal; the caller does. Subtracting listed from the limit avoids an
    // overflowing sum: with a limit of 100 and 60 listed, a file of 40 bytes is accepted and one
    // of 41 refused.
    bool add(const QByteArray &path, const struct stat &status)
    {
        if (!S_ISREG(status.st_mode) || status.st_size < 0 || status.st_size > limits.maxBytes - listed
            || int64_t(files.size()) >= limits.maxFiles)
            return false;
        listed += status.st_size;
        files.push_back(path);
        return true;
    }

    bool walk(const QByteArray &folder)
    {
        DIR *listing = ::opendir(folder.constData());
        if (!listing)
            return end("fingerprint", "插件内容不可读");
        // Names are collected and the listing closed before any recursion, so deep folders do not
        // hold one descriptor per level.
        std::vector<QByteArray> names;
        while (const dirent *entry = ::readdir(listing)) {
            const QByteArray name(entry->d_name);
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(listing);
        for (const QByteArray &name : names) {
            if (!stop())
                return false;
            if (entries >= limits.maxEntries)
                return end("fingerprint-limit", "插件目录超过指纹扫描限制");
            const QByteArray path = folder + '/' + name;
            struct stat status {};
            // lstat describes a link itself and not its target. Links are then refused, so the
            // walk can neither leave the module's folder nor run in a circle.
            if (::lstat(path.constData(), &status) != 0)
                return end("fingerprint", "插件内容不可读");
            ++entries;
            if (S_ISLNK(status.st_mode))
                return end("fingerprint-limit", "插件目录不允许符号链接或目录联接");
            if (S_ISDIR(status.st_mode)) {
                if (!walk(path))
                    return false;
            } else if (!add(path, status)) {
                return end("fingerprint-limit", "插件目录超过指纹扫描限制");
            }
        }
        return true;
    }
};

// Writes a fixed 8 bytes, highest first, so the digest does not depend on the host's byte order:
// 258 becomes six zero bytes, then 1 and 2.
void bigEndian(QCryptographicHash &hash, uint64_t value)
{
    char bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = char(value >> (56 - 8 * i));
    hash.addData(QByteArrayView(bytes, 8));
}

} // namespace

Fingerprint fingerprint(const QString &modulePath, const QDeadlineTimer &deadline, const std::atomic<bool> *cancel,
                        const FingerprintLimits &limits)
{
    Fingerprint result;
    Walk walk{deadline, cancel, limits, result, {}};
    if (!walk.stop())
        return result;
    // Cleaning drops a trailing slash. With one, lstat would follow a link to a folder and the
    // link test below would not see it.
    const QString absolute = QDir::cleanPath(QDir(modulePath).absolutePath());
    const QByteArray root = QFile::encodeName(absolute);
    struct stat status {};
    const bool exists = ::lstat(root.constData(), &status) == 0;
    if (exists && S_ISLNK(status.st_mode)) {
        walk.end("fingerprint-limit", "插件文件超过指纹扫描限制");
        return result;
    }
    if (exists && S_ISREG(status.st_mode)) {
        if (!walk.add(root, status)) {
            walk.end("fingerprint-limit", "插件文件超过指纹扫描限制");
            return result;
        }
    } else if (exists && S_ISDIR(status.st_mode)) {
        if (!walk.walk(root))
            return result;
    } else {
        walk.end("fingerprint", "插件内容不可读");
        return result;
    }
    if (!walk.stop())
        return result;
    // Folders are not collected, so a tree of empty folders ends here too, while a single file of
    // zero bytes does not.
    if (walk.files.empty()) {
        walk.end("fingerprint", "插件目录为空");
        return result;
    }

    // Ordered by absolute path in UTF-16 code units, whatever order the file system listed.
    std::vector<std::pair<QString, QByteArray>> ordered;
    ordered.reserve(walk.files.size());
    // std::move is only a cast here; the bytes move when the pair is built, after decodeName has
    // read them.
    for (QByteArray &path : walk.files)
        ordered.emplace_back(QFile::decodeName(path), std::move(path));
    std::sort(ordered.begin(), ordered.end(), [](const auto &a, const auto &b) { return a.first < b.first; });

    const QDir base(absolute);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QByteArrayView("ParvPluginFingerprint/v2", 24));
    // The hashed stream is the tag, the file count, then for each file the name length, name, size
    // and content. The lengths keep neighbours apart: without them, name ab with content c would
    // equal name a with content bc.
    bigEndian(hash, ordered.size());
    std::vector<char> buffer(kChunk);
    for (const auto &[text, path] : ordered) {
        if (!walk.stop())
            return result;
        struct stat first {};
        if (::lstat(path.constData(), &first) != 0 || !S_ISREG(first.st_mode)) {
            walk.end("fingerprint", "插件内容不可读");
            return result;
        }
        // O_NOFOLLOW makes the open fail if the path has become a link since lstat, and O_NONBLOCK
        // keeps it from waiting on a FIFO.
        const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            walk.end("fingerprint", "插件内容不可读");
            return result;
        }
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        struct stat opened {};
        if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            walk.end("fingerprint", "插件内容不可读");
            return result;
        }
        const int64_t size = opened.st_size;
        if (size < 0 || size > limits.maxBytes - result.bytes) {
            walk.end("fingerprint-limit", "插件内容超过指纹扫描限制");
            return result;
        }
        // Relative names let the same folder content give the same digest wherever it is
        // installed; the sort agrees, as all paths share the root's prefix.
        const QByteArray relative = base.relativeFilePath(text).toUtf8();
        bigEndian(hash, uint64_t(relative.size()));
        hash.addData(relative);
        bigEndian(hash, uint64_t(size));
        int64_t read = 0;
        for (;;) {
            if (!walk.stop())
                return result;
            const ssize_t n = ::read(fd, buffer.data(), size_t(kChunk));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                walk.end("fingerprint", "读取插件内容失败");
                return result;
            }
            if (n == 0)
                break;
            result.bytes += n;
            read += n;
            // Tested before the chunk is hashed. The size is already in the stream, so content
            // beyond it would contradict the length written.
            if (result.bytes > limits.maxBytes || read > size) {
                walk.end("fingerprint-limit", "插件内容在扫描中增长");
                return result;
            }
            hash.addData(QByteArrayView(buffer.data(), n));
        }
        if (!walk.stop())
            return result;
        struct stat fresh {};
        // A short read means the file shrank. Size and modification time are compared with the
        // values from before the open, so a rewrite of equal length still shows if it altered the
        // time, down to the nanosecond.
        if (read != size || ::lstat(path.constData(), &fresh) != 0 || S_ISLNK(fresh.st_mode)
            || fresh.st_size != first.st_size || fresh.st_mtim.tv_sec != first.st_mtim.tv_sec
            || fresh.st_mtim.tv_nsec != first.st_mtim.tv_nsec) {
            walk.end("fingerprint", "插件内容在扫描中发生变化");
            return result;
        }
    }
    result.digest = hash.result().toHex();
    return result;
}

} // namespace parv::engine::scan
