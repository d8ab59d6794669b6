// The tuning domain: which documents a take may be trusted for, and the one message of each refusal.

#include "tuning/TuningDomain.h"
#include "tuning/tests/TuningTakes.h"

#include <gtest/gtest.h>

#include <functional>

using namespace parv::tuningtest;
using parv::engine::validateTuningDomain;

namespace {

// Both ids must exist in the base document of the table, since the edits below find their source
// and channel by them.
const QString kSource = "source-mic";
const QString kChannel = "channel-mic";
const QString kMicrophone = "仅支持真实麦克风输入";
const QString kSingle = "当前仅支持单一麦克风通道；多音源求和不能由单源分析推断，请保持原参数";
const QString kMuted = "通道已静音，无法验证调音";
const QString kSidechain = "外部侧链没有同步证据，保持原参数";

// The type goes into the message exactly as the document spells it, so "Compressor" keeps its
// capital and an effect without a type leaves the place empty.
QString unsupported(const QString &type)
{
    return QString("压缩器上游含暂不支持的效果 %1；保持原参数，不能假定其检测电平").arg(type);
}

QJsonObject plain(const QString &id, const QString &type, bool enabled = true)
{
    return QJsonObject{{"id", id}, {"type", type}, {"enabled", enabled}, {"parameters", QJsonObject{}}};
}

// Qt's JSON containers hand out copies, so the edited item must be put back into the array and the
// array back into the document; without either step the edit is lost. An id that is not found
// leaves the content as it was, and the row would silently test the base document.
QJsonObject edited(QJsonObject doc, const char *array, const QString &id, const std::function<void(QJsonObject &)> &edit)
{
    QJsonArray items = doc.value(array).toArray();
    for (qsizetype i = 0; i < items.size(); ++i) {
        QJsonObject item = items.at(i).toObject();
        if (item.value("id").toString() == id) {
            edit(item);
            items.replace(i, item);
        }
    }
    doc.insert(array, items);
    return doc;
}

TEST(TuningDomain, TableOfRequests)
{
    const QJsonObject base = document({});
    auto chain = [&](QJsonArray effects) { return document(effects); };
    auto source = [&](std::function<void(QJsonObject &)> edit) { return edited(base, "sources", kSource, edit); };
    auto channel = [&](QJsonObject doc, std::function<void(QJsonObject &)> edit) {
        return edited(doc, "channels", kChannel, edit);
    };
    QJsonObject sidechained = plain("g", "gain");
    sidechained.insert("parameters", QJsonObject{{"sidechainChannelId", "channel-music"}});
    // The key is present but empty, which must count as having no side-chain: the row that puts
    // this effect ahead of a compressor is admitted.
    QJsonObject emptySidechain = plain("g", "gain");
    emptySidechain.insert("parameters", QJsonObject{{"sidechainChannelId", ""}});
    QJsonObject compressorWithSidechain = plain("c", "compressor");
    compressorWithSidechain.insert("parameters", QJsonObject{{"sidechainChannelId", "channel-music"}});

    // Rows with two faults fix the order of the checks. An unknown source with an unknown channel
    // reports the microphone, so the source is judged first; a muted channel with two sources
    // reports the single-source message, so the sources are judged before the mute. The chain rows
    // show that effects behind the first compressor do not matter: vst3 is admitted after it and
    // refused ahead of it, even when disabled.
    struct Row {
        const char *name;
        QJsonObject doc;
        QString channelId, sourceId;
        QString error; // null: admitted
    } rows[] = {
        {"the default microphone channel", base, kChannel, kSource, {}},
        {"an unknown source and channel", base, "nope", "nope", kMicrophone},
        {"microphone missing", source([](QJsonObject &s) { s.remove("microphone"); }), kChannel, kSource, kMicrophone},
        {"microphone false", source([](QJsonObject &s) { s.insert("microphone", false); }), kChannel, kSource, kMicrophone},
        {"an application source", source([](QJsonObject &s) { s.insert("kind", "application"); }), kChannel, kSource, kMicrophone},
        {"an unknown channel", base, "nope", kSource, kSingle},
        {"the source twice", channel(base, [](QJsonObject &c) { c.insert("sourceIds", QJsonArray{"source-mic", "source-mic"}); }), kChannel, kSource, kSingle},
        {"another source too", channel(base, [](QJsonObject &c) { c.insert("sourceIds", QJsonArray{"source-music", "source-mic"}); }), kChannel, kSource, kSingle},
        {"muted", channel(base, [](QJsonObject &c) { c.insert("muted", true); }), kChannel, kSource, kMuted},
        {"muted with two sources", channel(base, [](QJsonObject &c) { c.insert("muted", true); c.insert("sourceIds", QJsonArray{"source-music", "source-mic"}); }), kChannel, kSource, kSingle},
        {"gain, denoise, compressor, vst3", chain({plain("a", "gain"), plain("b", "denoise"), plain("c", "compressor"), plain("d", "vst3")}), kChannel, kSource, {}},
        {"admitted effects without a compressor", chain({plain("a", "gain"), plain("b", "oss.matcher"), plain("c", "free.equalizer8")}), kChannel, kSource, {}},
        {"a reverb without a compressor", chain({plain("a", "gain"), plain("b", "reverb")}), kChannel, kSource, unsupported("reverb")},
        {"vst3 ahead of the compressor", chain({plain("a", "vst3"), plain("c", "compressor")}), kChannel, kSource, unsupported("vst3")},
        {"Compressor in another case", chain({plain("a", "Compressor")}), kChannel, kSource, unsupported("Compressor")},
        {"an effect without a type", chain({QJsonObject{{"id", "x"}}}), kChannel, kSource, unsupported("")},
        {"a disabled unsupported effect", chain({plain("a", "vst3", false), plain("c", "compressor")}), kChannel, kSource, unsupported("vst3")},
        {"an outside side-chain ahead", chain({sidechained, plain("c", "compressor")}), kChannel, kSource, kSidechain},
        {"an empty side-chain ahead", chain({emptySidechain, plain("c", "compressor")}), kChannel, kSource, {}},
        {"the compressor's own side-chain", chain({compressorWithSidechain}), kChannel, kSource, {}},
        {"oss.compressor ends the walk", chain({plain("a", "oss.compressor"), plain("b", "vst3")}), kChannel, kSource, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Starts with leftover text, so an admitted request passes only if the call clears the
        // message.
        QString error = "left over";
        const bool ok = validateTuningDomain(row.doc, row.channelId, row.sourceId, error);
        // Null, not merely empty, marks an admitted row, because a default-built QString is null.
        // A refusal must carry its text.
        EXPECT_EQ(ok, row.error.isNull());
        if (row.error.isNull())
            EXPECT_TRUE(error.isNull()) << error.toStdString();
        else
            EXPECT_EQ(error, row.error);
    }
}

TEST(TuningDomain, FindTakesTheFirstStringIdMatch)
{
    // Holds a bare number, an object whose id is the number 7, and two objects whose id is the
    // string "7". Only string ids match, and the earlier of the two wins, so n is 1.
    const QJsonArray array{1, QJsonObject{{"id", 7}}, QJsonObject{{"id", "7"}, {"n", 1}}, QJsonObject{{"id", "7"}, {"n", 2}}};
    EXPECT_EQ(parv::engine::tuning::find(array, "7").value("n").toInt(), 1);
    // Nothing found and nothing to search both give an empty object, so callers can read from the
    // result without a separate check.
    EXPECT_TRUE(parv::engine::tuning::find(array, "8").isEmpty());
    EXPECT_TRUE(parv::engine::tuning::find({}, "7").isEmpty());
}

} // namespace
