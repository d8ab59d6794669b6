// Linked into every engine test program: the media back end is chosen before any test makes the
// application object, as the engine's own main does (Qt's FFmpeg back end hangs on empty or garbage files).

#include "media/MediaBackend.h"

namespace {

const bool chosen = [] {
    parv::platform::selectMediaBackend();
    return true;
}();

} // namespace
