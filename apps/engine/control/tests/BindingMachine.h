#pragma once

// A simulated machine for the binding operations: a mono microphone, two-channel headphones, a USB interface
// with two inputs and four outputs, and the "Parv" live device. Endpoint ids are the Base64 of the UIDs.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace parv::enginetest {

inline QString endpointOf(const QString &uid)
{
    return QString::fromLatin1(uid.toUtf8().toBase64());
}

inline const QString kMicUid = QStringLiteral("BuiltInMicrophoneDevice");
inline const QString kPhonesUid = QStringLiteral("BuiltInHeadphoneOutputDevice");
inline const QString kInterfaceUid = QStringLiteral("UsbInterfaceDevice");

inline QByteArray bindingMachine()
{
    const QJsonObject machine{
        {"systemVersion", "14.4"},
        {"plugins", QJsonArray{QJsonObject{{"bundleId", "io.parv.audio.driver"}}}},
        {"devices",
         QJsonArray{
             QJsonObject{{"uid", kMicUid}, {"name", "Built-in Microphone"}, {"transport", "bltn"},
                         {"input", QJsonObject{{"channels", 1}, {"terminal", "micr"}}}},
             QJsonObject{{"uid", kPhonesUid}, {"name", "External Headphones"}, {"transport", "bltn"},
                         {"output", QJsonObject{{"channels", 2}, {"terminal", "hdph"}, {"jack", true}}}},
             QJsonObject{{"uid", kInterfaceUid}, {"name", "USB Interface"}, {"transport", "usb "},
                         {"input", QJsonObject{{"channels", 2}}}, {"output", QJsonObject{{"channels", 4}}}},
             QJsonObject{{"uid", "io.parv.live.v1"}, {"name", "Parv"}, {"transport", "virt"},
                         {"plugin", "io.parv.audio.driver"}, {"input", QJsonObject{{"channels", 2}}},
                         {"output", QJsonObject{{"channels", 2}}}},
         }},
        {"defaultInput", kMicUid},
        {"defaultOutput", kPhonesUid},
        {"defaultSystemOutput", kPhonesUid},
    };
    return QJsonDocument(machine).toJson(QJsonDocument::Compact);
}

} // namespace parv::enginetest
