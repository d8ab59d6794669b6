#pragma once

// The command line of ParvEngine. Main thread.

#include <QCommandLineOption>
#include <QString>

class QCommandLineParser;

namespace parv::engine {

struct EngineOptions
{
    QCommandLineOption socket;
    QCommandLineOption listDevices;
    QCommandLineOption listExternalSources;
    QCommandLineOption selfTest;
    QCommandLineOption isolatedTestSettings;
    QCommandLineOption sceneSettingsSelfTest;
    QCommandLineOption tuningSelfTest;
    QCommandLineOption routingSafetySelfTest;
    QCommandLineOption probeInput;
    QCommandLineOption probeExternalProcess;
    QCommandLineOption configureLiveDevice;
};

// "Parv.Engine.v1." + USERNAME, else USER, else "user"; a variable set but empty counts as set.
QString defaultSocketName();

// The options, added to the parser (with the help option) in their fixed order.
EngineOptions addEngineOptions(QCommandLineParser &parser);

// An unsigned 32-bit decimal number (digits only); false for anything else.
bool parseProcessId(const QString &text, quint32 &pid);

} // namespace parv::engine
