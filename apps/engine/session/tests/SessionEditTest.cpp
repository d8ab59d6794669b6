/*
 * Sends edit requests to a SessionModel and checks both the reply and the document that results.
 * An edit is an action string such as "mix.move" plus a JSON payload; apply() answers with a bool
 * and an error text, and the tests then read model.document() to see what changed. A table of
 * single requests pins the exact messages, while the later tests chain several edits on one model,
 * so their steps depend on order. Those tests start from the document of a newly built
 * SessionModel and rely on its ids, such as "mix-live" and "channel-mic", and on its array order.
 */
#include "QtPrinters.h"
#include "SessionTestDocuments.h"

#include "session/EqOwnership.h"
#include "session/SessionModel.h"

#include <gtest/gtest.h>

using namespace parv::engine;
using parv::testing::findById;
using parv::testing::gainEffect;
using parv::testing::json;
using parv::testing::withItem;

namespace {

// Reduces an array of objects to their ids in array order, so one list comparison checks content
// and order together. A value that is not an array gives an empty list, and an entry without an id
// gives an empty string, not a gap.
QStringList ids(const QJsonValue &array)
{
    QStringList result;
    for (const QJsonValue &value : array.toArray())
        result.append(value.toObject().value("id").toString());
    return result;
}

// One request and its expected reply. The strings are UTF-8, and the payload is JSON text that is
// parsed only when the case runs.
struct EditCase {
    const char *name;
    // Written as object, dot, verb. The first table rows show that no dot or a second dot is a
    // format error, while an empty half is reported as an unknown object or verb.
    const char *action;
    const char *payload;
    const char *error; // nullptr: accepted
};

// Holds no state of its own. The model is built in the test body, so one row cannot affect another
// and rows may be added or reordered freely.
class SessionEditTable : public ::testing::TestWithParam<EditCase> {};

// Every refused edit leaves the model exactly as it was.
TEST_P(SessionEditTable, RepliesWithItsMessage)
{
    const EditCase &c = GetParam();
    SessionModel model;
    const QJsonObject before = model.document();
    // Starts non-empty so that the accepted branch proves apply() clears the text. With an empty
    // start, a success that never touched the error would pass too.
    QString error = "stale";
    const bool ok = model.apply(QString::fromUtf8(c.action), json(c.payload), error);
    if (c.error) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, QString::fromUtf8(c.error));
        // Compares the whole document, so a partial change made before the refusal would show up
        // here.
        EXPECT_EQ(model.document(), before);
    } else {
        EXPECT_TRUE(ok) << error.toStdString();
        EXPECT_TRUE(error.isEmpty());
    }
}

