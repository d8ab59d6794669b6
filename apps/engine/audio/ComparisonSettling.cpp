// Control thread: the settling of a candidate graph's automatic gains, read from their modules' parameters.

#include "audio/ComparisonSettling.h"

#include "effects/LspModule.h"
#include "effects/NativeModuleInstance.h"
#include "session/SessionConfig.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

namespace parv::engine {

namespace {

// The automatic gain's "vgrow_l" / "vfall_l" items: how far it rises in each "tgrow_l" or falls in each
// "tfall_l", in dB.
constexpr double kStepAmountsDb[] = {0.25, 0.5, 1.0, 2.0, 3.0, 6.0, 9.0, 12.0};
// The gain's own limit, which bounds the boost when "max_on" is off.
constexpr double kUnlimitedBoostDb = 60.0;
// The loudest voice a gain may have to bring down to its "level": a full-scale input reads about 0 LUFS.
constexpr double kLoudestVoiceLufs = 0.0;
// A comparison waits no longer than this for a gain to settle.
constexpr double kLongestSettleSeconds = 10.0;

std::optional<float> valueOf(const opensource::LspModule::Parameters &parameters, std::string_view id)
{
    for (const auto &[key, value] : parameters)
        if (key == id)
            return value;
    return std::nullopt;
}

// Seconds to move `amountDb` at the long-term rate of the "amount" item per "period" ms.
double travelSeconds(double amountDb, float amount, float period)
{
    const auto item = std::size_t(std::clamp(std::lround(amount), 0L, long(std::size(kStepAmountsDb)) - 1));
    return amountDb / kStepAmountsDb[item] * std::max(double(period), 0.0) / 1000.0;
}

// Seconds for one effect; 0 unless it is an automatic gain that runs. From unity it may have to rise by its
// largest boost (a quiet voice) or fall to its level (a loud one), whichever takes longer.
double settleSeconds(const session::Effect &effect)
{
    if (effect.bypass || !effect.native || !effect.native->processor)
        return 0.0;
    const auto *module = dynamic_cast<const opensource::LspModule *>(effect.native->processor.get());
    if (!module)
        return 0.0;
    const opensource::LspModule::Parameters parameters = module->parameters();
    const auto limited = valueOf(parameters, "max_on"), boost = valueOf(parameters, "max_amp");
    const auto grow = valueOf(parameters, "vgrow_l"), growPeriod = valueOf(parameters, "tgrow_l");
    const auto fall = valueOf(parameters, "vfall_l"), fallPeriod = valueOf(parameters, "tfall_l");
    const auto level = valueOf(parameters, "level");
    if (!limited || !boost || !grow || !growPeriod) // not an automatic gain
        return 0.0;
    const double boostDb = *limited >= 0.5f ? std::clamp(double(*boost), 0.0, kUnlimitedBoostDb) : kUnlimitedBoostDb;
    double seconds = travelSeconds(boostDb, *grow, *growPeriod);
    if (fall && fallPeriod && level) {
        const double cutDb = std::clamp(kLoudestVoiceLufs - double(*level), 0.0, kUnlimitedBoostDb);
        seconds = std::max(seconds, travelSeconds(cutDb, *fall, *fallPeriod));
    }
    return std::isfinite(seconds) ? std::min(seconds, kLongestSettleSeconds) : kLongestSettleSeconds;
}

double slowest(const std::vector<session::Effect> &effects)
{
    double seconds = 0.0;
    for (const session::Effect &effect : effects)
        seconds = std::max(seconds, settleSeconds(effect));
    return seconds;
}

} // namespace

std::uint64_t automaticGainSettleFrames(const session::Config &config, int rate)
{
    double seconds = 0.0;
    for (const auto &channel : config.channels)
        seconds = std::max(seconds, slowest(channel.effects));
    for (const auto &send : config.sends)
        seconds = std::max(seconds, slowest(send.effects));
    for (const auto &mix : config.mixes)
        seconds = std::max(seconds, slowest(mix.effects));
    return std::uint64_t(std::ceil(seconds * std::max(rate, 0)));
}

} // namespace parv::engine
