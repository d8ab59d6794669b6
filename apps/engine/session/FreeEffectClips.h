#pragma once

#include <QByteArray>
#include <QString>

namespace parv::modules {

// The free effects package's sound clips, synthesised by the project itself (48 kHz stereo 16-bit WAV).
// Clips 0 to 7 are released under CC0-1.0; clips 8 to 15 are the project's own ("Parv-original").
// The output is bit-exact on every machine, so the digests in the package manifest hold for every build.
int freeEffectClipCount();
QByteArray freeEffectClip(int index); // empty for an index out of range
QString freeEffectClipPath(int index); // package-relative path of the clip's file

} // namespace parv::modules
