/*
 * Checks what SessionModel::decode accepts, which message it refuses with and what it compiles,
 * mostly by changing one thing in the default document. Small builders return Edit functions; the
 * table pairs each with an expected message or null, and one parameterized test applies the edit
 * to fresh defaults and decodes the result. Objects are addressed by their position in the default
 * document, so a change in the order or number of its elements shifts what the cases touch.
 * Separate tests cover the compiled gains, mutes and duck targets, and the exact size limit, for
 * which a document is padded to a given number of bytes.
 */
#include "QtPrinters.h"
#include "SessionTestDocuments.h"

#include "session/EffectDefaults.h"
#include "session/SessionConfig.h"
#include "session/SessionModel.h"

#include <gtest/gtest.h>

#include <functional>

using namespace parv;
using namespace parv::engine;
using parv::testing::gainEffect;
using parv::testing::json;
using parv::testing::withArray;
using parv::testing::withItem;

namespace {

using Edit = std::function<QJsonObject(QJsonObject)>;

// Index of objects in the default document.
enum { MicSource = 0, MusicSource = 1, SystemSource = 2 };
enum { MicChannel = 0, MusicChannel = 1 };
// Live also indexes config.mixes in the compile test, which relies on mixes keeping their document
// order when decoded.
enum { Monitor = 0, Capture = 1, Live = 2 };

// Everything is captured by copy because the edit runs long after this call, when its test case is
// executed. For the array name only the pointer is copied, so callers have to pass string literals
// or other text that lives as long.
Edit item(const char *array, qsizetype index, std::function<void(QJsonObject &)> edit)
{
    return [=](QJsonObject d) { return withItem(d, array, index, edit); };
}

// Inserting replaces a present key and adds an absent one, so the same helper makes wrong values,
// wrong types and optional fields. A default QJsonValue is JSON null: the key stays in the object
// with a null value and does not count as missing.
Edit set(const char *array, qsizetype index, const char *key, QJsonValue value)
{
    return item(array, index, [=](QJsonObject &o) { o.insert(key, value); });
}

Edit setTop(const char *key, QJsonValue value)
{
    return [=](QJsonObject d) {
        d.insert(key, value);
        return d;
    };
}

// Changes one key of a nested object, such as a mix's duck, and keeps its other keys. The nested
// object is read as a copy and has to be inserted again for the change to reach the document.
Edit subKey(const char *array, qsizetype index, const char *object, const char *key, QJsonValue value)
{
    return item(array, index, [=](QJsonObject &o) {
        QJsonObject inner = o.value(object).toObject();
        inner.insert(key, value);
        o.insert(object, inner);
    });
}

// Appends the object as it is when times is 1. For more copies a number is added to the id, for
// example s-0 to s-59 for 60 sources, because equal ids would be refused as duplicates before the
// case shows anything about counts.
Edit appendTo(const char *array, QJsonObject object, int times = 1)
{
    return [=](QJsonObject d) {
        return withArray(d, array, [&](QJsonArray &a) {
            for (int i = 0; i < times; ++i) {
                QJsonObject copy = object;
                if (times > 1)
                    copy.insert("id", QString("%1-%2").arg(object.value("id").toString()).arg(i));
                a.append(copy);
            }
        });
    };
}

Edit effects(const char *array, qsizetype index, QJsonArray chain)
{
    return set(array, index, "effects", chain);
}

// Edits the parameters of the voice stage that heads the first send's chain.
Edit voiceParameters(std::function<void(QJsonObject &)> edit)
{
    // Each level from the chain down to the parameters is a copy, so they are written back from
    // the inside out: parameters into the effect, effect into the chain, chain into the send.
    return item("sends", 0, [=](QJsonObject &s) {
        QJsonArray chain = s.value("effects").toArray();
        QJsonObject voice = chain.at(0).toObject();
        QJsonObject parameters = voice.value("parameters").toObject();
        edit(parameters);
        voice.insert("parameters", parameters);
        chain.replace(0, voice);
        s.insert("effects", chain);
    });
}

// Takes the state as it will stand in the document, so callers encode it to Base64 themselves and
// can also pass text that is not valid Base64. The parameters are the module's defaults, leaving
// the state as the only thing to refuse. The size limit counts decoded bytes: 3 for the PLS prefix
// plus 524285 make 524288, which is accepted, and one more is refused, although the encoded text
// is about a third longer.
QJsonObject matcher(const QByteArray &state)
{
    return QJsonObject{{"id", "match"}, {"type", "oss.matcher"}, {"enabled", true},
                       {"parameters", moduleDefaults("oss.matcher")}, {"nativeState", QString::fromLatin1(state)}};
}

// The ids g0, g1 and so on differ, so a chain of 17 is refused for its length and not for a
// repeated id.
QJsonArray gainChain(int count)
{
    QJsonArray chain;
    for (int i = 0; i < count; ++i)
        chain.append(gainEffect(QString("g%1").arg(i)));
    return chain;
}

struct DecodeCase {
    // Becomes part of the test's name, so it has to be unique in the table and made of ASCII
    // letters, digits and underscores, as GoogleTest demands.
    const char *name;
    Edit edit;
    const char *error; // nullptr: decodes
};

class SessionDecodeTable : public ::testing::TestWithParam<DecodeCase> {};

// Decodes the edited defaults into a marked configuration and compares the whole message, so a
// case also settles which of several possible complaints comes first. Since the edits leave the
// rest of the document valid, a refusal can be put down to the change made.
TEST_P(SessionDecodeTable, DecodesOrRefusesWithItsMessage)
{
    const DecodeCase &c = GetParam();
    const QJsonObject document = c.edit(SessionModel::defaults());
    session::Config config;
    config.meterLoudness = false; // marks an untouched configuration
    QString error;
    const bool ok = SessionModel::decode(document, config, error);
    if (c.error) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, QString::fromUtf8(c.error));
        // A refused document must leave the caller's configuration as it was: the mark is still
        // false and no mix has been added. Decoding straight into the output and stopping halfway
        // would break this.
        EXPECT_FALSE(config.meterLoudness);
        EXPECT_TRUE(config.mixes.empty());
    } else {
        EXPECT_TRUE(ok) << error.toStdString();
        // The mark has been overwritten, which shows that a successful decode really wrote the
        // configuration.
        EXPECT_TRUE(config.meterLoudness);
    }
}

