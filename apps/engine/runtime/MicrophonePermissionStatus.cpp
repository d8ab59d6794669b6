/*
 * Turns the permission enum into the header's integer codes, after making sure that an application
 * object exists before the permission is queried.
 */
#include "runtime/MicrophonePermissionStatus.h"

#include "privacy/MicrophonePermission.h"

#include <QCoreApplication>

namespace parv::platform {

int microphonePermissionStatus()
{
    if (!QCoreApplication::instance())
        return 2;
    switch (microphonePermission()) {
    case MicrophonePermission::Granted:
        return 1;
    case MicrophonePermission::Denied:
        return 2;
    case MicrophonePermission::Undetermined:
        break;
    }
    return 0;
}

} // namespace parv::platform
