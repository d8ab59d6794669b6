#include "media/MediaDevices.h"

#include <algorithm>

namespace parv::platform {

bool MediaDevice::isFormatSupported(const MediaFormat &format) const
{
    return std::find(supportedFormats.begin(), supportedFormats.end(), format) != supportedFormats.end();
}

std::vector<MediaDevice> audioInputs() { return {}; }
std::vector<MediaDevice> audioOutputs() { return {}; }

} // namespace parv::platform
