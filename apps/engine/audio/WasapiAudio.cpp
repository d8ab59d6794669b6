// The audio host's control operations: start, stop and the commands.

#include "audio/realtime/WasapiAudioData.h"
#include "audio/EndpointTransport.h"
#include "devices/NativeResourceSafety.h"
#include "devices/RunSafety.h"
#include "graph/SessionGraph.h"
#include "sources/EffectVoice.h"

namespace parv::engine {

namespace {
bool notBuilt(QString &error)
{
    error = QStringLiteral("原生音频线程未运行");
    return false;
}
} // namespace

WasapiAudio::WasapiAudio(std::atomic<bool> &emergency) : d(std::make_unique<Data>(emergency)) {}

WasapiAudio::WasapiAudio(std::atomic<bool> &emergency, std::shared_ptr<parv::audio::RunSafety> safety,
                         std::shared_ptr<AudioStopContext> stopContext, std::uint64_t)
    : d(std::make_unique<Data>(emergency))
{
    d->safety = std::move(safety);
    d->stopContext = std::move(stopContext);
}

WasapiAudio::~WasapiAudio()
{
    stop();
}

void WasapiAudio::stop() {}
void WasapiAudio::requestStop() {}

bool WasapiAudio::running() const
{
    return d->runningFlag.load(std::memory_order_acquire);
}

bool WasapiAudio::start(const QString &, const QString &, const QString &, const parv::Settings &,
                        EndpointTransport *, QString &error, Mode)
{
    return notBuilt(error);
}

bool WasapiAudio::startInternal(const QString &, const QString &, const QString &, const parv::Settings &,
                                EndpointTransport *, QString &error, Mode, bool, bool)
{
    return notBuilt(error);
}

bool WasapiAudio::startSession(const parv::Settings &, QString &error, Mode)
{
    return notBuilt(error);
}

bool WasapiAudio::prepareSession(const parv::Settings &, QString &error, Mode)
{
    return notBuilt(error);
}

bool WasapiAudio::setPreviewGain(float, QString &error)
{
    return notBuilt(error);
}

void WasapiAudio::inspectEffect(std::uint64_t) {}
void WasapiAudio::inspectDuck(std::uint64_t, std::uint64_t) {}

bool WasapiAudio::active(std::int32_t, bool) const
{
    return false;
}

bool WasapiAudio::activeSlot(std::int32_t) const
{
    return false;
}

bool WasapiAudio::setVirtualBindings(EndpointTransport *, const std::array<std::uint64_t, 5> &, QString &error)
{
    error = QStringLiteral("此平台未提供虚拟端点传输");
    return false;
}

bool WasapiAudio::configure(const parv::Settings &, bool, bool, QString &error, bool)
{
    return notBuilt(error);
}

bool WasapiAudio::flush(bool, bool, QString &error, bool)
{
    return notBuilt(error);
}

bool WasapiAudio::source(std::int32_t, ExternalMusic *, QString &error)
{
    return notBuilt(error);
}

bool WasapiAudio::play(std::int32_t, const EffectVoice &, QString &error)
{
    return notBuilt(error);
}

bool WasapiAudio::stopEffect(std::int32_t, bool, QString &error)
{
    return notBuilt(error);
}

bool WasapiAudio::stopEffects(QString &error)
{
    return notBuilt(error);
}

bool WasapiAudio::configureSession(std::unique_ptr<parv::session::SessionGraph>, const SessionPorts &, QString &error,
                                   bool, const std::vector<std::uint64_t> &,
                                   const parv::session::DenoiseTransitionProof &)
{
    return notBuilt(error);
}

bool WasapiAudio::updateSessionGains(const parv::session::Config &, QString &error)
{
    return notBuilt(error);
}

bool WasapiAudio::setMicrophoneMutedSoft(bool, QString &error)
{
    return notBuilt(error);
}

bool WasapiAudio::source(std::uint64_t, ExternalMusic *, QString &error, bool)
{
    return notBuilt(error);
}

bool WasapiAudio::setBindings(const std::vector<OutputBinding> &, QString &error, EndpointTransport *,
                              const std::array<std::uint64_t, 5> *)
{
    return notBuilt(error);
}

bool WasapiAudio::setInputBindings(const std::vector<InputBinding> &, QString &error)
{
    return notBuilt(error);
}

bool WasapiAudio::auditionEffect(std::uint64_t, parv::session::AuditionMode, QString &error)
{
    return notBuilt(error);
}

bool WasapiAudio::setCopyMonitorAllowed(bool, QString &error)
{
    return notBuilt(error);
}

} // namespace parv::engine