// Messages are compared in full, so a changed wording in the model needs the same change here. The
// first field becomes the test name and must be unique and made of letters, digits or underscores.
// Index limits differ by verb: a move among three mixes accepts 0 to 2, so 3 is refused, whereas
// an add may also name the end of the chain, so index 0 fits the empty chain of "mix-live" and 1
// does not.
INSTANTIATE_TEST_SUITE_P(
    Requests, SessionEditTable,
    ::testing::Values(
        EditCase{"twoDots", "source.add.x", R"({"item":{}})", "会话操作格式无效"},
        EditCase{"noDot", "sourceadd", R"({"item":{}})", "会话操作格式无效"},
        EditCase{"emptyObject", ".add", R"({"item":{}})", "未知会话对象"},
        EditCase{"capitalObject", "Source.add", R"({"item":{}})", "未知会话对象"},
        EditCase{"emptyVerb", "mix.", R"({"id":"mix-live"})", "未知会话操作"},
        EditCase{"extraKey", "source.add", R"({"item":{},"index":0})", "未知字段：index"},
        EditCase{"missingKey", "source.update", R"({"id":"source-mic"})", "对象缺少必需字段"},
        EditCase{"itemNotObject", "channel.add", R"({"item":[]})", "添加对象需要 item"},
        EditCase{"protectionOff", "mix.add", R"({"item":{"protection":{"enabled":false}}})", "输出末级保护固定开启，不能关闭"},
        EditCase{"protectionOffUpdate", "mix.update",
                 R"({"id":"mix-live","patch":{"protection":{"enabled":false,"ceilingDb":-1,"releaseMs":80,"truePeak":true,"lookaheadMs":2}}})",
                 "输出末级保护固定开启，不能关闭"},
        EditCase{"protectionPartial", "mix.update", R"({"id":"mix-live","patch":{"protection":{"ceilingDb":-2}}})",
                 "对象缺少必需字段"},
        EditCase{"updateMissing", "channel.update", R"({"id":"ghost","patch":{}})", "对象不存在或 patch 无效"},
        EditCase{"patchNotObject", "channel.update", R"({"id":"channel-mic","patch":1})", "对象不存在或 patch 无效"},
        EditCase{"patchId", "channel.update", R"({"id":"channel-mic","patch":{"id":"channel-mic"}})", "不能修改稳定标识"},
        EditCase{"explicitNotBool", "channel.update", R"({"id":"channel-mic","patch":{"sourceBindingExplicit":1}})",
                 "开关必须为布尔值"},
        EditCase{"removeMissing", "send.remove", R"({"id":"ghost"})", "对象不存在"},
        EditCase{"moveMissing", "mix.move", R"({"id":"ghost","index":0})", "对象不存在"},
        EditCase{"moveToLength", "mix.move", R"({"id":"mix-live","index":3})", "数值类型或范围无效"},
        EditCase{"moveFraction", "mix.move", R"({"id":"mix-live","index":0.5})", "数值类型或范围无效"},
        EditCase{"renameChannel", "channel.update", R"({"id":"channel-mic","patch":{"name":"人声"}})", nullptr},
        EditCase{"badGain", "send.update", R"({"id":"send-mic-live","patch":{"gainDb":13}})", "数值类型或范围无效"},
        EditCase{"duplicateSend", "send.add", R"({"item":{"channelId":"channel-mic","mixId":"mix-live"}})",
                 "会话图无效：duplicate channel-to-mix send"},
        EditCase{"sendToCapture", "send.add", R"({"item":{"channelId":"channel-mic","mixId":"mix-capture"}})", nullptr},
        EditCase{"sixthMix", "mix.add", R"({"item":{}})", nullptr},
        // Effect actions.
        EditCase{"effectUnknownKey", "effect.add", R"({"ownerType":"channel","ownerId":"channel-mic","item":{},"x":1})",
                 "未知字段：x"},
        EditCase{"effectNoOwner", "effect.add", R"({"ownerId":"channel-mic","item":{}})", "效果操作缺少所属对象"},
        EditCase{"effectVerb", "effect.swap", R"({"ownerType":"channel","ownerId":"channel-mic"})", "未知效果操作"},
        EditCase{"effectVerbKeys", "effect.remove", R"({"ownerType":"channel","ownerId":"channel-mic","id":"a","index":0})",
                 "未知字段：index"},
        EditCase{"effectRemoveMissingId", "effect.remove", R"({"ownerType":"channel","ownerId":"channel-mic"})",
                 "对象缺少必需字段"},
        EditCase{"effectOnSource", "effect.add", R"({"ownerType":"source","ownerId":"source-mic","item":{}})",
                 "效果所属对象无效"},
        EditCase{"effectOwnerMissing", "effect.add", R"({"ownerType":"mix","ownerId":"ghost","item":{}})",
                 "效果所属对象不存在"},
        EditCase{"effectItemMissing", "effect.add", R"({"ownerType":"mix","ownerId":"mix-live"})", "添加效果需要 item"},
        EditCase{"effectOwnership", "effect.add", R"({"ownerType":"mix","ownerId":"mix-live","item":{"eqOwnership":{}}})",
                 "手动添加效果不能授予自动调音所有权"},
        EditCase{"effectPitch", "effect.add", R"({"ownerType":"mix","ownerId":"mix-live","item":{"type":"pitch"}})",
                 "修音功能已移除"},
        EditCase{"effectUnregistered", "effect.add",
                 R"({"ownerType":"mix","ownerId":"mix-live","item":{"type":"free.unheard"}})", "尚未注册的效果不能新建"},
        EditCase{"effectProUnregistered", "effect.add",
                 R"({"ownerType":"mix","ownerId":"mix-live","item":{"type":"pro.unheard"}})", "尚未注册的效果不能新建"},
        EditCase{"effectIndexBeyond", "effect.add", R"({"ownerType":"mix","ownerId":"mix-live","item":{},"index":1})",
                 "数值类型或范围无效"},
        EditCase{"effectIndexEnd", "effect.add", R"({"ownerType":"mix","ownerId":"mix-live","item":{},"index":0})", nullptr},
        EditCase{"effectUpdateMissing", "effect.update",
                 R"({"ownerType":"send","ownerId":"send-mic-live","id":"ghost","patch":{}})", "效果实例或 patch 无效"},
        EditCase{"effectUpdateType", "effect.update",
                 R"({"ownerType":"send","ownerId":"send-mic-live","id":"voice-live","patch":{"type":"gain"}})",
                 "不能修改效果标识、类型或来源所有权"},
        EditCase{"effectUpdateBadVoice", "effect.update",
                 R"({"ownerType":"send","ownerId":"send-mic-live","id":"voice-live","patch":{"parameters":{"gain":"loud"}}})",
                 "参数类型或范围无效：gain"},
        EditCase{"effectRemoveMissing", "effect.remove", R"({"ownerType":"send","ownerId":"send-mic-live","id":"ghost"})",
                 "效果实例不存在"},
        EditCase{"effectMoveBeyond", "effect.move",
                 R"({"ownerType":"send","ownerId":"send-mic-live","id":"voice-live","index":1})", "数值类型或范围无效"},
        EditCase{"copyToSource", "effect.copy",
                 R"({"ownerType":"send","ownerId":"send-mic-live","id":"voice-live","targetType":"source","targetId":"source-mic"})",
                 "复制目标无效"},
        EditCase{"copyNoTarget", "effect.copy",
                 R"({"ownerType":"send","ownerId":"send-mic-live","id":"voice-live","targetType":"mix","targetId":"ghost"})",
                 "复制目标不存在"},
        EditCase{"copyMissing", "effect.copy",
                 R"({"ownerType":"send","ownerId":"send-mic-live","id":"ghost","targetType":"mix","targetId":"mix-live"})",
                 "效果实例不存在"},
        EditCase{"copyIndexBeyond", "effect.copy",
                 R"({"ownerType":"send","ownerId":"send-mic-live","id":"voice-live","targetType":"mix","targetId":"mix-live","index":2})",
                 "数值类型或范围无效"},
        EditCase{"duplicateUsedId", "effect.duplicate",
                 R"({"ownerType":"send","ownerId":"send-mic-live","id":"voice-live","newId":"mix-live"})", "重复标识：mix-live"},
        EditCase{"duplicateBadId", "effect.duplicate",
                 R"({"ownerType":"send","ownerId":"send-mic-live","id":"voice-live","newId":7})", "标识必须为字符串"}),
    [](const ::testing::TestParamInfo<EditCase> &info) { return std::string(info.param.name); });

