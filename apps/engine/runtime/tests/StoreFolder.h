#pragma once

// A settings file in a folder of its own, for tests of what a write leaves on the disk, and the routing change
// those tests write over it.

#include "runtime/RoutingSettingsWrite.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <memory>

namespace parv::testing {

// A store in a folder of its own, whose folder can be made unwritable for one sync.
class StoreFolder
{
public:
    StoreFolder() { QDir(dir.path()).mkpath("store"); }
    QString file() const { return dir.filePath("store/routing.ini"); }
    // Replaces the folder by a plain file: the next sync cannot write.
    void block()
    {
        QDir(dir.path()).rename("store", "store.away");
        QFile blocker(dir.filePath("store"));
        blocker.open(QIODevice::WriteOnly);
    }
    void unblock()
    {
        QFile::remove(dir.filePath("store"));
        QDir(dir.path()).rename("store.away", "store");
    }
    // What a later process would read: a copy of the file, since settings objects of one process share
    // their unsynced changes.
    QVariant stored(const QString &key) const { return onDisk().value(key); }
    bool storedHas(const QString &key) const { return onDisk().contains(key); }

private:
    mutable std::unique_ptr<QSettings> onDiskCopy;
    QSettings &onDisk() const
    {
        static int copies = 0;
        const QString copy = dir.filePath(QStringLiteral("copy-%1.ini").arg(++copies));
        QFile::copy(file(), copy);
        onDiskCopy = std::make_unique<QSettings>(copy, QSettings::IniFormat);
        return *onDiskCopy;
    }
    QTemporaryDir dir;
};

// The routing before the change: two keys.
inline void seedRouting(const QString &file)
{
    QSettings store(file, QSettings::IniFormat);
    store.setValue("devices/bindingsV1", "old-bindings");
    store.setValue("devices/audioMode", "shared");
    store.sync();
}

// One key replaced, one removed, one added.
inline const engine::SettingsValues routingChange{
    {"devices/bindingsV1", "new-bindings"},
    {"devices/audioMode", QVariant()},
    {"devices/previewMixV1", "mix-live"},
};

} // namespace parv::testing
