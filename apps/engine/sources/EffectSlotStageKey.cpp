/*
 * Formats both numbers in decimal: slot 2 with graph ID 17 gives
 * "runtime:effect:slot:2:effect:17".
 */
#include "sources/EffectSlotStageKey.h"

namespace parv::engine {

QString effectSlotStageKey(std::uint64_t slot, std::uint64_t effectGraphId)
{
    return QStringLiteral("runtime:effect:slot:%1:effect:%2").arg(slot).arg(effectGraphId);
}

} // namespace parv::engine
