// Prepare thread: a session's first graph and device plans, submitted without waiting, then leased.

#include "audio/realtime/WasapiAudioData.h"
#include "audio/realtime/MonitorStage.h"
#include "graph/SessionGraph.h"

namespace parv::engine {

struct WasapiAudio::PreparedPlans::Storage {
    InitialOutputBindingDiagnostic diagnostic{};
    std::shared_ptr<parv::session::SessionGraph> graph;
    std::shared_ptr<private_audio::MonitorStage> monitorStage;
    SessionPorts ports{};
    std::uint64_t transportValue = 0;
    std::array<std::uint64_t, 5> virtualSlots{};
    std::shared_ptr<Data::InputPlan> inputPlan;
    std::shared_ptr<Data::OutputPlan> outputPlan;
};

WasapiAudio::PreparedPlans::PreparedPlans() : d(std::make_unique<Storage>()) {}
WasapiAudio::PreparedPlans::~PreparedPlans() = default;

WasapiAudio::InitialOutputBindingDiagnostic WasapiAudio::PreparedPlans::initialOutputBindingDiagnostic() const
{
    return d->diagnostic;
}

QString WasapiAudio::initialOutputBindingBranchName(InitialOutputBindingBranch)
{
    return QStringLiteral("none");
}

bool WasapiAudio::prepareInitialPlans(PreparedPlans &, const parv::session::Config &, const SessionPorts &,
                                      const std::vector<InputBinding> &, const std::vector<OutputBinding> &,
                                      QString &error, EndpointTransport *, const std::array<std::uint64_t, 5> *)
{
    error = QStringLiteral("initial plans are not built yet");
    return false;
}

WasapiAudio::Receipt WasapiAudio::submitInitialPlans(PreparedPlans &, const parv::Settings &, QString &error)
{
    error = QStringLiteral("initial plans are not built yet");
    return {};
}

WasapiAudio::Receipt WasapiAudio::submitSafety(const parv::Settings &, bool, QString &error)
{
    error = QStringLiteral("safety submission is not built yet");
    return {};
}

std::int32_t WasapiAudio::pollReceipt(const Receipt &, QString &error, std::uint64_t *)
{
    error = QStringLiteral("receipts are not built yet");
    return 4;
}

std::uint32_t WasapiAudio::reconcileNativeFailures(std::uint64_t *)
{
    return 4;
}

std::uint32_t WasapiAudio::activatePreparedResources(PreparedPlans &, std::uint32_t)
{
    return 4;
}

std::uint32_t WasapiAudio::refreshActiveResources(std::uint32_t)
{
    return 4;
}

void WasapiAudio::revokeResources() {}

QString graphPreparationMessage(parv::session::Error)
{
    return {};
}

} // namespace parv::engine
