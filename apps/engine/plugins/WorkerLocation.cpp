/*
 * Tests the disk for the worker beside the program first and otherwise returns the fallback path
 * without testing it.
 */
#include "plugins/WorkerLocation.h"

#include <QFileInfo>

namespace parv::plugins {

QString workerPath(const QString &programDirectory)
{
    const QString beside = programDirectory + QStringLiteral("/ParvPluginWorker");
    if (QFileInfo::exists(beside))
        return beside;
    return programDirectory + QStringLiteral("/apps/plugin-worker/ParvPluginWorker");
}

} // namespace parv::plugins