// Applies an edit that is expected to succeed. EXPECT_TRUE records the action and its error text
// but does not stop the caller, so callers wrap the call in ASSERT_TRUE to end the test before
// later steps read a document that was not changed. A refusal that a test expects must call
// model.apply() directly, or it would be recorded here as a failure.
bool edit(SessionModel &model, const char *action, const QJsonObject &payload)
{
    QString error;
    const bool ok = model.apply(QString::fromUtf8(action), payload, error);
    EXPECT_TRUE(ok) << action << ": " << error.toStdString();
    return ok;
}

TEST(SessionEdits, AddedObjectsGetDefaultsAndFreshIds)
{
    SessionModel model;
    ASSERT_TRUE(edit(model, "source.add", json(R"({"item":{"name":"吉他"}})")));
    // The new source is read as the last entry because its id is generated and cannot be looked up
    // by a known name.
    const QJsonObject source = model.document().value("sources").toArray().last().toObject();
    EXPECT_TRUE(source.value("id").toString().startsWith("source-"));
    // The prefix "source-" has 7 characters and the generated rest has 36, the length of a UUID
    // written with hyphens and without braces.
    EXPECT_EQ(source.value("id").toString().size(), 7 + 36);
    EXPECT_EQ(source.value("kind").toString(), "device");
    EXPECT_EQ(source.value("identity").toString(), "");
    EXPECT_FALSE(source.value("microphone").toBool());
    // Uses contains() because value() would turn a missing key into 0 and hide whether the field
    // exists.
    EXPECT_FALSE(source.contains("gainDb"));

    ASSERT_TRUE(edit(model, "channel.add", json(R"({"item":{}})")));
    const QJsonObject channel = model.document().value("channels").toArray().last().toObject();
    EXPECT_EQ(channel.value("name").toString(), "新通道");
    EXPECT_EQ(channel.value("icon").toString(), "input");
    EXPECT_EQ(channel.value("sourceIds").toArray(), QJsonArray());
    // EXPECT_EQ on doubles is exact, with no tolerance, so the default must be this very value and
    // not a rounded one.
    EXPECT_EQ(channel.value("gainDb").toDouble(), -1.938200260161128);

    // An "id" in the item replaces the generated one.
    ASSERT_TRUE(edit(model, "mix.add", json(R"({"item":{"id":"mix-extra"}})")));
    const QJsonObject mix = findById(model.document(), "mixes", "mix-extra");
    EXPECT_EQ(mix.value("duck").toObject().value("triggerChannelId").toString(), "channel-mic");
    EXPECT_EQ(mix.value("name").toString(), "新混音");

    // Without "channel-mic" a new mix's duck has no trigger.
    ASSERT_TRUE(edit(model, "channel.remove", json(R"({"id":"channel-mic"})")));
    ASSERT_TRUE(edit(model, "mix.add", json(R"({"item":{"id":"mix-more"}})")));
    EXPECT_EQ(findById(model.document(), "mixes", "mix-more").value("duck")["triggerChannelId"].toString(), "");
}

