/*
 * Measures compactJsonBound and compactJsonWithin against the byte count of the compact text
 * QJsonDocument really writes. The bound may be too high but not too low, while the limit test has
 * to be exact to the byte.
 */
#include "session/CompactJsonSize.h"
#include "session/tests/MaximalDocument.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <limits>

using parv::engine::compactJsonBound;
using parv::engine::compactJsonWithin;

namespace {

qsizetype exactBytes(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact).size();
}

// Collects values whose written length is hard to predict: escaped characters, multi-byte text, an
// unpaired surrogate, numbers with long digits or exponents, and an infinity, which Qt writes as
// null.
QJsonObject trickyObject()
{
    return QJsonObject{
        {"quote\"and\\back", "\"\\/\b\f\n\r\t\x01\x1f\x7f"},
        {"chinese", QString::fromUtf8("音源 通道 混音")},
        {"emoji", QString::fromUtf8("\xF0\x9F\x8E\xA4\xF0\x9F\x8E\xB8")},
        {"lone", QString(QChar(0xD800))},
        {"numbers", QJsonArray{-2.2250738585072014e-308, 1.7976931348623157e308, -9007199254740991.0,
                               qint64(std::numeric_limits<qint64>::min()), 0.1, -0.0,
                               std::numeric_limits<double>::infinity()}},
        {"nested", QJsonObject{{"a", QJsonArray{}}, {"b", QJsonObject{}}, {"c", QJsonValue::Null}, {"d", false}}},
        {"", true},
    };
}

} // namespace

TEST(CompactJsonSize, BoundIsNeverBelowTheText)
{
    // The empty object is the smallest case, with a text of two bytes.
    for (const QJsonObject &object : {QJsonObject{}, trickyObject(), parv::enginetest::maximalDocument()})
        EXPECT_GE(compactJsonBound(object), exactBytes(object));
}

TEST(CompactJsonSize, WithinIsExactAtTheLimit)
{
    for (const QJsonObject &object : {trickyObject(), parv::enginetest::maximalDocument()}) {
        const qsizetype exact = exactBytes(object);
        // The limit is inclusive: a text of 100 bytes is within 100 and 101 but not within 99.
        EXPECT_FALSE(compactJsonWithin(object, exact - 1));
        EXPECT_TRUE(compactJsonWithin(object, exact));
        EXPECT_TRUE(compactJsonWithin(object, exact + 1));
    }
}
