#pragma once

// Architecture facts read from a module's executable headers (Mach-O fat and thin images, PE and
// ELF shared objects) without loading anything. An empty answer means "no facts", never an error.

#include <QString>
#include <QStringList>

namespace parv::engine::scan {

// Names of a Mach-O image's slices; empty when unreadable or not a bundle or dynamic library.
QStringList machArchitectures(const QString &file);
// The machine of a PE image; empty when not one.
QString peArchitecture(const QString &file);
// The machine of an ELF shared object (type 3); empty when not one.
QString elfArchitecture(const QString &file);

// All regular files of an executable folder (at most 32; a 33rd gives no facts). With firstDecides
// off an unreadable file gives no facts; on, the first readable file decides.
enum class ImageKind { MachO, Elf };
QStringList bundleArchitectures(const QString &folder, ImageKind kind, bool firstDecides);

} // namespace parv::engine::scan
