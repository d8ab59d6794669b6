#pragma once

namespace parv::platform {

// Chooses Qt Multimedia's GStreamer back end unless QT_MEDIA_BACKEND already names one: its FFmpeg back end
// hangs on empty or garbage files. Call before the application object is made.
void selectMediaBackend();

} // namespace parv::platform
