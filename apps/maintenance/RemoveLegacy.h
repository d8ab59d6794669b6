#pragma once

// Removal of the legacy aggregate live device, only when it is exactly the composition this product made.

#include "AudioControl.h"
#include "Result.h"

namespace parv::maintenance {

// An aggregate over VB-Cable alone, public, without taps, named with the legacy UID.
bool ownedLegacy(const Aggregate &aggregate);

// "removed" (affected 1), "already_absent", or a failure word.
Result removeLegacy(AudioControl &audio);

} // namespace parv::maintenance