TEST(SessionEdits, UpdatesMergeShallowlyAndMarkExplicitBindings)
{
    SessionModel model;
    // The patch says false, yet the flag ends up true: supplying "sourceIds" marks the binding as
    // explicit and overrides the value sent along with it.
    ASSERT_TRUE(edit(model, "channel.update",
                     json(R"({"id":"channel-music","patch":{"sourceIds":[],"sourceBindingExplicit":false}})")));
    EXPECT_TRUE(findById(model.document(), "channels", "channel-music").value("sourceBindingExplicit").toBool());

    // A protection patch replaces the whole object; a complete one is accepted.
    ASSERT_TRUE(edit(model, "mix.update",
                     json(R"({"id":"mix-live","patch":{"protection":{"enabled":true,"ceilingDb":-2,"releaseMs":80,"truePeak":false,"lookaheadMs":2}}})")));
    EXPECT_EQ(findById(model.document(), "mixes", "mix-live").value("protection")["ceilingDb"].toDouble(), -2.0);
}

TEST(SessionEdits, ExcludingASourceDropsTheSendsThatCarryIt)
{
    SessionModel model;
    // The exclusion applies to one mix only. "send-music-live" disappears, while
    // "send-music-monitor" stays because it leads to a different mix. The remaining sends keep
    // their order.
    ASSERT_TRUE(edit(model, "mix.update", json(R"({"id":"mix-live","patch":{"excludedSourceIds":["source-music"]}})")));
    EXPECT_EQ(ids(model.document().value("sends")),
              (QStringList{"send-mic-monitor", "send-music-monitor", "send-system-monitor", "send-effects-monitor",
                           "send-mic-live", "send-system-live", "send-effects-live"}));
}