// These templates hold the required keys of their kind, so that an appended object passes the
// check for missing fields and reaches the rule under test. Both cases that use kSend replace its
// mixId.
const QJsonObject kSource = json(R"({"id":"s","name":"n","kind":"device","identity":"","microphone":false})");
const QJsonObject kChannel =
    json(R"({"id":"c","name":"n","icon":"","sourceIds":[],"gainDb":0,"muted":false,"effects":[]})");
const QJsonObject kSend =
    json(R"({"id":"x","channelId":"channel-mic","mixId":"mix-capture","enabled":true,"gainDb":0,"muted":false,"effects":[]})");

// The count cases build on the four sources and four channels of the defaults: 4 + 60 gives the 64
// sources still accepted, 4 + 61 is one too many, and 4 + 29 gives the 33rd channel, which is
// refused. Many limits appear as a pair, one case on the limit and one just past it, such as a
// channel gain of 18 and 18.5.
INSTANTIATE_TEST_SUITE_P(
    Documents, SessionDecodeTable,
    ::testing::Values(
        DecodeCase{"schemaFloat", setTop("schema", 5.0), nullptr},
        DecodeCase{"schemaString", setTop("schema", "5"), "数值类型或范围无效"},
        DecodeCase{"schema4", setTop("schema", 4), "数值类型或范围无效"},
        DecodeCase{"unknownTopKey", setTop("extra", 1), "未知字段：extra"},
        DecodeCase{"missingTopKey", [](QJsonObject d) { d.remove("sends"); return d; }, "对象缺少必需字段"},
        DecodeCase{"sendsNotArray", setTop("sends", QJsonObject()), "集合必须为数组：sends"},
        DecodeCase{"noMix", setTop("mixes", QJsonArray()), "音源、通道、发送或混音组数量超限"},
        DecodeCase{"sixtyFourSources", appendTo("sources", kSource, 60), nullptr},
        DecodeCase{"sixtyFiveSources", appendTo("sources", kSource, 61), "音源、通道、发送或混音组数量超限"},
        DecodeCase{"thirtyThreeChannels", appendTo("channels", kChannel, 29), "音源、通道、发送或混音组数量超限"},
        DecodeCase{"id96", appendTo("sources", [] {
                       QJsonObject s = kSource;
                       // 96 characters is the longest id accepted; the next case goes one further.
                       s.insert("id", QString(96, 'a'));
                       return s;
                   }()), nullptr},
        DecodeCase{"id97", set("sources", MusicSource, "id", QString(97, 'a')), "标识长度无效"},
        DecodeCase{"idDot", set("sources", MusicSource, "id", "a.b"), "标识只能使用 ASCII 字母、数字、横线与下划线"},
        DecodeCase{"idNumber", set("sources", MusicSource, "id", 7), "标识必须为字符串"},
        DecodeCase{"channelIdOfSource", set("channels", MicChannel, "id", "source-music"), "重复标识：source-music"},
        DecodeCase{"effectIdOfMix", effects("channels", MicChannel, {gainEffect("mix-live")}), "重复标识：mix-live"},
        DecodeCase{"sourceNotObject", appendTo("sources", QJsonObject()), "对象缺少必需字段"},
        DecodeCase{"sourceKind", set("sources", MusicSource, "kind", "Device"), "音源类型无效"},
        DecodeCase{"pidIdentity",
                   set("sources", MusicSource, "identity", "PID:42"), "应用音源不能使用 PID 作为持久身份"},
        DecodeCase{"pidDevice", item("sources", SystemSource, [](QJsonObject &s) {
                       // The rule on process ids concerns application sources only. As a device,
                       // the source may have an identity that begins with the same prefix.
                       s.insert("kind", "device");
                       s.insert("identity", "pid:1");
                   }), nullptr},
        DecodeCase{"duplicateIdentity", [](QJsonObject d) {
                       d = withItem(d, "sources", MicSource, [](QJsonObject &s) { s.insert("identity", "x"); });
                       return withItem(d, "sources", SystemSource, [](QJsonObject &s) {
                           // The source gets the same kind as well as the same identity, because
                           // the two count as one only together; the next case differs in kind
                           // alone and decodes.
                           s.insert("kind", "device");
                           s.insert("identity", "x");
                       });
                   }, "同一音源身份不能重复创建"},
        DecodeCase{"sameIdentityOtherKind", [](QJsonObject d) {
                       d = withItem(d, "sources", MicSource, [](QJsonObject &s) { s.insert("identity", "x"); });
                       return withItem(d, "sources", SystemSource, [](QJsonObject &s) {
                           s.insert("kind", "virtual");
                           s.insert("identity", "x");
                       });
                   }, nullptr},
        DecodeCase{"nameBlank", set("sources", MusicSource, "name", "  "), "文字字段无效或过长"},
        DecodeCase{"microphoneNumber", set("sources", MusicSource, "microphone", 1), "开关必须为布尔值"},
        DecodeCase{"channelGain18", set("channels", MicChannel, "gainDb", 18), nullptr},
        DecodeCase{"channelGain18_5", set("channels", MicChannel, "gainDb", 18.5), "数值类型或范围无效"},
        DecodeCase{"channelGainTooLow", set("channels", MicChannel, "gainDb", -120.5), "数值类型或范围无效"},
        DecodeCase{"sendGain12_5", set("sends", 0, "gainDb", 12.5), "数值类型或范围无效"},
        DecodeCase{"mixGainNull", set("mixes", Live, "gainDb", QJsonValue()), nullptr},
        DecodeCase{"channelTwoUnknownKeys", item("channels", MicChannel, [](QJsonObject &c) {
                       // Inserted in reverse on purpose: QJsonObject keeps its keys sorted, so the
                       // message names aa, the first unknown key in key order and not in order of
                       // insertion.
                       c.insert("zz", 1);
                       c.insert("aa", 1);
                   }), "未知字段：aa"},
        DecodeCase{"explicitNotBool", set("channels", MicChannel, "sourceBindingExplicit", "yes"), "开关必须为布尔值"},
        DecodeCase{"sourceIdsObject", set("channels", MicChannel, "sourceIds", QJsonObject()), "通道音源列表无效"},
        DecodeCase{"sourceIdEmpty", set("channels", MicChannel, "sourceIds", QJsonArray{""}), "通道音源引用必须为标识"},
        DecodeCase{"sourceIdUnknown", set("channels", MicChannel, "sourceIds", QJsonArray{"nope"}),
                   "会话图无效：missing referenced object"},
        DecodeCase{"accentIndex8", set("mixes", Live, "accentIndex", 8), "数值类型或范围无效"},
        DecodeCase{"protectionOff", subKey("mixes", Live, "protection", "enabled", false), nullptr},
        DecodeCase{"ceilingZero", subKey("mixes", Live, "protection", "ceilingDb", 0), "数值类型或范围无效"},
        DecodeCase{"duckNotObject", set("mixes", Live, "duck", 1), "保护与闪避必须为对象"},
        DecodeCase{"duckMode2", subKey("mixes", Live, "duck", "mode", 2), "数值类型或范围无效"},
        DecodeCase{"duckThreshold", subKey("mixes", Live, "duck", "thresholdDb", -61), "数值类型或范围无效"},
        DecodeCase{"excludedTwice", set("mixes", Capture, "excludedSourceIds", QJsonArray{"source-music", "source-music"}),
                   "Mix-minus 排除音源无效、重复或不存在：source-music"},
        DecodeCase{"excludedUnknown", set("mixes", Capture, "excludedSourceIds", QJsonArray{"ghost"}),
                   "Mix-minus 排除音源无效、重复或不存在：ghost"},
        DecodeCase{"excludedNotArray", set("mixes", Capture, "excludedSourceIds", "source-music"),
                   "Mix-minus 排除音源必须为稳定 ID 数组"},
        DecodeCase{"mixMinus", set("mixes", Live, "excludedSourceIds", QJsonArray{"source-music"}),
                   "Mix-minus：混音组 直播 排除了音源 source-music，不能连接包含该音源的通道 channel-music；"
                   "请先拆分通道或修改排除设置"},
        DecodeCase{"sendToUnknownMix", appendTo("sends", [] {
                       QJsonObject s = kSend;
                       // A well-formed id that names no mix gets past the checks on single fields.
                       // The refusal comes from the check of the graph, whose own English text
                       // follows the Chinese prefix.
                       s.insert("mixId", "ghost");
                       return s;
                   }()), "会话图无效：missing referenced object"},
        DecodeCase{"duplicateSend", appendTo("sends", [] {
                       QJsonObject s = kSend;
                       // The id x is new to the document, so what repeats is the pair of channel
                       // and mix: the defaults already send channel-mic to mix-live.
                       s.insert("mixId", "mix-live");
                       return s;
                   }()), "会话图无效：duplicate channel-to-mix send"},
        DecodeCase{"sendNotObject", setTop("sends", QJsonArray{1}), "发送必须为对象"},
        DecodeCase{"sendMissingKeys", appendTo("sends", QJsonObject{{"id", 1}}), "对象缺少必需字段"},
        DecodeCase{"duckWithoutTrigger", [](QJsonObject d) {
                       d = withItem(d, "mixes", Live, [](QJsonObject &m) {
                           QJsonObject duck = m.value("duck").toObject();
                           // Once the duck is enabled its trigger is a reference that must resolve
                           // to a channel, and the graph check reports it like any other dangling
                           // one.
                           duck.insert("enabled", true);
                           duck.insert("triggerChannelId", "");
                           m.insert("duck", duck);
                       });
                       return d;
                   }, "会话图无效：missing referenced object"},
        DecodeCase{"duckTriggerIsTarget", [](QJsonObject d) {
                       // Enabling the duck is what turns this into an error. The following case
                       // marks the same send as a target while the duck stays off, and that
                       // decodes. The first edit is applied at once and its result handed to the
                       // second.
                       d = subKey("mixes", Live, "duck", "enabled", true)(d);
                       return set("sends", 4, "duckTarget", true)(d);
                   }, "会话图无效：闪避触发源不能同时作为同一混音组的闪避目标"},
        DecodeCase{"duckTriggerTargetDisabled", set("sends", 4, "duckTarget", true), nullptr},
        DecodeCase{"sixteenEffects", effects("channels", MicChannel, gainChain(16)), nullptr},
        DecodeCase{"seventeenEffects", effects("channels", MicChannel, gainChain(17)), "每条效果链最多 16 个实例"},
        DecodeCase{"effectsObject", set("channels", MicChannel, "effects", QJsonObject()), "每条效果链最多 16 个实例"},
        DecodeCase{"effectNotObject", effects("channels", MicChannel, {1}), "效果实例必须为对象"},
        DecodeCase{"gainExtraKey", effects("channels", MicChannel,
                                           {json(R"({"id":"g","type":"gain","enabled":true,"parameters":{"gainDb":0,"x":1}})")}),
                   "未知字段：x"},
        DecodeCase{"effectTopSidechain", effects("channels", MicChannel, {[] {
                       QJsonObject e = gainEffect("g");
                       // An effect has a fixed set of keys at its top level, and this one is not
                       // among them, even though it names an existing channel.
                       e.insert("sidechainChannelId", "channel-mic");
                       return e;
                   }()}), "未知字段：sidechainChannelId"},
        DecodeCase{"enabledNumber", effects("channels", MicChannel,
                                            {json(R"({"id":"g","type":"gain","enabled":1,"parameters":{"gainDb":0}})")}),
                   "开关必须为布尔值"},
        DecodeCase{"parametersArray", effects("channels", MicChannel,
                                              {json(R"({"id":"g","type":"gain","enabled":true,"parameters":[]})")}),
                   "效果参数无效"},
        DecodeCase{"lockedTwice", effects("channels", MicChannel, {[] {
                       QJsonObject e = gainEffect("g");
                       // Each locked entry has to name a parameter the effect has and may occur
                       // once. Here the name exists but is repeated; the next case uses one that a
                       // gain does not have. An empty list is fine.
                       e.insert("lockedParameterIds", QJsonArray{"gainDb", "gainDb"});
                       return e;
                   }()}), "锁定参数不存在或重复"},
        DecodeCase{"lockedUnknown", effects("channels", MicChannel, {[] {
                       QJsonObject e = gainEffect("g");
                       e.insert("lockedParameterIds", QJsonArray{"other"});
                       return e;
                   }()}), "锁定参数不存在或重复"},
        DecodeCase{"lockedEmpty", effects("channels", MicChannel, {[] {
                       QJsonObject e = gainEffect("g");
                       e.insert("lockedParameterIds", QJsonArray());
                       return e;
                   }()}), nullptr},
        DecodeCase{"locked257", effects("channels", MicChannel, {[] {
                       QJsonObject e = gainEffect("g");
                       QJsonArray locked;
                       // The entries are repeats too, but the message expected is the one about
                       // the list, so its length has to be checked before its entries.
                       for (int i = 0; i < 257; ++i)
                           locked.append("gainDb");
                       e.insert("lockedParameterIds", locked);
                       return e;
                   }()}), "锁定参数列表无效"},
        DecodeCase{"nativeStateOnEqualizer", effects("channels", MicChannel, {[] {
                       QJsonObject e = gainEffect("g");
                       // The parameters are still those of a gain, yet the expected complaint is
                       // about the state, which an equalizer may not carry.
                       e.insert("type", "oss.equalizer");
                       e.insert("nativeState", "UExT");
                       return e;
                   }()}), "匹配状态类型无效"},
        DecodeCase{"matcherState", effects("channels", MicChannel, {matcher(QByteArray("PLS\x02state").toBase64())}), nullptr},
        DecodeCase{"matcherStateLargest", effects("channels", MicChannel, {matcher(("PLS" + QByteArray(524285, 'x')).toBase64())}), nullptr},
        DecodeCase{"matcherStateTooLarge", effects("channels", MicChannel, {matcher(("PLS" + QByteArray(524286, 'x')).toBase64())}),
                   "匹配状态无效或过大"},
        DecodeCase{"matcherStateMagic", effects("channels", MicChannel, {matcher(QByteArray("PLX\x02").toBase64())}),
                   "匹配状态无效或过大"},
        DecodeCase{"matcherStateAlphabet", effects("channels", MicChannel, {matcher("UExT*AI=")}), "匹配状态无效或过大"},
        DecodeCase{"matcherStateNumber", effects("channels", MicChannel, {[] {
                       QJsonObject e = matcher("");
                       // A state that is not a string is reported as a wrong type, apart from the
                       // message for strings whose content is unusable.
                       e.insert("nativeState", 5);
                       return e;
                   }()}), "匹配状态类型无效"},
        DecodeCase{"eqOwnershipOnCompressor", effects("channels", MicChannel, {[] {
                       QJsonObject e = gainEffect("g");
                       e.insert("type", "oss.compressor");
                       // Even an empty object is refused on a compressor, with the message about
                       // this metadata and not one about the gain parameters left in place.
                       e.insert("eqOwnership", QJsonObject());
                       return e;
                   }()}), "均衡器来源元数据无效"},
        DecodeCase{"unknownKindSmall", effects("channels", MicChannel,
                                               {json(R"({"id":"u","type":"free.unknown","enabled":true,"parameters":{"a":1}})")}),
                   nullptr},
        DecodeCase{"unknownKindLarge", effects("channels", MicChannel, {[] {
                       QJsonObject e = gainEffect("u");
                       e.insert("type", "mystery");
                       // The blob alone is 65536 characters, and the JSON around it adds 11 more
                       // bytes, so the parameters pass 64 KiB while the document stays far below
                       // its own limit. Small unknown effects are kept, as the case before shows.
                       e.insert("parameters", QJsonObject{{"blob", QString(65536, 'x')}});
                       return e;
                   }()}), "未知模块状态超过 64 KiB"},
        DecodeCase{"voiceMissingKey", voiceParameters([](QJsonObject &parameters) {
                       parameters.remove("gain");
                   }), "人声处理参数必须完整且无未知字段"},
        DecodeCase{"voiceCutOrder", voiceParameters([](QJsonObject &parameters) {
                       // Equal frequencies are refused as well: the low cut must lie strictly
                       // below the high cut.
                       parameters.insert("gateSidechainHPHz", 1000);
                       parameters.insert("gateSidechainLPHz", 1000);
                   }), "低切频率必须低于高切频率"},
        DecodeCase{"voiceDynamicNotch", voiceParameters([](QJsonObject &parameters) {
                       // The second entry of both lists concerns the same band, made dynamic here
                       // while its type is one that dynamic operation does not cover. The other
                       // bands are static, so that pair alone causes the refusal.
                       parameters.insert("eqDynamic", QJsonArray{false, true, false, false, false, false});
                       parameters.insert("eqType", QJsonArray{0, 3, 0, 0, 0, 0});
                   }), "动态均衡仅支持钟形与搁架"}),
    [](const ::testing::TestParamInfo<DecodeCase> &info) { return std::string(info.param.name); });

