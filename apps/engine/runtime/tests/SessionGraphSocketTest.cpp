// Edits that need native modules and a proven graph, end to end through the real engine's control socket:
// accepted edits are acknowledged, and an edit whose modules or graph fail is refused with its text while
// document and revision stay as they were.

#include "session/SessionValidation.h"
#include "runtime/tests/EngineSocket.h"
#include "session/DocumentItems.h"
#include "session/SessionModel.h"
#include "session/tests/MaximalDocument.h"
#include "session/tests/SessionTestDocuments.h"

#include <QJsonArray>

using parv::engine::makeEffect;
using parv::engine::SessionModel;
using parv::testing::json;

namespace {

class SessionGraphSocket : public parv::testing::EngineSocket {
protected:
    QJsonObject addToMic(const QJsonObject &item)
    {
        return request("sessionEdit", QJsonObject{{"action", "effect.add"}, {"ownerType", "channel"},
                                                  {"ownerId", "channel-mic"}, {"item", item}});
    }

    QJsonObject snapshot() { return request("sessionSnapshot").value("document").toObject(); }
};

TEST_F(SessionGraphSocket, ModuleEditsAreAcknowledgedAndFailingOnesRefused)
{
    QJsonObject ack = request("sessionCommit", QJsonObject{{"document", SessionModel::defaults()}, {"schemaVersion", 5}});
    ASSERT_TRUE(ack.value("ok").toBool()) << ack.value("error").toString().toStdString();
    double revision = ack.value("sessionRevision").toDouble();

    // Native modules and a stage the graph proves at once.
    for (const char *type : {"oss.compressor", "free.equalizer8", "transform"}) {
        ack = addToMic(QJsonObject{{"id", QString::fromLatin1(type).replace('.', '-')}, {"type", type}});
        ASSERT_TRUE(ack.value("ok").toBool()) << type << ": " << ack.value("error").toString().toStdString();
        EXPECT_EQ(ack.value("sessionRevision").toDouble(), ++revision) << type;
    }
    const QJsonObject accepted = snapshot();

    // A stored match the module cannot restore (it passes the document's own check).
    QJsonObject broken = makeEffect("broken", "oss.matcher");
    broken.insert("nativeState", QString::fromLatin1(QByteArray("PLS-not-a-state").toBase64()));
    ack = addToMic(broken);
    EXPECT_FALSE(ack.value("ok").toBool());
    const QString error = ack.value("error").toString();
    EXPECT_TRUE(error.startsWith(QStringLiteral("效果器准备失败：")) && error.size() > 8) << error.toStdString();
    EXPECT_TRUE(snapshot() == accepted);

    // The revision did not move either: the next edit is the very next one.
    ack = request("sessionEdit", json(R"({"action":"channel.update","id":"channel-mic","patch":{"gainDb":-3}})"));
    ASSERT_TRUE(ack.value("ok").toBool()) << ack.value("error").toString().toStdString();
    EXPECT_EQ(ack.value("sessionRevision").toDouble(), revision + 1);

    // A scene whose document brings heavy stages of its own.
    ack = request("scene", QJsonObject{{"name", "singing"}});
    EXPECT_TRUE(ack.value("ok").toBool()) << ack.value("error").toString().toStdString();
}

// The largest routing with a chain of matchers at their longest analysis on one send: each matcher's latency
// is taken up by the delay line of every send of that mix, and the sixteenth overruns the graph's delay
// memory although the document itself is valid.
TEST_F(SessionGraphSocket, GraphBeyondItsDelayMemoryIsRefused)
{
    // The largest routing with empty chains, so that each edit is quick to prove.
    QJsonObject document = parv::enginetest::maximalDocument();
    for (const char *collection : {"channels", "sends", "mixes"}) {
        QJsonArray owners = document.value(collection).toArray();
        for (qsizetype i = 0; i < owners.size(); ++i) {
            QJsonObject owner = owners.at(i).toObject();
            owner.insert("effects", QJsonArray{});
            owners.replace(i, owner);
        }
        document.insert(collection, owners);
    }
    QJsonArray sends = document.value("sends").toArray();
    QJsonObject send = sends.at(0).toObject();
    auto matcher = [](int n) {
        QJsonObject effect = makeEffect(QStringLiteral("match%1").arg(n), "oss.matcher");
        QJsonObject parameters = effect.value("parameters").toObject();
        parameters.insert("fft_sz", 6);
        effect.insert("parameters", parameters);
        return effect;
    };
    QJsonArray chain;
    for (int n = 0; n < 15; ++n)
        chain.append(matcher(n));
    send.insert("effects", chain);
    sends.replace(0, send);
    document.insert("sends", sends);
    QJsonObject ack = request("sessionCommit", QJsonObject{{"document", document}, {"schemaVersion", 5}});
    ASSERT_TRUE(ack.value("ok").toBool()) << ack.value("error").toString().toStdString();
    const double revision = ack.value("sessionRevision").toDouble();
    const QJsonObject accepted = snapshot();

    ack = request("sessionEdit", QJsonObject{{"action", "effect.add"}, {"ownerType", "send"},
                                             {"ownerId", send.value("id")}, {"item", matcher(15)}});
    EXPECT_FALSE(ack.value("ok").toBool());
    EXPECT_EQ(ack.value("error").toString(),
              QString::fromLatin1(parv::session::errorMessage(parv::session::Error::PreparationResources)));
    EXPECT_TRUE(snapshot() == accepted);
    ack = request("sessionEdit", json(R"({"action":"channel.update","id":"ch3","patch":{"gainDb":-4}})"));
    ASSERT_TRUE(ack.value("ok").toBool()) << ack.value("error").toString().toStdString();
    EXPECT_EQ(ack.value("sessionRevision").toDouble(), revision + 1);
}

} // namespace
