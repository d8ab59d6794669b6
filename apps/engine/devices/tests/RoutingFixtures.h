/*
 * Builds the inputs of routing tests as plain values. Device descriptions pass through media() and
 * machine() into an inventory, while in() and out() make the bindings that state() places beside
 * the fixed document(). Bindings and inventory meet on the endpoint id, so id() must be given the
 * same uid string as the device. Each helper returns a fresh object, so a test can alter its copy
 * without touching another's.
 */
#pragma once

// Small simulated machines for the routing tests. Inventories come from deviceInventoryFrom, so a renamed
// inventory key cannot slip past the tests; documents are minimal schema-5 shapes.

#include "devices/DeviceInventory.h"
#include "devices/StartupRouting.h"
#include "media/MediaDevices.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace routing_fixtures {

using parv::platform::DeviceRole;

// Filled by position, as in {"phones", DeviceRole::Headphones}, so a field inserted before an
// existing one shifts the initializers. The uid is a borrowed pointer and must outlive the Dev;
// string literals do.
struct Dev {
    const char *uid;
    DeviceRole role = DeviceRole::Microphone;
    int channels = 2;
    bool engineFormat = true;
    bool jackKnown = false;
    bool jackConnected = false;
    bool isDefault = false;
};

// Without engineFormat the one format offered is 96000 Hz, so the device has no 48000 Hz format at
// all.
inline parv::platform::MediaDevice media(const QByteArray &uid, int channels, bool engineFormat, bool isDefault)
{
    using parv::platform::MediaFormat;
    using parv::platform::SampleFormat;
    parv::platform::MediaDevice d;
    d.id = uid;
    d.description = QStringLiteral("Device ") + QString::fromUtf8(uid);
    d.isDefault = isDefault;
    d.preferredFormat = {engineFormat ? 48000 : 96000, channels, SampleFormat::Float};
    d.supportedFormats = {d.preferredFormat};
    // A device with 8 channels offers 48000 Hz with 8 and with 2 channels; one with 1 or 2
    // channels keeps its single format.
    if (engineFormat && channels > 2)
        d.supportedFormats.push_back({48000, 2, SampleFormat::Float});
    return d;
}

// A machine's inventory; `live` adds the engine's own live device on both sides.
inline QJsonObject machine(const std::vector<Dev> &inputs, const std::vector<Dev> &outputs, bool live = false)
{
    // Both ready flags are set whatever `live` says: without it only the endpoints are absent, not
    // the readiness.
    parv::engine::DeviceNativeFacts facts;
    facts.liveDevice.nativeReady = true;
    facts.liveDevice.compositionReady = true;
    std::vector<parv::platform::MediaDevice> in;
    std::vector<parv::platform::MediaDevice> out;
    // Each device needs its role entry under the same uid and direction; a uid used on both sides
    // gets two entries, told apart by `input`.
    const auto add = [&](const Dev &d, bool input) {
        (input ? in : out).push_back(media(d.uid, d.channels, d.engineFormat, d.isDefault));
        facts.endpointRoles.push_back({QString::fromUtf8(d.uid), input, d.role, QString(), d.jackKnown, d.jackConnected, false});
    };
    for (const Dev &d : inputs)
        add(d, true);
    for (const Dev &d : outputs)
        add(d, false);
    if (live) {
        const QByteArray uid = "io.parv.live.v1";
        in.push_back(media(uid, 2, true, false));
        out.push_back(media(uid, 2, true, false));
        for (const bool input : {true, false})
            facts.endpointRoles.push_back({QString::fromUtf8(uid), input, DeviceRole::Speakers, QString::fromUtf8(uid)});
    }
    return parv::engine::deviceInventoryFrom(in, out, facts);
}

inline QString id(const char *uid)
{
    return parv::engine::endpointIdForUid(QByteArray(uid));
}

// Replaces one existing key of one listed device; fails the test when the key is not there.
inline QJsonObject withDeviceValue(QJsonObject inventory, const char *list, qsizetype index, const char *key,
                                   const QJsonValue &value, const char *inner = nullptr)
{
    // Qt's JSON containers are values, so a change to the extracted copies must be written back at
    // each level: nested object, device, list, inventory.
    QJsonArray devices = inventory.value(QLatin1String(list)).toArray();
    QJsonObject d = devices.at(index).toObject();
    // The check does not stop the function: a missing key is reported and then inserted anyway.
    // The index must exist, as replace() needs a valid position.
    EXPECT_TRUE(d.contains(QLatin1String(key))) << key;
    if (inner) {
        QJsonObject nested = d.value(QLatin1String(key)).toObject();
        EXPECT_TRUE(nested.contains(QLatin1String(inner))) << inner;
        nested.insert(QLatin1String(inner), value);
        d.insert(QLatin1String(key), nested);
    } else {
        d.insert(QLatin1String(key), value);
    }
    devices.replace(index, d);
    inventory.insert(QLatin1String(list), devices);
    return inventory;
}

inline const Dev mic{"mic"};
inline const Dev mic2{"mic2"};
inline const Dev phones{"phones", DeviceRole::Headphones};
inline const Dev speakers{"speakers", DeviceRole::Speakers};

// Sources "source-mic" and "source-guitar" (devices) and "source-app" (an application), each on a channel
// sent to both mixes.
inline QJsonObject document()
{
    // Text that fails to parse would give an empty object without any error here, so keep edits
    // valid JSON.
    return QJsonDocument::fromJson(R"({
        "sources": [{"id": "source-mic", "kind": "device"}, {"id": "source-guitar", "kind": "device"},
                    {"id": "source-app", "kind": "application"}],
        "channels": [{"id": "ch-mic", "sourceIds": ["source-mic"]}, {"id": "ch-guitar", "sourceIds": ["source-guitar"]},
                     {"id": "ch-app", "sourceIds": ["source-app"]}],
        "sends": [{"channelId": "ch-mic", "mixId": "mix-live"}, {"channelId": "ch-guitar", "mixId": "mix-live"},
                  {"channelId": "ch-app", "mixId": "mix-live"}],
        "mixes": [{"id": "mix-monitor"}, {"id": "mix-live"}, {"id": "mix-2"}]
    })").object();
}

inline QJsonObject in(const QString &source, const QString &endpoint, int left = 0, int right = 0)
{
    return QJsonObject{{"sourceId", source}, {"endpointId", endpoint}, {"left", left}, {"right", right}};
}

inline QJsonObject out(const QString &bindingId, const QString &mix, const QString &endpoint, int left = 0)
{
    // The right channel follows the left: left 2 gives right 3. in() instead takes both, and
    // defaults both to 0.
    return QJsonObject{{"id", bindingId}, {"mixId", mix}, {"endpointId", endpoint}, {"left", left}, {"right", left + 1}};
}

// Called without arguments it gives an initialized state with no bindings. The session is always
// document(), so source and mix ids in the bindings should be ones it defines.
inline parv::engine::StartupRoutingState state(const QJsonArray &inputs = {}, const QJsonArray &outputs = {},
                                               const QJsonObject &preview = {}, bool initialized = true)
{
    parv::engine::StartupRoutingState s;
    s.initialized = initialized;
    s.session = document();
    s.inputs = inputs;
    s.outputs = outputs;
    s.preview = preview;
    return s;
}

} // namespace routing_fixtures
