// The real program lists the machine it finds: the built-in default machine, or the one PARV_SIM_MACHINE names.

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Runs the engine executable as a child process with a chosen environment and parses the JSON
// object it prints. The test calls it twice, without and then with PARV_SIM_MACHINE, and compares
// the listed devices. A start failure, a timeout after 30 seconds or a nonzero exit code gives an
// empty object, so the callers' expectations fail on empty lists.
QJsonObject listDevices(const QProcessEnvironment &environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(PARV_ENGINE_EXE), {QStringLiteral("--list-devices")});
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        return {};
    return QJsonDocument::fromJson(process.readAllStandardOutput()).object();
}

QStringList nativeIds(const QJsonArray &devices)
{
    QStringList ids;
    // A device without a string nativeId adds an empty string, so the list keeps the array's
    // length and order.
    for (const QJsonValue &d : devices)
        ids << d.toObject().value("nativeId").toString();
    return ids;
}

} // namespace

TEST(ListDevicesProgram, PrintsTheDefaultMachineOrTheDescribedOne)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A value inherited from the shell would replace the built-in machine and break the first two
    // expectations.
    environment.remove(QStringLiteral("PARV_SIM_MACHINE"));
    const QJsonObject builtIn = listDevices(environment);
    EXPECT_EQ(nativeIds(builtIn.value("inputs").toArray()), (QStringList{"BuiltInMicrophoneDevice", "io.parv.live.v1"}));
    EXPECT_EQ(nativeIds(builtIn.value("outputs").toArray()),
        (QStringList{"BuiltInSpeakerDevice", "BuiltInHeadphoneOutputDevice", "io.parv.live.v1"}));

    QTemporaryDir folder;
    QFile machine(folder.filePath("machine.json"));
    ASSERT_TRUE(machine.open(QIODevice::WriteOnly));
    machine.write(R"({"devices": [{"uid": "usb-42", "name": "Desk Interface", "transport": "usb ",
        "input": {"channels": 2, "terminal": "micr"}, "output": {"channels": 2, "terminal": "hdph"}}],
        "defaultInput": "usb-42", "defaultOutput": "usb-42"})");
    // Closing flushes the buffered JSON to disk before the child process reads it.
    machine.close();
    environment.insert(QStringLiteral("PARV_SIM_MACHINE"), machine.fileName());
    const QJsonObject described = listDevices(environment);
    const QJsonArray inputs = described.value("inputs").toArray();
    // Stops here on a wrong count, because at(0) must not be called on an empty array.
    ASSERT_EQ(inputs.size(), 1);
    EXPECT_EQ(inputs.at(0).toObject().value("name"), QJsonValue("Desk Interface"));
    EXPECT_EQ(inputs.at(0).toObject().value("deviceRole"), QJsonValue("microphone"));
    EXPECT_EQ(inputs.at(0).toObject().value("defaultPhysicalInput"), QJsonValue(true));
    const QJsonArray outputs = described.value("outputs").toArray();
    ASSERT_EQ(outputs.size(), 1);
    EXPECT_EQ(outputs.at(0).toObject().value("deviceRole"), QJsonValue("headphones"));
    // The id is the Base64 of the uid: "usb" gives "dXNi" and "-42" gives "LTQy".
    EXPECT_EQ(outputs.at(0).toObject().value("id"), QJsonValue("dXNiLTQy"));
}
