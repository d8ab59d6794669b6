/*
 * Collects the plug-in instances of a candidate and a formal configuration and checks that an
 * instance found twice, across the two or within one, is refused. The configurations share
 * SnapshotPlugin objects through shared pointers, so identity is decided by the object and not by
 * its settings. Accepted instances come back in order with a snapshot of their state.
 */
#include "audio/ComparisonInstances.h"
#include "SnapshotPlugin.h"

#include "session/SessionConfig.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using parv::engine::ComparedPlugin;
using parv::engine::collectComparedInstances;
using parv::session::Config;
using parv::session::Effect;
using parv::testing::SnapshotPlugin;

Effect pluginEffect(const std::shared_ptr<SnapshotPlugin> &plugin)
{
    Effect e;
    e.plugin = plugin;
    return e;
}

TEST(ComparisonInstances, EveryInstanceServesOneSideOnly)
{
    auto a = std::make_shared<SnapshotPlugin>();
    auto b = std::make_shared<SnapshotPlugin>();
    auto c = std::make_shared<SnapshotPlugin>();
    // Set before collecting, so that the last check can recognise this state in the snapshot.
    a->state.parameterRevision = 11;
    struct Row {
        const char *name;
        Config candidate;
        Config formal;
        bool distinct;
        std::vector<parv::plugins::IsolatedPlugin *> listed;
    };
    Config candidate;
    // The first effect has no plug-in and must add no entry: the expected list has b directly at
    // the front.
    candidate.channels.push_back({.nodeId = 1, .effects = {Effect{}, pluginEffect(b)}});
    candidate.mixes.push_back({.nodeId = 5, .effects = {pluginEffect(c)}});
    Config formal;
    formal.sends.push_back({.nodeId = 3, .effects = {pluginEffect(a)}});
    // Copying a configuration copies the shared pointers, so sharing still refers to the same a
    // and adds the candidate's own b.
    Config sharing = formal;
    sharing.mixes.push_back({.nodeId = 6, .effects = {pluginEffect(b)}});
    Config twice;
    twice.channels.push_back({.nodeId = 1, .effects = {pluginEffect(a), pluginEffect(a)}});
    const Row rows[] = {
        {"distinct instances, candidate first", candidate, formal, true, {b.get(), c.get(), a.get()}},
        {"no plug-ins", Config{}, Config{}, true, {}},
        {"the formal graph uses the candidate's instance", candidate, sharing, false, {}},
        {"one graph uses an instance twice", twice, Config{}, false, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<ComparedPlugin> plugins;
        EXPECT_EQ(collectComparedInstances(row.candidate, row.formal, plugins), row.distinct);
        // After a refusal the contents of the list are not checked.
        if (!row.distinct)
            continue;
        ASSERT_EQ(plugins.size(), row.listed.size());
        for (std::size_t i = 0; i < plugins.size(); ++i)
            EXPECT_EQ(plugins[i].plugin, row.listed[i]);
    }
    std::vector<ComparedPlugin> plugins;
    ASSERT_TRUE(collectComparedInstances(Config{}, formal, plugins));
    EXPECT_EQ(plugins[0].snapshot.parameterRevision, 11u); // the snapshot is taken at preparation
}

} // namespace