TEST(SessionEdits, RemovalsCascade)
{
    SessionModel model;
    // The system channel takes its source and sends along; the microphone keeps its source.
    ASSERT_TRUE(edit(model, "mix.update", json(R"({"id":"mix-capture","patch":{"excludedSourceIds":["source-system"]}})")));
    ASSERT_TRUE(edit(model, "channel.remove", json(R"({"id":"channel-system"})")));
    EXPECT_FALSE(ids(model.document().value("sources")).contains("source-system"));
    EXPECT_FALSE(ids(model.document().value("sends")).contains("send-system-live"));
    EXPECT_EQ(findById(model.document(), "mixes", "mix-capture").value("excludedSourceIds").toArray(), QJsonArray());
    // A missing list also reads as an empty array, so this holds whether or not "mix-live" has the
    // key.
    EXPECT_EQ(findById(model.document(), "mixes", "mix-live").value("excludedSourceIds").toArray(), QJsonArray());

    // Removing the duck trigger switches ducking off.
    QJsonObject withDuck = withItem(model.document(), "mixes", 2, [](QJsonObject &mix) {
        // value() returns a copy, so the changed duck object must be inserted back into the mix to
        // take effect.
        QJsonObject duck = mix.value("duck").toObject();
        duck.insert("enabled", true);
        mix.insert("duck", duck);
    });
    QString error;
    // Loading replaces the model's document with the prepared one, which still contains the
    // earlier removals. The edits that follow build on it.
    ASSERT_TRUE(model.load(withDuck, error)) << error.toStdString();
    ASSERT_TRUE(edit(model, "channel.remove", json(R"({"id":"channel-mic"})")));
    EXPECT_TRUE(ids(model.document().value("sources")).contains("source-mic"));
    const QJsonObject duck = findById(model.document(), "mixes", "mix-live").value("duck").toObject();
    EXPECT_FALSE(duck.value("enabled").toBool());
    // The trigger id is cleared along with the switch, so the mix is not left pointing at a
    // channel that no longer exists.
    EXPECT_EQ(duck.value("triggerChannelId").toString(), "");
    EXPECT_FALSE(ids(model.document().value("sends")).contains("send-mic-live"));

    // Removing a mix takes its sends; the last mix cannot go.
    ASSERT_TRUE(edit(model, "mix.remove", json(R"({"id":"mix-monitor"})")));
    EXPECT_FALSE(ids(model.document().value("sends")).contains("send-effects-monitor"));
    ASSERT_TRUE(edit(model, "mix.remove", json(R"({"id":"mix-capture"})")));
    // Taken after the accepted removals, when only "mix-live" is left, so the comparison below
    // covers the refused request alone.
    const QJsonObject before = model.document();
    EXPECT_FALSE(model.apply("mix.remove", json(R"({"id":"mix-live"})"), error));
    EXPECT_EQ(error, "音源、通道、发送或混音组数量超限");
    EXPECT_EQ(model.document(), before);
}

