#pragma once

// The simulated default machine for black-box runs of the engine: the built-in microphone plays the given signal,
// the headphones and the "Parv" device record what they receive (an empty path records nothing).

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace parv::enginetest {

inline QJsonObject defaultMachine(const QJsonObject &microphoneSignal, const QString &monitorRecord,
                                  const QString &liveRecord)
{
    QJsonObject liveOutput{{"channels", 2}};
    if (!liveRecord.isEmpty())
        liveOutput.insert("record", liveRecord);
    return QJsonObject{
        {"systemVersion", "14.4"},
        {"plugins", QJsonArray{QJsonObject{{"bundleId", "io.parv.audio.driver"}}}},
        {"devices",
         QJsonArray{
             QJsonObject{{"uid", "BuiltInMicrophoneDevice"}, {"name", "Built-in Microphone"}, {"transport", "bltn"},
                         {"input", QJsonObject{{"channels", 1}, {"terminal", "micr"}, {"signal", microphoneSignal}}}},
             QJsonObject{{"uid", "BuiltInHeadphoneOutputDevice"}, {"name", "External Headphones"},
                         {"transport", "bltn"},
                         {"output", QJsonObject{{"channels", 2}, {"terminal", "hdph"}, {"jack", true},
                                                {"record", monitorRecord}}}},
             QJsonObject{{"uid", "io.parv.live.v1"}, {"name", "Parv"}, {"transport", "virt"},
                         {"plugin", "io.parv.audio.driver"}, {"input", QJsonObject{{"channels", 2}}},
                         {"output", liveOutput}},
         }},
        {"defaultInput", "BuiltInMicrophoneDevice"},
        {"defaultOutput", "BuiltInHeadphoneOutputDevice"},
        {"defaultSystemOutput", "BuiltInHeadphoneOutputDevice"},
    };
}

} // namespace parv::enginetest
