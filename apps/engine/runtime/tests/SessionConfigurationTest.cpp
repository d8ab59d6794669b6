// A document configured into the session: its native modules prepared and kept, a graph proving it, the
// effect descriptions kept, and nothing committed when modules or graph fail.
#include "graph/NativeInstance.h"
#include "session/SessionValidation.h"
#include "graph/tests/SilentModule.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "runtime/tests/FreshRuntime.h"
#include "runtime/tests/IsolatedStore.h"
#include "session/DocumentItems.h"
#include "session/SessionModel.h"

#include <QJsonArray>

#include <gtest/gtest.h>

#include <memory>

using namespace parv;
using namespace parv::engine;

namespace {

// A silent module that reports the longest fixed latency a stage may have.
class LatentModule final : public modules::Processor {
public:
    bool prepare(modules::Format const &, std::string &) override { return true; }
    bool process(modules::Block const &block, modules::Events) override
    {
        std::fill_n(block.output, block.frames * 2, 0.0f);
        return true;
    }
    void reset() override {}
    modules::Snapshot snapshot() const override
    {
        modules::Snapshot s;
        s.latencyFrames = 192000;
        return s;
    }
    std::vector<std::uint8_t> serialize() const override { return {}; }
    bool restore(std::vector<std::uint8_t> const &, std::string &) override { return true; }
};

QJsonObject micChain(const QJsonArray &effects)
{
    QJsonObject document = SessionModel::defaults();
    QJsonArray channels = document.value("channels").toArray();
    QJsonObject mic = channels.at(0).toObject();
    mic.insert("effects", effects);
    channels.replace(0, mic);
    document.insert("channels", channels);
    return document;
}

SessionModel modelOf(const QJsonObject &document)
{
    SessionModel model;
    QString error;
    EXPECT_TRUE(model.load(document, error)) << error.toStdString();
    return model;
}

class SessionConfiguration : public ::testing::Test, protected parv::testing::FreshRuntime {
protected:
    void SetUp() override
    {
        session().moduleFactory = [this](NativeModuleRecipe const &) -> std::unique_ptr<modules::Processor> {
            ++built;
            if (failModules)
                return nullptr;
            if (latentModules)
                return std::make_unique<LatentModule>();
            return std::make_unique<parv::testing::SilentModule>();
        };
    }

    SessionState &session() { return runtime->sessionState(); }

    bool configure(const QJsonObject &document, QString &error)
    {
        return runtime->configureSession(modelOf(document), error, false, true, false, {}, false, false);
    }

    int built = 0;
    bool failModules = false;
    bool latentModules = false;
};

} // namespace

TEST_F(SessionConfiguration, NativeModulesAreKeptReusedAndReleasedWithTheSession)
{
    QString error;
    const QJsonObject withCompressor = micChain(QJsonArray{makeEffect("c1", "oss.compressor")});
    ASSERT_TRUE(configure(withCompressor, error)) << error.toStdString();
    ASSERT_EQ(session().nativeInstances.size(), 1u);
    const std::weak_ptr<session::NativeModuleInstance> module = session().nativeInstances.at("c1").module;
    EXPECT_EQ(built, 1);
    // The graph that proved the document described its stage.
    EXPECT_EQ(session().effectDescriptions.value("c1").toObject().value("latencyFrames"), QJsonValue(0));

    // The next edit reuses the running module and hands it parameter events.
    ASSERT_TRUE(configure(micChain(QJsonArray{makeEffect("c1", "oss.compressor"), makeEffect("comp", "compressor")}), error))
        << error.toStdString();
    EXPECT_EQ(built, 1);
    EXPECT_EQ(session().nativeInstances.at("c1").module, module.lock());
    EXPECT_FALSE(session().nativeInstances.at("c1").events.empty());

    // Removing the effect releases its module with the old map.
    ASSERT_TRUE(configure(micChain(QJsonArray{}), error)) << error.toStdString();
    EXPECT_TRUE(session().nativeInstances.empty());
    EXPECT_TRUE(module.expired());
    // A light document without modules is not proven by a graph: nothing is described.
    EXPECT_TRUE(session().effectDescriptions.isEmpty());
    ASSERT_TRUE(configure(micChain(QJsonArray{makeEffect("comp", "compressor")}), error)) << error.toStdString();
    EXPECT_TRUE(session().effectDescriptions.isEmpty());
    ASSERT_TRUE(configure(micChain(QJsonArray{makeEffect("morph", "transform")}), error)) << error.toStdString();
    EXPECT_TRUE(session().effectDescriptions.contains("morph"));
}

TEST_F(SessionConfiguration, FailedModulesOrGraphCommitNothing)
{
    QString error;
    ASSERT_TRUE(configure(micChain(QJsonArray{makeEffect("c1", "oss.compressor"), makeEffect("morph", "transform")}), error))
        << error.toStdString();
    const QJsonObject document = session().model.document();
    const std::uint64_t revision = session().revision;
    const QJsonObject descriptions = session().effectDescriptions;
    const auto module = session().nativeInstances.at("c1").module;
    ASSERT_FALSE(descriptions.isEmpty());

    // Five stages of the longest latency on the microphone: every send of its mixes needs a line that long,
    // beyond the graph's delay memory, although each module and the document are valid.
    QJsonArray latent{makeEffect("c1", "oss.compressor")};
    for (int n = 0; n < 5; ++n)
        latent.append(makeEffect(QStringLiteral("late%1").arg(n), "oss.compressor"));
    struct Row {
        const char *name;
        QJsonArray chain;
        bool failModules;
        bool latentModules;
        QString error;
    };
    const Row rows[] = {
        {"a new module that cannot be prepared", QJsonArray{makeEffect("c2", "oss.compressor")}, true, false,
         QStringLiteral("效果器准备失败：")},
        {"a graph that cannot be built", latent, false, true,
         QString::fromLatin1(session::errorMessage(session::Error::PreparationResources))},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        failModules = row.failModules;
        latentModules = row.latentModules;
        error.clear();
        EXPECT_FALSE(configure(micChain(row.chain), error));
        EXPECT_TRUE(error.startsWith(row.error)) << error.toStdString();
        EXPECT_TRUE(session().model.document() == document);
        EXPECT_EQ(session().revision, revision);
        EXPECT_EQ(session().effectDescriptions, descriptions);
        ASSERT_EQ(session().nativeInstances.size(), 1u);
        EXPECT_EQ(session().nativeInstances.at("c1").module, module);
    }
}
