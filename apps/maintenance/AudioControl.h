#pragma once

// The legacy aggregate live device as the removal sees it, and the abstract access to Core Audio it works
// through (NativeAudio on the HAL, a scripted one in tests).

#include "parv/Identifiers.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace parv::maintenance {

inline constexpr std::string_view LegacyUid = ids::LegacyLiveDeviceUid;
inline constexpr std::string_view VendorUid = ids::VbCableDeviceUid;

// One device carrying the legacy UID; what the scan did not get to stays empty or false.
struct Aggregate {
    std::uint32_t id = 0;
    std::string uid;
    std::string compositionUid;
    std::string master;
    bool isAggregate = false;
    bool complete = false;      // the composition passed every structural check
    bool privateValid = false;  // "private" absent or a finite number
    bool isPrivate = false;
    bool tapsValid = false;     // "taps" absent or an array
    bool hasTaps = false;       // the composition's "taps" or the device's tap list has entries
    std::vector<std::string> subdevices;
    bool operator==(const Aggregate &) const = default;
};

struct AggregateScan {
    bool ok = false;
    std::vector<Aggregate> aggregates; // in device-list order
};

class AudioControl {
public:
    virtual ~AudioControl() = default;
    virtual AggregateScan scan() = 0;
    virtual bool destroy(const Aggregate &aggregate) = 0;
    virtual void waitMs(std::uint32_t ms) = 0;
};

} // namespace parv::maintenance