// Prepares one document with a change for every rule and decodes it once, then reads the numbers
// the graph gets. The indices into the configuration are those of the document, so channels, sends
// and mixes must keep their order.
TEST(SessionDecode, CompilesGainsMutesAndDuckTargets)
{
    QJsonObject document = SessionModel::defaults();
    document = withItem(document, "channels", MicChannel, [](QJsonObject &c) { c.insert("gainDb", 6); });
    document = withItem(document, "channels", MusicChannel, [](QJsonObject &c) { c.insert("gainDb", -120); });
    document = withItem(document, "channels", 2, [](QJsonObject &c) { c.insert("gainDb", QJsonValue()); });
    document = withItem(document, "sends", 0, [](QJsonObject &s) { s.insert("enabled", false); });
    document = withItem(document, "sends", 1, [](QJsonObject &s) { s.insert("duckTarget", false); });
    document = withItem(document, "mixes", Live, [](QJsonObject &m) {
        QJsonObject duck = m.value("duck").toObject();
        duck.insert("enabled", true);
        m.insert("duck", duck);
    });
    // Edits the mic channel a second time; the gain of 6 dB set above stays, as only the effects
    // key is replaced.
    document = withItem(document, "channels", MicChannel, [](QJsonObject &c) {
        c.insert("effects", QJsonArray{gainEffect("boost", 18), [] {
            QJsonObject e = gainEffect("odd");
            e.insert("type", "mystery");
            e.insert("enabled", false);
            return e;
        }()});
    });
    session::Config config;
    QString error;
    ASSERT_TRUE(SessionModel::decode(document, config, error)) << error.toStdString();
    // 6 dB would be a factor of about 1.995, but the compiled channel gain stops at 1.
    EXPECT_FLOAT_EQ(config.channels[0].linearGain, 1.0f);
    // The lowest gain a document may state is still a real factor, 10^(-120/20) = 0.000001. Full
    // silence takes a null gain, as the next channel shows.
    EXPECT_FLOAT_EQ(config.channels[1].linearGain, 0.000001f);
    EXPECT_FLOAT_EQ(config.channels[2].linearGain, 0.0f);
    // The compiled send has no field for being disabled in this check: a send with enabled set to
    // false arrives as a muted one and keeps its place in the list.
    EXPECT_TRUE(config.sends[0].muted);
    EXPECT_FALSE(config.sends[1].duckTarget); // the send's own choice wins over the duck's
    EXPECT_TRUE(config.sends[5].duckTarget);
    // This holds for Live too, although its duck was enabled in the document. The trigger is
    // filled in all the same, so code that reads the configuration cannot tell from this flag what
    // the document says.
    for (const session::Mix &mix : config.mixes)
        EXPECT_FALSE(mix.duckSettings.enabled);
    EXPECT_EQ(config.mixes[Live].duckSettings.triggerChannelId, SessionModel::graphId("channel-mic"));
    ASSERT_EQ(config.channels[0].effects.size(), 2u);
    // 18 dB is 10^(18/20), about 7.943.
    EXPECT_NEAR(config.channels[0].effects[0].gain, 7.943282f, 1e-5); // effect gains are not capped
    EXPECT_EQ(config.channels[0].effects[1].type, session::EffectType::Gain);
    EXPECT_EQ(config.channels[0].effects[1].gain, 0.0f); // an unknown kind is silent
    // The document says enabled, the graph says bypass, so the value is inverted on the way.
    EXPECT_TRUE(config.channels[0].effects[1].bypass);
    EXPECT_EQ(config.channels[0].effects[0].id, SessionModel::graphId("boost"));

    // Only the live mix stays, and the sends are emptied because some would otherwise name mixes
    // that are gone. Without the monitor mix the compiled id must be 0, also when decoding into a
    // configuration that held another one.
    document.insert("mixes", QJsonArray{document.value("mixes").toArray().at(Live)});
    document.insert("sends", QJsonArray());
    ASSERT_TRUE(SessionModel::decode(document, config, error)) << error.toStdString();
    EXPECT_EQ(config.monitorMixId, 0u);
}

