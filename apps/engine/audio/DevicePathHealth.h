#pragma once

// Whether an opened device path may carry on into the next plan unchanged (control side): started and
// active, its device not failed and leased without failure; an input path also opened and reading without
// failure. The same check decides whether a binding change sends anything and which paths a new plan keeps.

namespace parv::engine::private_audio {

struct OutputPath;
struct InputPath;

bool outputPathHealthy(const OutputPath &path);
bool inputPathHealthy(const InputPath &path);

} // namespace parv::engine::private_audio
