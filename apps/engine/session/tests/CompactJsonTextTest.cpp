/*
 * Holds the project's own compact JSON writer to byte equality with QJsonDocument's compact
 * output. Each test builds a value, writes it both ways and compares the bytes. Objects go through
 * appendCompactJson, bare doubles through appendCompactJsonNumber and single members through
 * appendCompactJsonMember. Chosen edge cases come first, and seeded random numbers and strings
 * then widen the coverage.
 */
#include "session/CompactJsonText.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace parv::engine {
namespace {

QByteArray qtText(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray qtText(const QJsonArray &array)
{
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

QByteArray ourText(const QJsonObject &object)
{
    // Starts from a buffer that is not empty, because the function has to append. The six bytes of
    // the prefix are cut off again before the comparison.
    QByteArray text("prefix");
    appendCompactJson(text, object);
    return text.mid(6);
}

// The array's numbers written one by one from their doubles, as the live meters are.
QByteArray ourNumbers(const QJsonArray &values)
{
    QByteArray text("[");
    for (const QJsonValue &value : values) {
        // A length above 1 means that a number already follows the opening bracket, so a comma is
        // due.
        if (text.size() > 1)
            text.append(',');
        // Everything passes through double here, so callers must give only arrays of doubles; a
        // large qint64 would lose its last digits.
        appendCompactJsonNumber(text, value.toDouble());
    }
    return text.append(']');
}

// Numbers where the writer's forms meet: the fixed and the exponent form of equal length, whole doubles
// beyond the integers, the ends of the range, zero's sign, what JSON cannot hold.
TEST(CompactJsonText, NumbersAtTheFormBoundaries)
{
    const double numbers[] = {0.0, -0.0, 1.0, 0.5, 100.0, 1e5, 123456.0, 1e6, 1e15, 1e16, 1e21, 0.1, 0.001, 1e-4,
                              0.00012, 1e-5, 1.2345e-5, 1.5e-7, 123.456, 25e9, 9007199254740992.0, 9007199254740994.0,
                              9.2233720368547758e18, 1.2345678901234567e19, 1e100, 1e-300, 5e-324,
                              2.2250738585072014e-308, std::numeric_limits<double>::max(),
                              std::numeric_limits<double>::infinity(), std::nan("")};
    QJsonArray values;
    for (const double number : numbers) {
        values.append(number);
        values.append(-number);
        // The detour through float yields doubles with long digit strings, such as
        // 0.10000000149011612 from 0.1.
        values.append(double(float(number)));
    }
    // Copied before the integers are added, and the later appends do not reach the copy. The
    // largest qint64, 9223372036854775807, would become 9223372036854775808 as a double, so the
    // integers are compared only through the object.
    const QJsonArray doubles = values;
    for (const qint64 whole : {qint64(0), qint64(-1), qint64(1000000), std::numeric_limits<qint64>::max(),
                               std::numeric_limits<qint64>::min()})
        values.append(whole);
    const QJsonObject object{{"n", values}, {"one", 1e6}, {"half", 0.5}};
    EXPECT_EQ(ourText(object), qtText(object));
    EXPECT_EQ(ourNumbers(doubles), qtText(doubles));
}

// Random bit patterns, meter-like floats and scaled whole numbers, as one long array each round.
TEST(CompactJsonText, RandomNumbersMatchTheWriter)
{
    // A fixed seed repeats the same numbers on every run, so a failing round can be reproduced.
    QRandomGenerator random(45);
    for (int round = 0; round < 50; ++round) {
        QJsonArray values;
        QJsonArray doubles;
        for (int i = 0; i < 2000; ++i) {
            const quint64 bits = random.generate64();
            double any = 0;
            // Copying the bits reaches any double there is, including NaNs, infinities and
            // subnormal numbers.
            std::memcpy(&any, &bits, sizeof any);
            // Five doubles per pass make 10000 per round. The upper end of bounded is excluded, so
            // the last one shifts by 0 to 62 bits and gives whole numbers of widely varying size
            // and either sign.
            for (const double number : {any, double(float(random.generateDouble() * 240.0 - 120.0)),
                                        std::ldexp(random.generateDouble(), int(random.bounded(-80, 80))),
                                        std::round(random.generateDouble() * 1e6) * std::pow(10.0, int(random.bounded(-12, 25))),
                                        double(qint64(random.generate64()) >> random.bounded(0, 63))}) {
                values.append(number);
                doubles.append(number);
            }
            // Added to values alone, since ourNumbers would turn this integer into a double.
            values.append(qint64(random.generate64()) >> random.bounded(0, 63));
        }
        const QJsonObject object{{"values", values}};
        ASSERT_EQ(ourText(object), qtText(object)) << "round " << round;
        ASSERT_EQ(ourNumbers(doubles), qtText(doubles)) << "round " << round;
    }
}

// Every ASCII unit, two- and three-byte characters, pairs and lone surrogates, in keys and values, with
// every kind of value beside them.
TEST(CompactJsonText, StringsAndEveryKindOfValue)
{
    QString ascii;
    // Includes the zero unit and the control characters; a QString may hold a zero without ending
    // there.
    for (char16_t u = 0; u < 0x80; ++u)
        ascii.append(QChar(u));
    const QString wide = QString::fromUtf8("等待当前效果器的实际频谱 é \xf0\x9f\x98\x80") + QChar(0xd800) + u'x'
                         + QChar(0xdc00) + QChar(0xfffe) + QChar(0xd83d);
    // The same strings stand as keys and as values, so escaping is compared in both places.
    QJsonObject object{{ascii, ascii},
                       {wide, wide},
                       {"", QJsonArray{true, false, QJsonValue(), QJsonObject{}, QJsonArray{}, QJsonObject{{"a", 1}}}},
                       {"nested", QJsonObject{{"b", QJsonArray{QJsonArray{1.5, "x"}}}, {"c", "\"\\/"}}}};
    EXPECT_EQ(ourText(object), qtText(object));

    QRandomGenerator random(7);
    for (int round = 0; round < 500; ++round) {
        QString text;
        for (int i = random.bounded(0, 40); i > 0; --i) {
            // The ranges split the UTF-16 units by how they are encoded: one, two or three bytes,
            // with the surrogates apart. Each range is equally likely, so surrogates turn up
            // often, mostly unpaired and now and then as a valid pair.
            const int ranges[][2] = {{0, 0x80}, {0x80, 0x800}, {0x800, 0xd800}, {0xd800, 0xe000}, {0xe000, 0x10000}};
            const auto &range = ranges[random.bounded(0, 5)];
            text.append(QChar(char16_t(random.bounded(range[0], range[1]))));
        }
        // The "k" makes the second key one unit longer than the first, so the two never collide,
        // even when the text is empty.
        const QJsonObject member{{text, text}, {"k" + text, QJsonArray{text}}};
        ASSERT_EQ(ourText(member), qtText(member)) << "round " << round;
    }
}

TEST(CompactJsonText, OneMemberAsTheWriterPutsIt)
{
    const QJsonValue values[] = {QJsonValue(1e6), QJsonValue(0.25), QJsonValue("中"), QJsonValue(QJsonArray{1, 2.5}),
                                 QJsonValue(QJsonObject{{"x", QJsonValue()}}), QJsonValue(false), QJsonValue()};
    for (const QJsonValue &value : values) {
        const QByteArray whole = qtText(QJsonObject{{"key\n", value}});
        QByteArray member;
        appendCompactJsonMember(member, "key\n", value);
        // Dropping the first and last byte removes the braces: {"a":1} leaves "a":1, which is
        // exactly what the member function must append.
        EXPECT_EQ(member, whole.mid(1, whole.size() - 2));
    }
}

} // namespace
} // namespace parv::engine
