// The settings blocks of the state object: the two buses, the engine-wide switches, the active scene and
// the built-in scenes of the older layouts that are still stored. Main thread.

#include "runtime/Runtime.h"

#include "runtime/CoreState.h"
#include "session/SettingsPaths.h"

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
    // Asked at every broadcast: the keys are made once.
    struct Scene
    {
        QString name;
        QString keys[3];
    };
    static const Scene scenes[] = {
        {QStringLiteral("gaming"),
         {QStringLiteral("panelScenes/v5/gaming"), QStringLiteral("panelScenes/v4/gaming"),
          QStringLiteral("panelScenes/v1/gaming")}},
        {QStringLiteral("sales"),
         {QStringLiteral("panelScenes/v5/sales"), QStringLiteral("panelScenes/v4/sales"),
          QStringLiteral("panelScenes/v1/sales")}},
        {QStringLiteral("radio"),
         {QStringLiteral("panelScenes/v5/radio"), QStringLiteral("panelScenes/v4/radio"),
          QStringLiteral("panelScenes/v1/radio")}},
    };
    QJsonArray legacyScenes;
    for (const Scene &scene : scenes) {
        for (const QString &key : scene.keys) {
            if (core.store->contains(key)) {
                legacyScenes.append(scene.name);
                break;
            }
        }
    }
    state.insert(QStringLiteral("savedLegacyScenes"), legacyScenes);
}

} // namespace parv::engine
