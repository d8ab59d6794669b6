#pragma once

// Moving the macOS default output to the live device and back to a physical device. Main thread only;
// the switch and restores block for at most 25 confirmation reads 10 ms apart. Errors are English texts.

#include <QByteArray>
#include <QString>

namespace parv::platform::mac {

// UID (UTF-8) of the current default output; empty when it cannot be read.
QByteArray defaultOutputUid();
// The same, but only when that device is a physical, default-capable output; else empty.
QByteArray physicalDefaultOutputUid();

// Makes the live device the default output when the default still is startupUid. True without a change
// when someone else moved the default meanwhile: true does not by itself mean the live device is default.
bool selectParvDefaultOutput(const QByteArray &startupUid, QString &error);
// When the default output is a live device, makes a physical device (ranked, startup device first) default.
bool restorePhysicalDefaultPlaybackOutput(const QByteArray &physicalStartupUid, QString &error);
// The same for the default output and then the default system output; true only when both succeed.
bool restorePhysicalDefaultOutput(const QByteArray &physicalStartupUid, QString &error);

} // namespace parv::platform::mac
