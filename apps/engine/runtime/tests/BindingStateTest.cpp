// The state's "sessionBindings", "sourceBindings" and "previewSelection": what was chosen, what the running
// session opened instead, and which paths the audio host's status copy shows connected.

#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "runtime/tests/FreshRuntime.h"
#include "session/SessionModel.h"

#include <QJsonArray>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace parv::engine;

namespace {

// The defaults give the first stereo pair, channels 0 and 1; tests that need another pair pass
// both numbers.
QJsonObject output(const QString &id, const QString &mix, const QString &endpoint, int left = 0, int right = 1)
{
    return {{"id", id}, {"mixId", mix}, {"endpointId", endpoint}, {"left", left}, {"right", right}};
}

// A device and channels without an id or mix, the form shared by the chosen preview output and the
// pair a running session applied for it.
QJsonObject pair(const QString &endpoint, int left = 0, int right = 1)
{
    return {{"endpointId", endpoint}, {"left", left}, {"right", right}};
}

// An output path of the host's status copy.
QJsonObject path(const QString &device, int left, bool monitor, bool connected)
{
    // The right channel is derived, so a call with left 2 describes channels 2 and 3. That is
    // enough to build a path on the same device that misses a binding on channels 0 and 1.
    return {{"deviceId", device}, {"left", left}, {"right", left + 1}, {"monitor", monitor}, {"connected", connected}};
}

// The object comes in by value, so the caller's copy stays as it was. A key already present is
// replaced and a new one is added: with(binding, {{"endpointId", "usb"}}) is the same binding on
// another device.
QJsonObject with(QJsonObject object, const QJsonObject &added)
{
    for (auto it = added.begin(); it != added.end(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

// GoogleTest builds a new fixture object for each test, so a runtime's core state set by hand in
// one test does not reach the next. The tests write saved choices, applied bindings and the status
// copy straight into CoreState, then read back what the runtime reports; no audio has to be
// opened.
class BindingState : public ::testing::Test, protected parv::testing::FreshRuntime
{
protected:
    CoreState &core() { return runtime->coreState(); }
    // Asks the runtime again on each call, so it reflects the fields set just before. It suits
    // tests with one saved binding; with none, the result is an empty object whose flags all read
    // as false.
    QJsonObject first() { return runtime->sessionBindings().first().toObject(); }
};

} // namespace

TEST_F(BindingState, WhileStoppedTheChoicesShowAsTheyAreAndNothingIsOnline)
{
    const QJsonObject live = output("binding-live", "mix-live", "phones");
    // core().running is not touched here, so the test relies on a new runtime being stopped.
    core().savedOutputBindings = {live};
    // A status copy left from the last run says nothing once audio stopped.
    core().audioStatus = {{"outputs", QJsonArray{path("phones", 0, false, true)}}};
    // The whole array is compared, so an unexpected extra key such as preferredEndpointId would
    // fail as well.
    EXPECT_EQ(runtime->sessionBindings(),
              QJsonArray{with(live, {{"online", false}, {"preview", false}, {"localMonitor", false},
                                     {"effectiveMixId", "mix-live"}})});
    const QJsonObject selection = runtime->previewSelection();
    // The expected gain widens 0.8f to double before taking the logarithm, so it carries the same
    // float rounding as the stored gain, about -1.94 dB. With neither a preview choice nor a
    // monitor binding saved, the selection has no endpointId at all.
    EXPECT_EQ(selection, (QJsonObject{{"followsMonitor", true}, {"online", false}, {"mixId", "mix-monitor"},
                                      {"gainDb", 20 * std::log10(double(0.8f))}, {"muted", false}}));
}

TEST_F(BindingState, ThePreviewPairAndTheLocalMonitor)
{
    // The two bindings sit on different devices and pairs, so each row below can mark one, the
    // other or neither as the preview.
    const QJsonObject monitor = output("binding-monitor", "mix-monitor", "phones");
    const QJsonObject onPreview = output("binding-b", "mix-live", "usb", 2, 3);
    core().savedOutputBindings = {monitor, onPreview};

    struct Case
    {
        const char *name;
        QJsonObject chosen; // the preview output choice
        QString previewMix;
        bool previewLive;
        // Expected "preview" flags of the first and second block, in the order the bindings were
        // saved.
        bool monitorIsPreview, otherIsPreview;
        QString mixId; // the selection's mix
    };
    // An empty choice follows the monitor binding, so phones 0/1 is the preview pair. A chosen
    // pair is matched by device and left channel: usb 2/9 still marks the binding on usb 2/3. A
    // device that no binding uses marks neither block. With previewLive set, mix-live takes the
    // place of the saved mix-capture.
    const Case cases[] = {
        {"following the monitor binding", {}, "mix-monitor", false, true, false, "mix-monitor"},
        {"a chosen pair", pair("usb", 2, 3), "mix-capture", false, false, true, "mix-capture"},
        {"the pair's right channel is not compared", pair("usb", 2, 9), "mix-capture", false, false, true, "mix-capture"},
        {"an absent device", pair("offline-preview"), "mix-capture", false, false, false, "mix-capture"},
        {"the preview plays the live mix", pair("usb", 2, 3), "mix-capture", true, false, true, "mix-live"},
    };
    for (const Case &c : cases) {
        core().savedPreviewOutput = c.chosen;
        core().savedPreviewMix = c.previewMix;
        core().settings.previewLive = c.previewLive;
        const QJsonObject selection = runtime->previewSelection();
        EXPECT_EQ(selection.value("mixId").toString(), c.mixId) << c.name;
        EXPECT_EQ(selection.value("followsMonitor").toBool(), c.chosen.isEmpty()) << c.name;
        // Holds in every row because no session is running.
        EXPECT_FALSE(selection.value("online").toBool()) << c.name;
        const QJsonArray blocks = runtime->sessionBindings();
        const QJsonObject m = blocks.at(0).toObject();
        const QJsonObject o = blocks.at(1).toObject();
        EXPECT_TRUE(m.value("localMonitor").toBool()) << c.name << ": the monitor binding is always local";
        EXPECT_EQ(m.value("preview").toBool(), c.monitorIsPreview) << c.name;
        EXPECT_EQ(o.value("preview").toBool(), c.otherIsPreview) << c.name;
        EXPECT_EQ(o.value("localMonitor").toBool(), c.otherIsPreview) << c.name;
        // A binding on the preview pair reports the mix the preview plays there: the second one is
        // saved with mix-live but shows mix-capture in rows two and three. Off that pair it keeps
        // its own mix.
        EXPECT_EQ(o.value("effectiveMixId").toString(), c.otherIsPreview ? c.mixId : QString("mix-live")) << c.name;
    }
}

TEST_F(BindingState, PreviewGainInDecibels)
{
    // Half gain is about -6.02 dB. Zero, negative and NaN gains have no decibel value and must
    // give JSON null. A missing key would read as undefined, which does not equal null, so the key
    // itself has to be there.
    const struct
    {
        float gain;
        QJsonValue gainDb;
    } cases[] = {
        {1.0f, 0.0},
        {0.5f, 20 * std::log10(0.5)},
        {0.0f, QJsonValue()},
        {-0.5f, QJsonValue()},
        {std::numeric_limits<float>::quiet_NaN(), QJsonValue()},
    };
    for (const auto &c : cases) {
        core().previewGain = c.gain;
        EXPECT_EQ(runtime->previewSelection().value("gainDb"), c.gainDb) << c.gain;
    }
    // The gain is still NaN from the last row, so muting is reported independently of a usable
    // gain.
    core().previewMuted = true;
    EXPECT_TRUE(runtime->previewSelection().value("muted").toBool());
}

TEST_F(BindingState, ARunningSessionShowsWhatItOpenedAndWhatIsConnected)
{
    const QJsonObject chosen = output("binding-live", "mix-live", "usb");
    const QJsonObject fallback = output("binding-live", "mix-live", "phones");
    core().savedOutputBindings = {chosen};
    // Setting the flag is enough for the runtime to consult the applied bindings and the status
    // copy; no session is started.
    core().running = true;

    struct Case
    {
        const char *name;
        QJsonArray opened;
        QJsonArray paths;
        QString endpoint;
        bool preferred;
        bool online;
    };
    // Opened bindings are matched to the saved one by id. In the fallback row two opened entries
    // share binding-live, and the one on phones is shown. In the last row binding-x has another
    // id, so the block keeps usb and its own path decides. A path on usb with left 2 does not
    // serve a binding with left 0.
    const Case cases[] = {
        {"opened as chosen, connected", {chosen}, {path("usb", 0, false, true)}, "usb", false, true},
        {"opened as chosen, disconnected", {chosen}, {path("usb", 0, false, false)}, "usb", false, false},
        {"no path for it", {chosen}, {path("usb", 2, false, true)}, "usb", false, false},
        {"a fallback device", {chosen, fallback}, {path("phones", 0, false, true)}, "phones", true, true},
        {"another binding's fallback", {output("binding-x", "mix-live", "phones")}, {path("usb", 0, false, true)},
         "usb", false, true},
    };
    for (const Case &c : cases) {
        core().appliedOutputBindings = c.opened;
        core().audioStatus = {{"outputs", c.paths}};
        const QJsonObject b = first();
        EXPECT_EQ(b.value("endpointId").toString(), c.endpoint) << c.name;
        // The key must be absent, not just equal to endpointId, when the session opened the chosen
        // device.
        EXPECT_EQ(b.contains("preferredEndpointId"), c.preferred) << c.name;
        if (c.preferred)
            EXPECT_EQ(b.value("preferredEndpointId").toString(), "usb") << c.name;
        EXPECT_EQ(b.value("online").toBool(), c.online) << c.name;
    }

    // The running session's own monitor pair, and whether its monitor path is connected.
    core().savedOutputBindings = {output("binding-monitor", "mix-monitor", "usb")};
    // No preview output is chosen, so the preview follows the monitor binding. It was saved on usb
    // but opened on phones, hence the two endpoint keys expected below.
    core().appliedOutputBindings = {output("binding-monitor", "mix-monitor", "phones")};
    core().audioStatus = {{"outputs", QJsonArray{path("phones", 0, true, false), path("phones", 0, true, true)}}};
    QJsonObject selection = runtime->previewSelection();
    EXPECT_EQ(selection.value("endpointId").toString(), "phones");
    EXPECT_EQ(selection.value("preferredEndpointId").toString(), "usb");
    EXPECT_TRUE(selection.value("online").toBool()) << "the last matching monitor path decides";
    // An applied preview pair takes precedence over the applied monitor binding. It equals the
    // saved usb pair, so no preferred device is named, and it is offline because the status copy
    // lists paths on phones alone.
    core().appliedPreview = pair("usb");
    selection = runtime->previewSelection();
    EXPECT_EQ(selection.value("endpointId").toString(), "usb");
    EXPECT_FALSE(selection.contains("preferredEndpointId"));
    EXPECT_FALSE(selection.value("online").toBool());
}

TEST_F(BindingState, VirtualSlotsAndLookalikes)
{
    core().running = true;
    // The slot table holds a mix's numeric graph id, not its text id.
    core().virtualSlotMixes[2] = SessionModel::graphId("mix-live");
    core().audioStatus = {{"outputs", QJsonArray{path("PARV-ENDPOINT:live", 0, false, true),
                                                 path("parv-endpoint:mix3", 0, false, true)}}};
    const struct
    {
        QJsonObject binding;
        bool online;
    } cases[] = {
        // No transport runs here, so no slot is online, whatever the status copy lists.
        {output("b", "mix-live", "parv-endpoint:mix3"), false},
        {output("b", "mix-capture", "parv-endpoint:mix3"), false},
        // Not slot ids: matched as physical endpoints.
        {output("b", "mix-live", "PARV-ENDPOINT:live"), true},
        {output("b", "mix-live", "parv-endpoint:"), false},
    };
    // The third row turns online through an exact match with the upper-case path, so the slot
    // prefix is case-sensitive. The fourth has the prefix but no slot name, and no listed path
    // carries that device id.
    for (const auto &c : cases) {
        core().savedOutputBindings = {c.binding};
        EXPECT_EQ(first().value("online").toBool(), c.online) << c.binding.value("endpointId").toString().toStdString();
    }
}

TEST_F(BindingState, AnInputIsOnlineWhenItsSourcePathIsConnected)
{
    const QJsonObject binding{{"sourceId", "source-mic"}, {"endpointId", "mic"}, {"left", 0}, {"right", 0}};
    core().savedInputBindings = {binding};
    // The status copy names a source by its graph id written as decimal text, while the binding
    // uses the text id. Without this conversion no row could match.
    const QString source = QString::number(SessionModel::graphId("source-mic"));
    const struct
    {
        const char *name;
        bool running;
        QJsonObject entry;
        bool online;
    } cases[] = {
        {"connected", true, {{"source", source}, {"deviceId", "mic"}, {"connected", true}}, true},
        {"disconnected", true, {{"source", source}, {"deviceId", "mic"}, {"connected", false}}, false},
        {"another device", true, {{"source", source}, {"deviceId", "usb"}, {"connected", true}}, false},
        {"another source", true, {{"source", "7"}, {"deviceId", "mic"}, {"connected", true}}, false},
        {"audio stopped", false, {{"source", source}, {"deviceId", "mic"}, {"connected", true}}, false},
    };
    for (const auto &c : cases) {
        core().running = c.running;
        core().audioStatus = {{"inputs", QJsonArray{c.entry}}};
        // Source and device must both match and the path must be connected while audio runs.
        // Comparing the whole array also shows that no preferred device is named while nothing has
        // been applied.
        EXPECT_EQ(runtime->sourceBindings(), QJsonArray{with(binding, {{"online", c.online}})}) << c.name;
    }
    // A running session that opened the source on another input shows it, with the chosen one.
    core().running = true;
    // The sourceId is kept, which lets the opened binding be matched to the saved one; the device
    // is the one difference.
    const QJsonObject opened = with(binding, {{"endpointId", "usb"}});
    core().appliedInputBindings = {opened};
    EXPECT_EQ(runtime->sourceBindings().first().toObject().value("preferredEndpointId"), QJsonValue("mic"));
}
