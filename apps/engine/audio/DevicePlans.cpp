// Control or prepare thread: building the device output and input plans.

#include "audio/realtime/WasapiAudioData.h"
#include "devices/NativeResourceSafety.h"

namespace parv::engine {

namespace private_audio {

OutputPath::OutputPath() = default;
OutputPath::~OutputPath() = default;
InputPath::InputPath() = default;
InputPath::~InputPath() = default;

QString halUid(const QString &)
{
    return {};
}

} // namespace private_audio

bool WasapiAudio::Data::prepareHalOutputs(std::shared_ptr<OutputPlan> &, const std::vector<WasapiAudio::OutputBinding> &,
                                          const parv::session::Config &, QString &error, std::uint64_t &)
{
    error = QStringLiteral("output plans are not built yet");
    return false;
}

bool WasapiAudio::Data::prepareHalInputs(std::shared_ptr<InputPlan> &, const std::vector<WasapiAudio::InputBinding> &,
                                         const parv::session::Config &, QString &error, std::uint64_t &)
{
    error = QStringLiteral("input plans are not built yet");
    return false;
}

} // namespace parv::engine
