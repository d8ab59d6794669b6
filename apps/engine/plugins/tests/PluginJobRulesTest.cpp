// The shared decisions of the plug-in jobs, each as one table of cases.

#include "plugins/PluginJobRules.h"
#include "plugins/PluginRunSafety.h"

#include "parv/testing/ScriptedPlugin.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

using namespace parv;
using engine::editorMatches;
using engine::needsRecovery;
using engine::pluginErrorRequiresCancel;
using engine::queueAfterParameterRefresh;
using plugins::PluginStatus;

// The disabled flag asks for recovery with or without a plug-in. Otherwise, when a plug-in exists,
// its status and control decide and the error text is ignored: Ready beside the error "x" gives
// false. When there is none, the error text decides, so an empty one gives false and a filled one
// gives true.
TEST(PluginJobRules, NeedsRecovery)
{
    // None hands needsRecovery a null pointer, so the status column of those rows never reaches
    // it. NoControl hands over a real plug-in whose control is switched off, which needs recovery
    // even at status Ready.
    enum Plugin { None, Live, NoControl };
    const struct
    {
        const char *name;
        Plugin plugin;
        PluginStatus status;
        bool disabled;
        const char *error;
        bool needed;
    } cases[] = {
        {"ready", Live, PluginStatus::Ready, false, "", false},
        {"late", Live, PluginStatus::Late, false, "", false},
        {"starting", Live, PluginStatus::Starting, false, "", false},
        {"disabled with a plug-in", Live, PluginStatus::Ready, true, "", true},
        {"control unavailable", NoControl, PluginStatus::Ready, false, "", true},
        {"crashed", Live, PluginStatus::Crashed, false, "", true},
        {"deadline overload", Live, PluginStatus::DeadlineOverload, false, "", true},
        {"cancelled", Live, PluginStatus::Cancelled, false, "", true},
        {"transport held", Live, PluginStatus::TransportHeld, false, "", true},
        {"control unresponsive", Live, PluginStatus::ControlUnresponsive, false, "", true},
        {"restart required", Live, PluginStatus::RestartRequired, false, "", false},
        {"an error beside a plug-in", Live, PluginStatus::Ready, false, "x", false},
        {"no plug-in, no error", None, PluginStatus::Starting, false, "", false},
        {"no plug-in, an error", None, PluginStatus::Starting, false, "插件文件缺失", true},
        {"no plug-in, disabled", None, PluginStatus::Starting, true, "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        parv::testing::ScriptedPlugin plugin;
        plugin.setStatus(c.status);
        plugin.setControlAvailable(c.plugin != NoControl);
        EXPECT_EQ(needsRecovery(c.plugin == None ? nullptr : &plugin, nullptr, c.disabled, QString::fromUtf8(c.error)),
                  c.needed);
    }
}

// Both kinds matter: transferState queues behind parameterRefresh but not behind pluginParameter,
// and pluginParameter queues neither behind itself nor behind an empty running kind. prepare is
// refused even behind a refresh, so the rule selects kinds instead of letting everything wait.
TEST(PluginJobRules, QueueAfterParameterRefresh)
{
    const QJsonObject close{{"open", false}};
    const QJsonObject open{{"open", true}};
    // The text "false" is not the boolean false. A pluginEditor job queues only as a real close
    // request, so this one is answered like open.
    const QJsonObject closeAsText{{"open", "false"}};
    const struct
    {
        const char *kind;
        QJsonObject args;
        const char *running;
        bool queued;
    } cases[] = {
        {"pluginParameter", {}, "parameterRefresh", true},
        {"pluginStateSave", {}, "parameterRefresh", true},
        {"duplicateState", {}, "parameterRefresh", true},
        {"pluginEditor", close, "parameterRefresh", true},
        {"pluginEditor", open, "parameterRefresh", false},
        {"pluginEditor", closeAsText, "parameterRefresh", false},
        {"captureState", {}, "parameterRefresh", true},
        {"transferState", {}, "parameterRefresh", true},
        {"privacyState", {}, "parameterRefresh", true},
        {"transferState", {}, "pluginParameter", false},
        {"prepare", {}, "parameterRefresh", false},
        {"pluginParameter", {}, "pluginParameter", false},
        {"pluginParameter", {}, "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " behind " + c.running);
        EXPECT_EQ(queueAfterParameterRefresh(c.kind, c.args, c.running), c.queued);
    }
}

// Instance, session and generation must be text equal to the plain decimal form of 12, 3 and the
// metadata's generation; JSON numbers, signs and leading zeros fail. The object must have exactly
// the four keys, so one too many or one too few also fails.
TEST(PluginJobRules, EditorMatches)
{
    // editorOpen is true here, yet the row with open false still matches: open has to be a bool,
    // but its value is not compared with the metadata.
    const QJsonObject metadata{{"editorGeneration", "7"}, {"editorOpen", true}};
    // Text that does not parse gives a null document, whose object() is empty. A row must
    // therefore hold well-formed JSON to test what its name says, above all where a mismatch is
    // expected.
    const auto editor = [](const char *json) { return QJsonValue(QJsonDocument::fromJson(json).object()); };
    const struct
    {
        const char *name;
        QJsonValue expected;
        bool matches;
    } cases[] = {
        {"the open editor", editor(R"({"instance":"12","session":"3","generation":"7","open":true})"), true},
        {"closed flag still a bool", editor(R"({"instance":"12","session":"3","generation":"7","open":false})"), true},
        {"generation 0", editor(R"({"instance":"12","session":"3","generation":"0","open":true})"), false},
        {"generation 007", editor(R"({"instance":"12","session":"3","generation":"007","open":true})"), false},
        {"generation +7", editor(R"({"instance":"12","session":"3","generation":"+7","open":true})"), false},
        {"generation as a number", editor(R"({"instance":"12","session":"3","generation":7,"open":true})"), false},
        {"a fifth key", editor(R"({"instance":"12","session":"3","generation":"7","open":true,"x":1})"), false},
        {"a key missing", editor(R"({"instance":"12","session":"3","generation":"7"})"), false},
        {"open as text", editor(R"({"instance":"12","session":"3","generation":"7","open":"true"})"), false},
        {"another instance", editor(R"({"instance":"13","session":"3","generation":"7","open":true})"), false},
        {"instance as a number", editor(R"({"instance":12,"session":"3","generation":"7","open":true})"), false},
        {"another session", editor(R"({"instance":"12","session":"4","generation":"7","open":true})"), false},
        {"another generation", editor(R"({"instance":"12","session":"3","generation":"8","open":true})"), false},
        {"not an object", QJsonValue("12"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(editorMatches(c.expected, 12, 3, metadata), c.matches);
    }
    // The generation must also be a valid 64-bit number.
    const QJsonObject huge{{"editorGeneration", "18446744073709551616"}};
    // Both sides carry the same text, 2^64, so a plain comparison would match; the refusal has to
    // come from the range check.
    EXPECT_FALSE(editorMatches(editor(R"({"instance":"12","session":"3","generation":"18446744073709551616",
                                          "open":true})"), 12, 3, huge));
    // 2^64 - 1 is the last value an unsigned 64-bit generation can hold. This metadata has no
    // editorOpen and still matches, so the match does not depend on that key.
    const QJsonObject largest{{"editorGeneration", "18446744073709551615"}};
    EXPECT_TRUE(editorMatches(editor(R"({"instance":"12","session":"3","generation":"18446744073709551615",
                                         "open":true})"), 12, 3, largest));
}

// With status Ready the kind decides: pluginStateSave and reconfigure cancel, pluginParameter does
// not, and parameterRefresh does not even when forced. TransportHeld and Paused cancel the kinds
// shown here only when forced, while Crashed cancels a pluginParameter job without force.
TEST(PluginJobRules, PluginErrorRequiresCancel)
{
    const struct
    {
        const char *kind;
        PluginStatus status;
        bool force;
        bool cancel;
    } cases[] = {
        {"pluginStateSave", PluginStatus::TransportHeld, false, false},
        {"pluginStateSave", PluginStatus::TransportHeld, true, true},
        {"pluginParameter", PluginStatus::ControlUnresponsive, false, false},
        {"parameterRefresh", PluginStatus::Ready, true, false},
        {"parameterRefresh", PluginStatus::Late, false, false},
        {"pluginParameter", PluginStatus::Ready, false, false},
        {"pluginEditor", PluginStatus::Paused, false, false},
        {"pluginEditor", PluginStatus::Paused, true, true},
        {"pluginParameter", PluginStatus::Crashed, false, true},
        {"pluginStateSave", PluginStatus::Ready, false, true},
        {"reconfigure", PluginStatus::Ready, false, true},
    };
    for (const auto &c : cases) {
        // Two pairs of rows differ in force alone, so the trace needs all three parts to name the
        // failing row.
        SCOPED_TRACE(std::string(c.kind) + " " + plugins::statusName(c.status) + (c.force ? " forced" : ""));
        EXPECT_EQ(pluginErrorRequiresCancel(c.kind, c.status, c.force), c.cancel);
    }
}
