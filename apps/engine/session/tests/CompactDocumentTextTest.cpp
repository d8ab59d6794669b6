// The compact text of a session document is put together from the texts of the elements of the documents
// written before it: after any series of documents it must be byte for byte what the JSON writer makes.

#include "QtPrinters.h"
#include "SessionTestDocuments.h"
#include "session/tests/MaximalDocument.h"

#include "session/CompactDocumentText.h"
#include "session/SessionModel.h"

#include <gtest/gtest.h>

#include <functional>

using namespace parv::engine;
using parv::testing::withArray;
using parv::testing::withItem;

TEST(CompactDocumentText, IsTheWritersTextAfterEveryKindOfEdit)
{
    using Edit = std::function<QJsonObject(const QJsonObject &)>;
    struct Step
    {
        const char *name;
        Edit edit;
    };
    const QJsonObject maximal = parv::enginetest::maximalDocument();
    const Step steps[] = {
        {"the default document", [](const QJsonObject &) { return SessionModel::defaults(); }},
        {"the maximal document", [&maximal](const QJsonObject &) { return maximal; }},
        {"one fader moved",
         [](const QJsonObject &d) { return withItem(d, "channels", 7, [](QJsonObject &c) { c.insert("gainDb", -4.25); }); }},
        {"a name the writer escapes",
         [](const QJsonObject &d) {
             return withItem(d, "mixes", 2, [](QJsonObject &m) {
                 m.insert("name", QString::fromUtf8("\"引号\"\\ \n\t\x01 \xF0\x9F\x8E\xA4"));
             });
         }},
        {"a send taken away", [](const QJsonObject &d) { return withArray(d, "sends", [](QJsonArray &s) { s.removeAt(3); }); }},
        {"channels in another order",
         [](const QJsonObject &d) { return withArray(d, "channels", [](QJsonArray &c) { c.append(c.takeAt(0)); }); }},
        {"a source added",
         [](const QJsonObject &d) {
             return withArray(d, "sources", [](QJsonArray &s) { s.append(QJsonObject{{"id", "late"}, {"name", "晚"}}); });
         }},
        {"an array emptied", [](const QJsonObject &d) { return withArray(d, "sends", [](QJsonArray &s) { s = {}; }); }},
        // Not documents a model holds, but text all the same.
        {"an array of other values",
         [](const QJsonObject &d) { return withArray(d, "sources", [](QJsonArray &s) { s.append(1.5); s.append("x"); }); }},
        {"a key of its own", [](const QJsonObject &d) {
             QJsonObject other = d;
             other.insert(QString::fromUtf8("\"键\""), QJsonArray{QJsonObject{{"a", true}}});
             return other;
         }},
        {"the default document again", [](const QJsonObject &) { return SessionModel::defaults(); }},
        {"an empty object", [](const QJsonObject &) { return QJsonObject(); }},
        {"back to the maximal document", [&maximal](const QJsonObject &) { return maximal; }},
    };
    QJsonObject document;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        document = step.edit(document);
        const QByteArray expected = QJsonDocument(document).toJson(QJsonDocument::Compact);
        EXPECT_EQ(compactDocumentText(document), expected);
        // Asked again, and for an equal copy that is not the same object.
        EXPECT_EQ(compactDocumentText(document), expected);
        EXPECT_EQ(compactDocumentText(QJsonDocument::fromJson(expected).object()), expected);
    }
}