TEST(SessionEdits, RemovedSourceLeavesEveryChannel)
{
    SessionModel model;
    // Both sends of "channel-music" go first, so that channel no longer feeds those mixes when
    // "channel-effects" takes on the same source two steps later.
    ASSERT_TRUE(edit(model, "send.remove", json(R"({"id":"send-music-monitor"})")));
    ASSERT_TRUE(edit(model, "send.remove", json(R"({"id":"send-music-live"})")));
    ASSERT_TRUE(edit(model, "channel.update",
                     json(R"({"id":"channel-effects","patch":{"sourceIds":["source-effects","source-music"]}})")));
    ASSERT_TRUE(edit(model, "mix.update", json(R"({"id":"mix-capture","patch":{"excludedSourceIds":["source-music"]}})")));
    ASSERT_TRUE(edit(model, "source.remove", json(R"({"id":"source-music"})")));
    EXPECT_EQ(findById(model.document(), "channels", "channel-music").value("sourceIds").toArray(), QJsonArray());
    // The emptied channel stays in place and counts as explicitly bound to nothing.
    EXPECT_TRUE(findById(model.document(), "channels", "channel-music").value("sourceBindingExplicit").toBool());
    EXPECT_EQ(findById(model.document(), "channels", "channel-effects").value("sourceIds").toArray(),
              QJsonArray{"source-effects"});
    EXPECT_EQ(findById(model.document(), "mixes", "mix-capture").value("excludedSourceIds").toArray(), QJsonArray());
    // Cleaning up must not add an empty list to a mix that has none. contains() is needed, since
    // value() would read both cases as an empty array.
    EXPECT_FALSE(findById(model.document(), "mixes", "mix-live").contains("excludedSourceIds"));
}

TEST(SessionEdits, MoveEndsAtTheIndex)
{
    SessionModel model;
    // The index is the final position, counted after the item is taken out. Without "mix-monitor"
    // the list is capture, live, and inserting at 2 puts it last. Counting in the old list would
    // have placed it between the two.
    ASSERT_TRUE(edit(model, "mix.move", json(R"({"id":"mix-monitor","index":2})")));
    EXPECT_EQ(ids(model.document().value("mixes")), (QStringList{"mix-capture", "mix-live", "mix-monitor"}));
}

// Adds the owner fields to an effect request. The owner is written "type:id", so "mix:mix-live"
// becomes ownerType "mix" and ownerId "mix-live". Only the first colon splits, and owner fields
// already present in the rest are overwritten.
QJsonObject effectPayload(const char *owner, const QJsonObject &rest)
{
    QJsonObject payload = rest;
    payload.insert("ownerType", QString::fromUtf8(owner).section(':', 0, 0));
    payload.insert("ownerId", QString::fromUtf8(owner).section(':', 1));
    return payload;
}

// Lists the types of an owner's effects in chain order. Types are used because effects added
// without an id get generated ones that a test cannot predict.
QStringList chainTypes(const SessionModel &model, const char *array, const char *id)
{
    QStringList result;
    for (const QJsonValue &effect : findById(model.document(), array, id).value("effects").toArray())
        result.append(effect.toObject().value("type").toString());
    return result;
}

TEST(SessionEffectEdits, NewEffectsLandByStage)
{
    SessionModel model;
    const char *owner = "mix:mix-live";
    // The adding order differs from the expected chain on purpose of the check: the compressor
    // goes ahead of the voice, the equalizer ahead of the compressor, the reverb between
    // compressor and voice, and the gain to the front. The second equalizer joins the first, and
    // the de-esser lands between compressor and reverb.
    for (const char *type : {"voice", "compressor", "equalizer", "reverb", "gain", "equalizer", "deesser"})
        ASSERT_TRUE(edit(model, "effect.add", effectPayload(owner, QJsonObject{{"item", QJsonObject{{"type", type}}}})));
    EXPECT_EQ(chainTypes(model, "mixes", "mix-live"),
              (QStringList{"gain", "equalizer", "equalizer", "compressor", "deesser", "reverb", "voice"}));

    // An item without a type is a gain stage with 0 dB; a voice changer starts disabled.
    SessionModel other;
    ASSERT_TRUE(edit(other, "effect.add", effectPayload("channel:channel-mic", json(R"({"item":{}})"))));
    ASSERT_TRUE(edit(other, "effect.add", effectPayload("channel:channel-mic", json(R"({"item":{"type":"voicechanger"}})"))));
    const QJsonArray chain = findById(other.document(), "channels", "channel-mic").value("effects").toArray();
    EXPECT_EQ(chain.at(0).toObject().value("parameters").toObject(), json(R"({"gainDb":0})"));
    EXPECT_TRUE(chain.at(0).toObject().value("id").toString().startsWith("effect-"));
    EXPECT_FALSE(chain.at(1).toObject().value("enabled").toBool());

    // An explicit index wins over the stage order.
    ASSERT_TRUE(edit(other, "effect.add", effectPayload("channel:channel-mic", json(R"({"item":{"type":"reverb"},"index":0})"))));
    EXPECT_EQ(chainTypes(other, "channels", "channel-mic").first(), "reverb");
}

