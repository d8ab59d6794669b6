#pragma once

// The background write of the active scene: the values are collected on the main thread, one task on the
// global thread pool writes them with a settings object of its own and reports into the shared record.

#include "runtime/PluginCapture.h"

#include <QSettings>
#include <QVariant>

#include <map>

namespace parv::engine {

struct SceneStoreTask
{
    std::shared_ptr<PluginSceneStore> store;
    std::map<QString, QVariant> values; // written in ascending key order
    QString scene;
    QString organisation;
    QString application;
    QSettings::Format format = QSettings::NativeFormat;
    QSettings::Scope scope = QSettings::UserScope;
};

// The task's body (any thread): the one-time migration backup, the values, the sync; `done` last.
void runSceneStore(const SceneStoreTask &task);

} // namespace parv::engine
