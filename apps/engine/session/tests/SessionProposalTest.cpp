/*
 * Checks how a proposal, a set of parameter values for one existing effect, is accepted or refused
 * by the session model. Each test builds the same prepared model, derives a request from a common
 * template and calls applyProposal with the current revision. The table covers refusals, where the
 * message must match and the document must stay as it was; the remaining tests cover routing and
 * the exact extent of a successful write.
 */
#include "QtPrinters.h"
#include "SessionTestDocuments.h"

#include "session/SessionModel.h"

#include <gtest/gtest.h>

using namespace parv::engine;
using parv::testing::findById;
using parv::testing::json;

namespace {

// The default document with a compressor on the microphone channel, a gain stage on the live
// microphone send, and a gain stage and a catalogue equalizer on the live mix.
SessionModel proposalModel()
{
    SessionModel model;
    QString error;
    EXPECT_TRUE(model.apply("effect.add", json(R"({"ownerType":"channel","ownerId":"channel-mic","item":{"id":"comp","type":"compressor","lockedParameterIds":["ratio"]}})"), error)) << error.toStdString();
    EXPECT_TRUE(model.apply("effect.add", json(R"({"ownerType":"send","ownerId":"send-mic-live","item":{"id":"sendgain"}})"), error)) << error.toStdString();
    EXPECT_TRUE(model.apply("effect.add", json(R"({"ownerType":"mix","ownerId":"mix-live","item":{"id":"mixgain"}})"), error)) << error.toStdString();
    EXPECT_TRUE(model.apply("effect.add", json(R"({"ownerType":"mix","ownerId":"mix-live","item":{"id":"freeeq","type":"free.equalizer8"}})"), error)) << error.toStdString();
    return model;
}

// Builds a request for the compressor and replaces top-level members with those of the overrides.
// Nothing is merged deeper: overriding parameters with ratio alone drops the template's
// thresholdDb.
QJsonObject proposal(const char *overrides)
{
    QJsonObject p = json(R"({"baseRevision":3,"ownerType":"channel","ownerId":"channel-mic","sourceId":"source-mic",
                            "id":"comp","parameters":{"thresholdDb":-20},"lockedParameterIds":[]})");
    const QJsonObject o = json(overrides);
    for (auto it = o.begin(); it != o.end(); ++it)
        p.insert(it.key(), it.value());
    return p;
}

// One refusal: a label, the JSON members that spoil the template, and the exact UTF-8 message
// expected.
struct ProposalCase {
    const char *name;
    const char *overrides;
    const char *error;
};

class SessionProposalTable : public ::testing::TestWithParam<ProposalCase> {};

TEST_P(SessionProposalTable, RefusesWithItsMessageAndChangesNothing)
{
    SessionModel model = proposalModel();
    const QJsonObject before = model.document();
    QString error;
    QJsonObject p = proposal(GetParam().overrides);
    // Two cases have empty overrides and are completed here by name, so renaming them in the table
    // would leave an unspoiled request.
    if (QString(GetParam().name) == "extraKey")
        p.insert("extra", 1);
    if (QString(GetParam().name) == "locked257") {
        QJsonArray locked;
        // The generated names are not compressor parameters, yet the expected message concerns the
        // list as a whole. The size is therefore checked before the individual names.
        for (int i = 0; i < 257; ++i)
            locked.append(QString("k%1").arg(i));
        p.insert("lockedParameterIds", locked);
    }
    EXPECT_FALSE(model.applyProposal(p, 3, error));
    EXPECT_EQ(error, QString::fromUtf8(GetParam().error));
    // Comparing the whole document catches a partial write, such as one parameter stored before a
    // later one is refused.
    EXPECT_EQ(model.document(), before);
}

