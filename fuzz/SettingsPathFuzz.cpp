// "set" paths and values, and stored bus objects, through the settings path editor.

#include "FuzzSupport.h"

#include "effects/Settings.h"
#include "session/SettingsPaths.h"

#include <QJsonObject>

using namespace parv::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    parv::fuzz::initialiseApplication();
    const QJsonObject input = parv::fuzz::objectOf(data, size);
    parv::Settings settings;
    const QJsonObject before = sceneSettingsJson(settings);
    QString error;
    if (!setSettingsPath(input.value(QStringLiteral("path")).toString(), input.value(QStringLiteral("value")), settings,
                         error)
        && sceneSettingsJson(settings) != before)
        __builtin_trap(); // a refused path changes nothing
    parv::Settings scratch;
    applyBusObject(input.value(QStringLiteral("bus")).toObject(), QStringLiteral("live"), scratch, error);
    return 0;
}
