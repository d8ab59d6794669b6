#pragma once

// The two process-tap descriptions a capture makes and its private aggregate's description.

#include "hal/CATapDescription.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace parv::platform::capture {

inline constexpr const char *SelectedTapName = "Parv selected audio";
inline constexpr const char *SystemTapName = "Parv system audio";
inline constexpr const char *AggregateName = "Parv private audio capture";
inline constexpr const char *AggregateUidPrefix = "io.parv.capture.";

// New descriptions (one reference each): private, muted while read, no process restore on systems that have it.
CATapDescription *selectedProcessTapDescription(const std::vector<AudioObjectID> &objects);
CATapDescription *globalSystemTapDescription(const std::vector<AudioObjectID> &excluded, const QString &deviceUid);
// The five-key aggregate dictionary (owned by the caller): name, uid, private, no auto start, the one tap.
CFDictionaryRef captureAggregateDescription(const QString &aggregateUid, const QByteArray &tapUid);
// "io.parv.capture." and a new upper-case UUID.
QString newAggregateUid();

} // namespace parv::platform::capture
