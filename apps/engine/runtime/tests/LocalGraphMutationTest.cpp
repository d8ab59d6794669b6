/*
 * Feeds edit objects, parsed from JSON text, to the check that decides whether an edit counts as
 * local, and compares each answer with the expected one.
 */
#include "runtime/LocalGraphMutation.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

using parv::engine::localGraphMutation;

namespace {

TEST(LocalGraphMutation, OnlyBareRemovalsAndFlagSwitches)
{
    struct Case {
        const char *edit;
        bool local;
    };
    // Near misses sit beside the accepted forms: an extra key, a number as id or an owner without
    // its type turns a removal down. A patch passes with the enabled flag alone, or for a mix with
    // excludedSourceIds beside it; gainDb or an empty patch fails, and so does the same flag on a
    // source.
    const Case cases[] = {
        {R"({"action":"source.remove","id":"s"})", true},
        {R"({"action":"mix.remove","id":"m"})", true},
        {R"({"action":"source.remove","id":"s","why":1})", false},
        {R"({"action":"source.remove","id":7})", false},
        {R"({"action":"effect.remove","id":"e","ownerId":"c","ownerType":"channel"})", true},
        {R"({"action":"effect.remove","id":"e","ownerId":"c"})", false},
        {R"({"action":"channel.update","id":"c","patch":{"enabled":false}})", true},
        {R"({"action":"mix.update","id":"m","patch":{"excludedSourceIds":[],"enabled":true}})", true},
        {R"({"action":"mix.update","id":"m","patch":{"excludedSourceIds":[],"gainDb":0}})", false},
        {R"({"action":"send.update","id":"s","patch":{}})", false},
        {R"({"action":"effect.update","id":"e","ownerId":"c","ownerType":"channel","patch":{"enabled":true}})", true},
        {R"({"action":"effect.update","id":"e","ownerId":"c","ownerType":"channel","patch":{"excludedSourceIds":[]}})", false},
        {R"({"action":"source.update","id":"s","patch":{"enabled":true}})", false},
        {R"({"action":"channel.add","item":{}})", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(localGraphMutation(QJsonDocument::fromJson(c.edit).object()), c.local) << c.edit;
}

} // namespace