TEST(SessionEffectEdits, FreeEqualizerIsFlatAwayFromTheMicrophone)
{
    SessionModel model;
    ASSERT_TRUE(edit(model, "effect.add", effectPayload("channel:channel-mic", json(R"({"item":{"id":"eqmic","type":"free.equalizer8"}})"))));
    ASSERT_TRUE(edit(model, "effect.add", effectPayload("mix:mix-live", json(R"({"item":{"id":"eqmix","type":"free.equalizer8"}})"))));
    const QJsonObject onMic = findById(model.document(), "channels", "channel-mic").value("effects")[0]["parameters"].toObject();
    const QJsonObject onMix = findById(model.document(), "mixes", "mix-live").value("effects")[0]["parameters"].toObject();
    // One entry for each of the eight bands.
    const QJsonArray zeros{0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(onMix.value("eqType").toArray(), zeros);
    EXPECT_EQ(onMix.value("eqDb").toArray(), zeros);
    EXPECT_EQ(onMix.value("eqBandEnabled").toArray(), (QJsonArray{true, true, true, true, true, true, true, true}));
    // Compares key names only. The microphone's version must have the same parameters as the
    // mix's, but its values are left open.
    EXPECT_EQ(onMic.keys(), onMix.keys());
}

TEST(SessionEffectEdits, UpdateMergesParametersKeyByKey)
{
    SessionModel model;
    // Read before the edit, since the untouched parameters are needed later to build the expected
    // result.
    const QJsonObject voice = findById(model.document(), "sends", "send-mic-live").value("effects")[0].toObject();
    ASSERT_TRUE(edit(model, "effect.update",
                     effectPayload("send:send-mic-live", json(R"({"id":"voice-live","patch":{"parameters":{"gain":0.5},"enabled":false}})"))));
    const QJsonObject updated = findById(model.document(), "sends", "send-mic-live").value("effects")[0].toObject();
    EXPECT_EQ(updated.value("parameters")["gain"].toDouble(), 0.5);
    EXPECT_FALSE(updated.value("enabled").toBool());
    // Starts from the old parameters and changes one key, so the comparison fails if the patch
    // dropped or altered any other. This differs from a mix's protection object, which a patch
    // replaces as a whole.
    QJsonObject expected = voice.value("parameters").toObject();
    expected.insert("gain", 0.5);
    EXPECT_EQ(updated.value("parameters").toObject(), expected);
}

TEST(SessionEffectEdits, CopyDuplicateMoveAndRemove)
{
    SessionModel model;
    ASSERT_TRUE(edit(model, "effect.copy",
                     effectPayload("send:send-mic-live", json(R"({"id":"voice-live","targetType":"mix","targetId":"mix-live"})"))));
    const QJsonArray mixChain = findById(model.document(), "mixes", "mix-live").value("effects").toArray();
    ASSERT_EQ(mixChain.size(), 1);
    // The copy needs a new id because the original stays in the document. Ids are shared across
    // object kinds: the table refuses "mix-live" as the id of a duplicated effect.
    EXPECT_NE(mixChain.at(0).toObject().value("id").toString(), "voice-live");
    EXPECT_TRUE(mixChain.at(0).toObject().value("id").toString().startsWith("effect-"));

    // The send's chain holds one effect, so index 1 is its end. This tail lets the next check tell
    // "right after the original" from "at the end of the chain".
    ASSERT_TRUE(edit(model, "effect.add", effectPayload("send:send-mic-live", json(R"({"item":{"id":"tail","type":"gain"},"index":1})"))));
    ASSERT_TRUE(edit(model, "effect.duplicate",
                     effectPayload("send:send-mic-live", json(R"({"id":"voice-live","newId":"voice-copy"})"))));
    EXPECT_EQ(ids(findById(model.document(), "sends", "send-mic-live").value("effects")),
              (QStringList{"voice-live", "voice-copy", "tail"}));
    // The chain goes from voice-live, voice-copy, tail to tail, voice-live, voice-copy, and the
    // removal then leaves tail, voice-live.
    ASSERT_TRUE(edit(model, "effect.move", effectPayload("send:send-mic-live", json(R"({"id":"tail","index":0})"))));
    ASSERT_TRUE(edit(model, "effect.remove", effectPayload("send:send-mic-live", json(R"({"id":"voice-copy"})"))));
    EXPECT_EQ(ids(findById(model.document(), "sends", "send-mic-live").value("effects")),
              (QStringList{"tail", "voice-live"}));
}

TEST(SessionEffectEdits, ReferenceMatcherPausesOwnedEqualizers)
{
    SessionModel model;
    ASSERT_TRUE(edit(model, "effect.add", effectPayload("channel:channel-mic", json(R"({"item":{"id":"eq","type":"oss.equalizer"}})"))));
    // Smart tuning owns the equalizer, as after a factory template or an applied proposal.
    QJsonObject owned = withItem(model.document(), "channels", 0, [](QJsonObject &channel) {
        QJsonArray chain = channel.value("effects").toArray();
        // The chain is a copy, so the owned equalizer is written into it and the chain is then
        // stored back in the channel.
        chain.replace(0, ownTuningEq(chain.at(0).toObject(), "smartTuning", false));
        channel.insert("effects", chain);
    });
    QString error;
    ASSERT_TRUE(model.load(owned, error)) << error.toStdString();

    ASSERT_TRUE(edit(model, "effect.add", effectPayload("channel:channel-mic", json(R"({"item":{"id":"match","type":"oss.matcher","enabled":true}})"))));
    // The equalizer is still at position 0, as the matcher was placed behind it.
    QJsonObject eq = findById(model.document(), "channels", "channel-mic").value("effects")[0].toObject();
    EXPECT_FALSE(eq.value("enabled").toBool());
    EXPECT_TRUE(eq.value("eqOwnership")["pausedByMatcher"].toBool());
    // Being paused does not end the ownership: the equalizer is switched off but may still be
    // tuned.
    EXPECT_TRUE(mayTuneEq(eq));

    ASSERT_TRUE(edit(model, "effect.remove", effectPayload("channel:channel-mic", json(R"({"id":"match"})"))));
    // The earlier object is a snapshot, so it has to be fetched again to see the effect of the
    // removal.
    eq = findById(model.document(), "channels", "channel-mic").value("effects")[0].toObject();
    EXPECT_TRUE(eq.value("enabled").toBool());
    // The pause mark is removed, not set to false, which is why the key itself is tested.
    EXPECT_FALSE(eq.value("eqOwnership").toObject().contains("pausedByMatcher"));
    EXPECT_TRUE(mayTuneEq(eq));

    // A hand edit ends the ownership; an empty patch keeps it.
    ASSERT_TRUE(edit(model, "effect.update", effectPayload("channel:channel-mic", json(R"({"id":"eq","patch":{}})"))));
    EXPECT_TRUE(findById(model.document(), "channels", "channel-mic").value("effects")[0].toObject().contains("eqOwnership"));
    // The equalizer is already enabled here, so the patch changes no value. Naming a field in the
    // patch is enough to end the ownership.
    ASSERT_TRUE(edit(model, "effect.update", effectPayload("channel:channel-mic", json(R"({"id":"eq","patch":{"enabled":true}})"))));
    EXPECT_FALSE(findById(model.document(), "channels", "channel-mic").value("effects")[0].toObject().contains("eqOwnership"));
}

} // namespace