// Size in bytes of the compact UTF-8 form, the measure the 1 MiB limit is tested against.
qsizetype compactSize(const QJsonObject &document)
{
    return QJsonDocument(document).toJson(QJsonDocument::Compact).size();
}

// The default document padded with effects of an unknown kind (over two chains) to exactly
// `bytes` compact bytes.
QJsonObject documentOfSize(qsizetype bytes)
{
    // A chain holds at most 16 effects and a blob has to stay below 64 KiB, while 1 MiB takes
    // about seventeen blobs of 60000 bytes. One chain would not do, so the effects alternate
    // between the third and the fourth channel.
    QJsonArray chains[2];
    // Captures the chains by reference, so each call builds the document from what they contain at
    // that moment.
    auto padded = [&] {
        QJsonObject document = SessionModel::defaults();
        for (int c = 0; c < 2; ++c)
            document = withItem(document, "channels", 2 + c, [&](QJsonObject &o) { o.insert("effects", chains[c]); });
        return document;
    };
    auto pad = [](int i, qsizetype length) {
        QJsonObject effect = gainEffect(QString("pad%1").arg(i));
        effect.insert("type", "mystery");
        effect.insert("parameters", QJsonObject{{"blob", QString(length, 'z')}});
        return effect;
    };
    int count = 0;
    // Adds full blobs while at least 60100 bytes are left, which is 60000 for the blob and 100 to
    // cover the JSON around it. What remains afterwards is less than that and fits into one last
    // effect.
    for (; compactSize(padded()) + 60100 <= bytes; ++count)
        chains[count % 2].append(pad(count, 60000));
    QJsonArray &last = chains[count % 2];
    // The last effect goes in with an empty blob first, so that its own braces, keys and comma are
    // already counted. The difference to the wanted size is then exactly the number of letters to
    // put in, one byte each.
    last.append(pad(count, 0));
    last.replace(last.size() - 1, pad(count, bytes - compactSize(padded())));
    return padded();
}

TEST(SessionDecode, DocumentSizeLimitIsInclusive)
{
    session::Config config;
    QString error;
    const QJsonObject exact = documentOfSize(1048576);
    // Confirms that the builder hit the size to the byte; otherwise the verdict of decode would
    // say nothing about where the limit lies.
    ASSERT_EQ(compactSize(exact), 1048576);
    EXPECT_TRUE(SessionModel::decode(exact, config, error)) << error.toStdString();
    const QJsonObject over = documentOfSize(1048577);
    ASSERT_EQ(compactSize(over), 1048577);
    // One byte more than 1024 * 1024 is refused, with no rounding or tolerance.
    EXPECT_FALSE(SessionModel::decode(over, config, error));
    EXPECT_EQ(error, "配置超过 1 MiB 上限");
}

} // namespace
