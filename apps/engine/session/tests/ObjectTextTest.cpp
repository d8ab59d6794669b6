/*
 * Compares the JSON text an ObjectText writes with the text Qt's compact writer gives for a
 * QJsonObject. One template fills either type, and running it twice from the same seed makes the
 * same inserts in the same order, so the bytes must agree. A smaller test then fixes the member
 * order and what a repeated name does.
 */
#include "session/ObjectText.h"

#include "session/tests/MeterReadings.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace parv::engine {
namespace {

QByteArray qtText(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray ourText(const ObjectText &object)
{
    QByteArray text;
    object.write(text);
    return text;
}

// One random frame's worth of members, made by the same code into a QJsonObject and into an ObjectText:
// names out of order and repeated, nested objects and arrays of objects, lists of every length down to none,
// numbers at the writer's awkward ends, every kind of plain value.
template <typename Object>
Object randomObject(QRandomGenerator random, int depth)
{
    // Fourteen names for up to eleven members, so repetitions are common. The empty, quoted and
    // non-ASCII ones exercise escaping and sorting.
    static const QString names[] = {"peak", "rms", "available", "b", "a", "zeta", "Z", "中文", "id-7", "id-10",
                                    "frame", "", "x\"y", "peak2"};
    Object object;
    // The upper bound is exclusive: 1 to 11 members, or 0 to 11 at the innermost depth, where
    // empty objects may occur.
    const int count = int(random.bounded(depth == 0 ? 0 : 1, 12));
    for (int i = 0; i < count; ++i) {
        const QString &name = names[random.bounded(int(std::size(names)))];
        // The two nesting cases are drawn only while depth is above 0, which ends the recursion.
        switch (random.bounded(depth > 0 ? 9 : 7)) {
        case 0: {
            std::array<float, 64> values{};
            for (float &value : values)
                value = parv::enginetest::meterReading(random);
            object.insert(name, jsonNumbers(values, std::size_t(random.bounded(65))));
            break;
        }
        case 1: {
            std::array<double, 4> values{};
            for (double &value : values) {
                // Random bits reach NaNs, infinities and subnormals that arithmetic would rarely
                // produce.
                const quint64 bits = random.generate64();
                std::memcpy(&value, &bits, sizeof value);
            }
            // A whole number scaled by 1e-6 to 1e19, for the values near the change between plain
            // and exponent notation.
            values[0] = std::round(random.generateDouble() * 1e6) * std::pow(10.0, int(random.bounded(-6, 20)));
            object.insert(name, jsonNumbers(values, std::size_t(random.bounded(5))));
            break;
        }
        case 2:
            object.insert(name, double(parv::enginetest::meterReading(random)));
            break;
        case 3:
            object.insert(name, random.bounded(2) == 0);
            break;
        case 4:
            // Both branches convert to qint64, so this inserts one type with small and large
            // values.
            object.insert(name, random.bounded(2) == 0 ? int(random.generate()) : qint64(random.generate64()));
            break;
        case 5:
            object.insert(name, QStringLiteral("等 \"q\" \\ \n") + QString::number(random.generate()));
            break;
        case 6:
            object.insert(name, QJsonValue(QJsonObject{{"n", 1e15}, {"s", "x"}, {"l", QJsonArray{0.5, QJsonValue()}}}));
            break;
        case 7:
            // The child gets a generator seeded by a single draw, so the parent's sequence does
            // not depend on how much the child consumes.
            object.insert(name, randomObject<Object>(QRandomGenerator(random.generate()), depth - 1));
            break;
        default: {
            ArrayOf<Object> list;
            for (int j = int(random.bounded(4)); j > 0; --j)
                list.append(randomObject<Object>(QRandomGenerator(random.generate()), depth - 1));
            object.insert(name, list);
        }
        }
    }
    return object;
}

TEST(ObjectText, WritesTheBytesOfTheObjectTheSameCodeBuilds)
{
    // A fixed seed repeats the same 3000 objects on every run.
    QRandomGenerator seeds(45);
    for (int round = 0; round < 3000; ++round) {
        const quint32 seed = seeds.generate();
        const QJsonObject object = randomObject<QJsonObject>(QRandomGenerator(seed), 3);
        const ObjectText text = randomObject<ObjectText>(QRandomGenerator(seed), 3);
        ASSERT_EQ(ourText(text), qtText(object)) << "seed " << seed;
    }
}

TEST(ObjectText, MembersComeInTheWritersOrderWithTheLastOfEachName)
{
    ObjectText text;
    text.insert("b", 1);
    text.insert("a", 2.5);
    text.insert("b", QStringLiteral("later"));
    text.insert("A", false);
    std::vector<QString> names;
    std::vector<QByteArray> members;
    text.forEachMember([&](const QString &name, QByteArrayView member) {
        names.push_back(name);
        members.push_back(member.toByteArray());
    });
    // Sorted by character code, upper case before lower, and "b" appears once.
    EXPECT_EQ(names, (std::vector<QString>{"A", "a", "b"}));
    EXPECT_EQ(members, (std::vector<QByteArray>{"\"A\":false", "\"a\":2.5", "\"b\":\"later\""}));
    EXPECT_EQ(ourText(ObjectText()), "{}");
}

} // namespace
} // namespace parv::engine
