// The settings blocks of the state object: the two buses, the engine-wide switches, the active scene and
// the built-in scenes of the older layouts that are still stored. Main thread.

#include "runtime/Runtime.h"

#include "runtime/CoreState.h"
#include "runtime/SettingsPaths.h"

#include <QJsonArray>
#include <QSettings>

namespace parv::engine {

void Runtime::addSettingsState(QJsonObject &state) const
{
    const CoreState &core = *core_;
    const Settings &settings = core.settings;
    state.insert(QStringLiteral("monitor"), engine::busJson(settings.monitor));
    state.insert(QStringLiteral("live"), engine::busJson(settings.live));
    state.insert(QStringLiteral("micMuted"), settings.micMuted);
    state.insert(QStringLiteral("outputMuted"), settings.outputMuted);
    state.insert(QStringLiteral("emergency"), settings.emergency);
    state.insert(QStringLiteral("previewLive"), settings.previewLive);
    state.insert(QStringLiteral("sidechainAudition"), settings.sidechainAudition);
}

void Runtime::addSceneState(QJsonObject &state) const
{
    const CoreState &core = *core_;
    state.insert(QStringLiteral("scene"), core.activeScene);
    QJsonArray legacyScenes;
    for (const char *name : {"gaming", "sales", "radio"}) {
        for (const char *group : {"panelScenes/v5/", "panelScenes/v4/", "panelScenes/v1/"}) {
            if (core.store->contains(QLatin1String(group) + QLatin1String(name))) {
                legacyScenes.append(QLatin1String(name));
                break;
            }
        }
    }
    state.insert(QStringLiteral("savedLegacyScenes"), legacyScenes);
}

} // namespace parv::engine
