#pragma once

// Small record files of the plug-in journal and the scan: replaced whole and durably, read through
// one descriptor that follows no link and cannot block. Every call goes through RecordingIo.
// Plug-in control threads and the scan task thread.

#include <QByteArray>
#include <QString>

#include <functional>

namespace parv::plugins {

// Writes a temporary beside the target, syncs it, renames it over the target, then syncs the
// folder. False leaves the old content in place (unless only the final folder sync failed).
bool replaceDurably(const QString &path, const QByteArray &bytes);
// Deletes the file and syncs its folder.
bool removeDurably(const QString &path);
// The bytes of a regular file (no link, no FIFO) of at most limit bytes, reading at most limit + 1
// (a file that grows meanwhile reads as too long); false when it is anything else or unreadable.
// stop, when given, is asked before each chunk.
bool readBounded(const QString &path, qint64 limit, QByteArray &out, const std::function<bool()> &stop = {});

} // namespace parv::plugins
