/*
 * Defaults Qt's media back end through the process environment; an empty QT_MEDIA_BACKEND counts
 * as unset.
 */
#include "media/MediaBackend.h"

#include <QByteArray>
#include <QtGlobal>

namespace parv::platform {

void selectMediaBackend()
{
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND"))
        qputenv("QT_MEDIA_BACKEND", QByteArrayLiteral("gstreamer"));
}

} // namespace parv::platform
