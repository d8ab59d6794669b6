#pragma once

// A captured application or system source. So far only its static listing and probe exist.

#include <QJsonObject>
#include <QtGlobal>

namespace parv::engine {

class ExternalMusic {
public:
    // The capturable-source list printed by "list-external-sources"; may run on a pool thread.
    static QJsonObject sources();
    // Meters one process tree for 2 s ("probe-external-process"); {"ok": false, "error": ...} on failure.
    static QJsonObject probeProcess(quint32 pid);
};

} // namespace parv::engine
