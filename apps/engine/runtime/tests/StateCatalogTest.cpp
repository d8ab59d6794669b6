#include "runtime/Runtime.h"
#include "session/SessionModel.h"

#include <gtest/gtest.h>

#include <QJsonArray>

TEST(StateSnapshot, CarriesTheEffectCatalogue)
{
    parv::engine::Runtime runtime(nullptr, false);
    const QJsonObject state = runtime.snapshot();
    ASSERT_TRUE(state.contains("effectCatalog"));
    EXPECT_EQ(state.value("effectCatalog").toObject(), parv::engine::SessionModel::effectCatalog());
    EXPECT_EQ(state.value("effectCatalog").toObject().value("effects").toArray().size(), 29);
}
