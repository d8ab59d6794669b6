#include "devices/ExternalSourceList.h"

#include <QJsonArray>

namespace parv::discovery {

QJsonObject emptyExternalSources()
{
    return QJsonObject{
        {QStringLiteral("devices"), QJsonArray()},
        {QStringLiteral("processes"), QJsonArray()},
        {QStringLiteral("processSupported"), false},
        {QStringLiteral("sessionDetection"), QStringLiteral("best-effort")},
        {QStringLiteral("captureSemantics"), QStringLiteral("copy-only")},
        {QStringLiteral("originalPlaybackManaged"), false},
        {QStringLiteral("appInputRouted"), false},
    };
}

} // namespace parv::discovery
