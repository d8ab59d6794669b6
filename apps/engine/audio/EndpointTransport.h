#pragma once

// The engine's interface to a virtual-endpoint service (five recording slots for the live mix and four
// further mixes, a return path and an application input). No such service exists on this platform: the
// transport reports it absent, refuses every start, never becomes ready and answers every query with its
// neutral value. The producer-thread calls (publish, publishSlots, readApp, requestFlush, pollFlush)
// return at once and allocate nothing.

#include "audio/RunSafety.h"

#include <QJsonObject>
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

namespace parv::engine {

class EndpointTransport {
public:
    enum SlotId : std::uint32_t { Live = 0, Mix2 = 1, Mix3 = 2, Mix4 = 3, Mix5 = 4 };
    struct FlushReceipt {
        std::uint64_t session = 0;
        std::uint64_t sequence = 0;
        bool empty() const { return session == 0 || sequence == 0; }
    };
    enum FlushState : int { Pending = 0, Complete = 1, Failed = 2 };
    struct Data;

    EndpointTransport(std::atomic<bool> &stopFlag, std::shared_ptr<audio::RunSafety> runSafety);
    ~EndpointTransport();
    EndpointTransport(const EndpointTransport &) = delete;
    EndpointTransport &operator=(const EndpointTransport &) = delete;

    static QString slotId(SlotId slot);
    static bool servicePresent();
    static std::array<QString, 5> recognizedSlots();

    bool start(bool live, bool returnPath, bool appInput, QString &error);
    bool startSlots(std::uint32_t slotMask, bool returnPath, bool appInput, QString &error);
    bool startMixSlots(std::uint32_t slotMask, QString &error);
    QJsonObject snapshot() const;
    void requestStop();
    void stop();

    bool ready() const;
    bool slotReady(SlotId slot) const;
    QString slotEndpointId(SlotId slot) const;
    QString slotTopologyId(SlotId slot) const;
    QString returnEndpointId() const;
    QString returnTopologyId() const;

    bool publish(const float *live, const float *returnBlock, std::size_t frames);
    bool publishSlots(const float *const *slots, const float *returnBlock, std::size_t frames);
    bool readApp(float *out, std::size_t frames);
    FlushReceipt requestFlush();
    FlushState pollFlush(const FlushReceipt &receipt) const;
    bool flush();
    bool supportsSlotReset() const;
    bool flushSlots(std::uint32_t slotMask);

private:
    std::unique_ptr<Data> data;
};

// The stop request that the device work shares with the audio objects of one prepared session.
class AudioStopContext {
public:
    void request() { stopRequested.store(true, std::memory_order_relaxed); } // a single flag set once
    bool requested() const { return stopRequested.load(std::memory_order_relaxed); }

    std::atomic<bool> stopRequested{false};
};

} // namespace parv::engine
