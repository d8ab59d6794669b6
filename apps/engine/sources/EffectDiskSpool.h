#pragma once

// The disk spool of sound-effect clips too large for memory: the process-wide count of reserved spool bytes,
// one clip's reservation and raw PCM file, and this process's session folder under
// "<cache>/effect-spool-v1". Main thread, except the reservation count, which any thread may change.

#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>

namespace parv::engine {

constexpr std::int64_t kEffectSpoolFileBytes = 134217728;   // one spooled clip
constexpr std::int64_t kEffectSpoolTotalBytes = 268435456;  // every reservation of the process

// Reserved spool bytes of the whole process (a diagnostic).
std::int64_t effectDiskReservedBytes();

// The disk bytes of one spooled clip. Grows only; a file that could not be deleted keeps its bytes
// counted for the rest of the process (leaked), so the budget never undercounts what lies on disk.
class EffectDiskReservation {
public:
    EffectDiskReservation() = default;
    EffectDiskReservation(const EffectDiskReservation &) = delete;
    EffectDiskReservation &operator=(const EffectDiskReservation &) = delete;
    ~EffectDiskReservation();

    // Raises this reservation to total bytes; false when that passes the file or process budget.
    bool grow(std::int64_t total);
    void release();
    std::int64_t bytes() const { return bytes_; }
    bool leaked = false;

private:
    std::int64_t bytes_ = 0;
};

// A session folder; an empty path means none. Destroying the session removes its folder.
class EffectSpoolSession {
public:
    virtual ~EffectSpoolSession() = default;
    QString path;
};

// One spooled clip: a headerless file of frames × 8 bytes (interleaved float, left then right, 48 kHz),
// shared read-only by the cache and playing voices. The last owner deletes the file.
struct EffectDiskPcm {
    EffectDiskPcm(QString path, std::int64_t frames, std::shared_ptr<EffectDiskReservation> reservation,
                  std::shared_ptr<EffectSpoolSession> session);
    EffectDiskPcm(const EffectDiskPcm &) = delete;
    EffectDiskPcm &operator=(const EffectDiskPcm &) = delete;
    ~EffectDiskPcm();

    QString path;
    std::int64_t frames = 0;
    std::shared_ptr<EffectDiskReservation> reservation;
    std::shared_ptr<EffectSpoolSession> session;
};

// Deletes a spool file and settles its reservation: released when the file is gone, leaked when it stays.
void discardEffectSpoolFile(const QString &path, EffectDiskReservation &reservation);

// Cleans the sessions of processes that are gone and creates this process's session under
// cacheLocation + "/effect-spool-v1". Null with one message on failure; nothing is deleted in a folder that
// holds an unexpected entry or belongs to a live process.
std::shared_ptr<EffectSpoolSession> prepareEffectSpool(const QString &cacheLocation, QString &error);

} // namespace parv::engine
