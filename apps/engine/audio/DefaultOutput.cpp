#include "audio/DefaultOutput.h"

namespace parv::platform::mac {

QByteArray defaultOutputUid() { return {}; }
QByteArray physicalDefaultOutputUid() { return {}; }

bool selectParvDefaultOutput(const QByteArray &startupUid, QString &error)
{
    error = QStringLiteral("Cannot verify macOS startup output");
    return false;
}

bool restorePhysicalDefaultPlaybackOutput(const QByteArray &, QString &error)
{
    error.clear();
    return true;
}

bool restorePhysicalDefaultOutput(const QByteArray &, QString &error)
{
    error.clear();
    return true;
}

} // namespace parv::platform::mac
