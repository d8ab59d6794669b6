// The document lookups the plug-in instances share, and where the worker program is found.

#include "plugins/PluginDescription.h"
#include "plugins/WorkerLocation.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

using namespace parv::plugins;

namespace {

// Each effect covers one case of the lookup: no enable key, a false one, one that is not a
// boolean, another effect type, and an id present in both a channel and a send with opposite
// flags.
QJsonObject document()
{
    return QJsonDocument::fromJson(R"({
        "channels": [{"id": "mic", "effects": [
            {"id": "fx-on", "type": "vst3", "parameters": {"modulePath": "/a.vst3"}},
            {"id": "fx-off", "type": "vst3", "enabled": false},
            {"id": "fx-odd", "type": "vst3", "enabled": "no"},
            {"id": "fx-eq", "type": "equalizer", "enabled": true},
            {"id": "fx-twice", "type": "vst3", "enabled": false}]}],
        "sends": [{"id": "s", "effects": [{"id": "fx-twice", "type": "vst3", "enabled": true},
                                          {"id": "fx-send", "type": "vst3", "enabled": true}]}],
        "mixes": [{"id": "m", "effects": [{"id": "fx-mix", "type": "vst3"}]}]
    })").object();
}

} // namespace

// Only a VST3 effect counts as enabled, and only a boolean false turns it off: the string "no"
// leaves fx-odd on. The equalizer is found but never enabled as a plug-in, and an unknown id gives
// an empty object and false.
TEST(PluginDescription, FindsTheFirstEffectAndAppliesTheEnableRule)
{
    const struct
    {
        const char *id;
        bool found;
        bool enabled;
    } cases[] = {
        {"fx-on", true, true},      {"fx-off", true, false},   {"fx-odd", true, true},
        {"fx-eq", true, false},     {"fx-twice", true, false}, // the channel's comes before the send's
        {"fx-send", true, true},    {"fx-mix", true, true},    {"nobody", false, false},
    };
    const QJsonObject doc = document();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        const QJsonObject found = pluginDescription(doc, QString::fromLatin1(c.id));
        EXPECT_EQ(!found.isEmpty(), c.found);
        if (c.found)
            EXPECT_EQ(found.value("id").toString(), QString::fromLatin1(c.id));
        EXPECT_EQ(pluginEnabled(doc, QString::fromLatin1(c.id)), c.enabled);
    }
    // The fallback is true, so false can only be the value stored in the channel's entry.
    EXPECT_EQ(pluginDescription(doc, "fx-twice").value("enabled").toBool(true), false);
}

TEST(PluginDescription, ConfigurationsDifferOnlyBeyondLatencyAndTail)
{
    // The tail key is absent here, so that row compares a present key with a missing one.
    const QJsonObject base{{"modulePath", "/a.vst3"}, {"values", QJsonObject{{"7", 0.5}}}, {"latencyFrames", 0}};
    const struct
    {
        const char *change;
        const char *key;
        QJsonValue value;
        bool same;
    } cases[] = {
        {"latency", "latencyFrames", 128, true},
        {"tail", "tailFrames", 48000, true},
        {"a value", "values", QJsonObject{{"7", 0.25}}, false},
        {"the state", "state", "c3RhdGU=", false},
        {"the module", "modulePath", "/b.vst3", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.change);
        QJsonObject changed = base;
        changed.insert(QLatin1String(c.key), c.value);
        EXPECT_EQ(samePluginConfiguration(base, changed), c.same);
        // Asked both ways round, as a key may exist on one side only.
        EXPECT_EQ(samePluginConfiguration(changed, base), c.same);
    }
}

TEST(WorkerLocation, BesideTheProgramElseTheBuildTreePlace)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString build = dir.path() + "/apps/plugin-worker/ParvPluginWorker";
    EXPECT_EQ(workerPath(dir.path()), build); // neither exists: still the build-tree place
    ASSERT_TRUE(QDir(dir.path()).mkpath("apps/plugin-worker"));
    // The temporary closes at the end of the statement, leaving an empty file without execute
    // permission; its existence is enough for the lookup.
    QFile(build).open(QIODevice::WriteOnly);
    EXPECT_EQ(workerPath(dir.path()), build);
    QFile beside(dir.path() + "/ParvPluginWorker");
    ASSERT_TRUE(beside.open(QIODevice::WriteOnly));
    beside.close();
    // Both files exist now, so this shows which place wins.
    EXPECT_EQ(workerPath(dir.path()), dir.path() + "/ParvPluginWorker");
}
