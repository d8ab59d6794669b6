#include "runtime/Runtime.h"
#include "session/SessionModel.h"

#include <gtest/gtest.h>

#include <QJsonArray>

TEST(StateSnapshot, CarriesTheEffectCatalogue)
{
    parv::engine::Runtime runtime(nullptr, false);
    const QJsonObject state = runtime.snapshot();
    ASSERT_TRUE(state.contains("effectCatalog"));
    // The default document uses only catalogue types; VST3 effects can run where the plug-in worker is.
    QJsonObject catalog = parv::engine::SessionModel::effectCatalog();
    catalog.insert("thirdPartyAvailable", state.value("plugins").toObject().value("available"));
    EXPECT_EQ(state.value("effectCatalog").toObject(), catalog);
    EXPECT_EQ(state.value("effectCatalog").toObject().value("effects").toArray().size(), 29);
}
