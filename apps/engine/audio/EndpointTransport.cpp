// The virtual endpoint transport on a platform without the service: absent, refusing, neutral.

#include "audio/EndpointTransport.h"

#include "base/DiscoveryMode.h"

#include <QJsonArray>

namespace parv::engine {

// The reference binds to the caller's flag, so that atomic must outlive the transport; the shared
// pointer keeps its own object alive.
struct EndpointTransport::Data {
    std::atomic<bool> &stopFlag;
    std::shared_ptr<audio::RunSafety> runSafety; // held, never used here
    // Nothing in this file stores true here, so ready() stays false from construction onwards.
    std::atomic<bool> connected{false};
    std::atomic<bool> stopRequested{true};
};

namespace {

const QString unsupported = QStringLiteral("当前平台不支持 Windows 虚拟端点服务");

// The three start operations may never touch native devices inside a regression fixture.
void guardStart()
{
    // qFatal ends the process, so a start inside a fixture never returns to its caller.
    if (parv::discovery::isolated())
        qFatal("Native device access forbidden in regression fixture: %s", "EndpointTransport::startImpl");
}

} // namespace

// Aggregate initialisation fills the first two members; the other two keep their defaults, so a
// new transport is already stopped and unconnected.
EndpointTransport::EndpointTransport(std::atomic<bool> &stopFlag, std::shared_ptr<audio::RunSafety> runSafety)
    : data(new Data{stopFlag, std::move(runSafety)})
{
}

// Defined here because unique_ptr can only delete Data where the type is complete.
EndpointTransport::~EndpointTransport()
{
    stop();
}

QString EndpointTransport::slotId(SlotId slot)
{
    static const char *const ids[] = {"parv-endpoint:live", "parv-endpoint:mix2", "parv-endpoint:mix3",
        "parv-endpoint:mix4", "parv-endpoint:mix5"};
    // The table order must follow SlotId. Mix2 is 1 and gives "parv-endpoint:mix2"; a value of 5
    // or more gives a null string instead of reading past the table.
    return std::uint32_t(slot) <= Mix5 ? QString::fromLatin1(ids[slot]) : QString();
}

bool EndpointTransport::servicePresent()
{
    parv::discovery::isolated(); // counts the selection; the answer is the same either way
    return false;
}

std::array<QString, 5> EndpointTransport::recognizedSlots()
{
    parv::discovery::isolated();
    return {};
}

bool EndpointTransport::start(bool, bool, bool, QString &error)
{
    guardStart();
    // The guard has run by now, so a forbidden start changes neither the state nor the error text.
    stop();
    error = unsupported;
    return false;
}

bool EndpointTransport::startSlots(std::uint32_t slotMask, bool, bool, QString &error)
{
    guardStart();
    stop();
    // Five slots use bits 0 to 4, so 31 selects them all and 32 is the first mask with a foreign
    // bit. A valid mask is still refused, only with the other message.
    error = slotMask >= 32 ? QStringLiteral("虚拟输出槽掩码无效") : unsupported;
    return false;
}

bool EndpointTransport::startMixSlots(std::uint32_t, QString &error)
{
    guardStart();
    stop();
    error = unsupported;
    return false;
}

QJsonObject EndpointTransport::snapshot() const
{
    QJsonArray slotList;
    // Unscoped enumerators convert to integers, so this covers 0 to 4 and lists five entries in
    // slot order.
    for (std::uint32_t s = Live; s <= Mix5; ++s)
        slotList.append(QJsonObject{{"id", slotId(SlotId(s))}, {"slot", int(s)}, {"available", false}, {"ready", false},
            {"endpointId", QString()}, {"topologyId", QString()}});
    return QJsonObject{{"connected", false}, {"errorCode", 0}, {"sentFrames", 0}, {"sampleRate", 48000},
        {"channels", 2}, {"format", "s16"}, {"generation", 1}, {"protocol", 1}, {"slotMask", 0}, {"slots", slotList},
        {"selectiveReset", false}, {"live", false}, {"return", false}, {"appInput", false},
        {"returnEndpointId", QString()}, {"returnTopologyId", QString()}};
}

void EndpointTransport::requestStop()
{
    data->stopRequested.store(true);
    data->connected.store(false);
}

void EndpointTransport::stop()
{
    // There is no thread to join, so stopping returns at once and may be repeated; the starts and
    // the destructor rely on that.
    data->stopRequested.store(true);
    data->connected.store(false);
}

bool EndpointTransport::ready() const { return data->connected.load(); }
bool EndpointTransport::slotReady(SlotId) const { return false; }
QString EndpointTransport::slotEndpointId(SlotId) const { return {}; }
QString EndpointTransport::slotTopologyId(SlotId) const { return {}; }
QString EndpointTransport::returnEndpointId() const { return {}; }
QString EndpointTransport::returnTopologyId() const { return {}; }
bool EndpointTransport::publish(const float *, const float *, std::size_t) { return false; }
bool EndpointTransport::publishSlots(const float *const *, const float *, std::size_t) { return false; }
bool EndpointTransport::readApp(float *, std::size_t) { return false; }
EndpointTransport::FlushReceipt EndpointTransport::requestFlush() { return {}; }
// Failed rather than Pending, so a caller that polls while a flush is pending ends on its first
// call.
EndpointTransport::FlushState EndpointTransport::pollFlush(const FlushReceipt &) const { return Failed; }
bool EndpointTransport::flush() { return false; }
bool EndpointTransport::supportsSlotReset() const { return false; }
// An empty mask has nothing to flush and reports readiness instead, which is false here as well.
bool EndpointTransport::flushSlots(std::uint32_t slotMask) { return slotMask == 0 ? ready() : false; }

} // namespace parv::engine
