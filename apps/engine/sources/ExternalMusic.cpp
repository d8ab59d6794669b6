#include "sources/ExternalMusic.h"

#include "devices/ExternalSourceList.h"

namespace parv::engine {

QJsonObject ExternalMusic::sources()
{
    return discovery::emptyExternalSources();
}

QJsonObject ExternalMusic::probeProcess(quint32 pid)
{
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("pid"), double(pid)},
        {QStringLiteral("outputOpened"), false}, {QStringLiteral("recorded"), false},
        {QStringLiteral("error"), QStringLiteral("进程不安全、不存在或系统不支持进程回环；未打开采集")}};
}

} // namespace parv::engine