// Revisions 0, 2.5 and "3" fail as values, while 2 is well formed but older than the current 3 and
// counts as expired. The two lock cases differ in origin: lockedInRequest names the thresholdDb it
// also proposes, whereas lockedStored collides with the ratio lock saved in the effect. An effect
// that exists under another owner is refused too. The labels become test names, so they must be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Proposals, SessionProposalTable,
    ::testing::Values(
        ProposalCase{"extraKey", "{}", "未知字段：extra"},
        ProposalCase{"revisionZero", R"({"baseRevision":0})", "数值类型或范围无效"},
        ProposalCase{"revisionFraction", R"({"baseRevision":2.5})", "数值类型或范围无效"},
        ProposalCase{"revisionString", R"({"baseRevision":"3"})", "数值类型或范围无效"},
        ProposalCase{"revisionOld", R"({"baseRevision":2})", "分析结果已过期，请重新分析"},
        ProposalCase{"blankOwner", R"({"ownerId":" "})", "文字字段无效或过长"},
        ProposalCase{"emptyParameters", R"({"parameters":{}})", "分析参数或用户锁定列表无效"},
        ProposalCase{"locked257", "{}", "分析参数或用户锁定列表无效"},
        ProposalCase{"sourceOwner", R"({"ownerType":"source","ownerId":"source-mic"})", "分析音源或目标已移除"},
        ProposalCase{"unknownSource", R"({"sourceId":"ghost"})", "分析音源或目标已移除"},
        ProposalCase{"effectElsewhere", R"({"id":"sendgain"})", "分析效果器实例不属于指定目标"},
        ProposalCase{"sourceNotOnChannel", R"({"sourceId":"source-music"})", "分析音源不在目标的当前路由中"},
        ProposalCase{"catalogueKind", R"({"ownerType":"mix","ownerId":"mix-live","id":"freeeq","parameters":{"enabled":false}})", "此模块尚未接入自动参数事务"},
        ProposalCase{"sidechain", R"({"parameters":{"sidechainChannelId":"channel-mic"}})", "自动分析不能修改侧链路由"},
        ProposalCase{"lockUnknown", R"({"lockedParameterIds":["nope"]})", "用户锁定参数标识无效或重复"},
        ProposalCase{"lockTwice", R"({"lockedParameterIds":["kneeDb","kneeDb"]})", "用户锁定参数标识无效或重复"},
        ProposalCase{"lockedInRequest", R"({"lockedParameterIds":["thresholdDb"]})", "分析结果包含用户锁定参数"},
        ProposalCase{"lockedStored", R"({"parameters":{"ratio":3}})", "分析结果包含已保存的用户锁定参数"},
        ProposalCase{"badValue", R"({"parameters":{"thresholdDb":"x"}})", "效果器参数类型或范围无效：thresholdDb"}),
    [](const ::testing::TestParamInfo<ProposalCase> &info) { return std::string(info.param.name); });

// Accepts a proposal on a send and on a mix, then closes the route between the source and both and
// repeats the same requests.
TEST(SessionProposal, ReachesSendsAndMixesOnlyThroughEnabledRoutes)
{
    SessionModel model = proposalModel();
    QString error;
    const QJsonObject onSend = proposal(R"({"ownerType":"send","ownerId":"send-mic-live","id":"sendgain","parameters":{"gainDb":-3}})");
    const QJsonObject onMix = proposal(R"({"ownerType":"mix","ownerId":"mix-live","id":"mixgain","parameters":{"gainDb":-2}})");
    EXPECT_TRUE(model.applyProposal(onSend, 3, error)) << error.toStdString();
    // Revision 3 is still current after the first write because the caller supplies the number;
    // applyProposal compares against that argument and not against a count of its own.
    EXPECT_TRUE(model.applyProposal(onMix, 3, error)) << error.toStdString();
    EXPECT_EQ(findById(model.document(), "mixes", "mix-live").value("effects")[0]["parameters"]["gainDb"].toDouble(), -2.0);

    // This send is the only path from source-mic to mix-live. Disabling it cuts off the send's own
    // effect and also the mix's, so both requests now fail for the same reason.
    ASSERT_TRUE(model.apply("send.update", json(R"({"id":"send-mic-live","patch":{"enabled":false}})"), error));
    EXPECT_FALSE(model.applyProposal(onSend, 3, error));
    EXPECT_EQ(error, "分析音源不在目标的当前路由中");
    EXPECT_FALSE(model.applyProposal(onMix, 3, error));
    EXPECT_EQ(error, "分析音源不在目标的当前路由中");
}

// Builds the expected result from the parameters before the call plus the two proposed ones, so
// any other parameter that changes, appears or disappears fails the comparison.
TEST(SessionProposal, WritesOnlyTheProposedParameters)
{
    SessionModel model = proposalModel();
    const QJsonObject before = findById(model.document(), "channels", "channel-mic").value("effects")[0].toObject();
    QString error;
    // A lock the request names but does not propose is fine.
    const QJsonObject p = proposal(R"({"parameters":{"thresholdDb":-20,"kneeDb":4},"lockedParameterIds":["ratio"]})");
    ASSERT_TRUE(model.applyProposal(p, 3, error)) << error.toStdString();
    const QJsonObject after = findById(model.document(), "channels", "channel-mic").value("effects")[0].toObject();
    QJsonObject expected = before.value("parameters").toObject();
    expected.insert("thresholdDb", -20);
    expected.insert("kneeDb", 4);
    EXPECT_EQ(after.value("parameters").toObject(), expected);
    EXPECT_EQ(after.value("id"), before.value("id"));
    EXPECT_EQ(after.value("lockedParameterIds"), before.value("lockedParameterIds"));
}

} // namespace
