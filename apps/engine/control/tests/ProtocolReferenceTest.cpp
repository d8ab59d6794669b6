// docs/protocol.md names exactly the operations of the operation table and the keys of the state object, so
// that the reference cannot drift from the engine.

#include "control/OperationTable.h"
#include "control/tests/StateKeys.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <gtest/gtest.h>

namespace {

QString reference()
{
    QFile file(QStringLiteral(PARV_PROTOCOL_REFERENCE));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The names of headings "<marks> `name`" at one level, in the order written.
QStringList headings(const QString &text, const char *marks)
{
    QStringList names;
    const QRegularExpression heading(QStringLiteral("^%1 `([A-Za-z]+)`\\s*$").arg(QLatin1String(marks)),
                                     QRegularExpression::MultilineOption);
    for (auto match = heading.globalMatch(text); match.hasNext();)
        names << match.next().captured(1);
    return names;
}

// The backticked names that open the list items of the state keys section.
QStringList documentedStateKeys(const QString &text)
{
    const qsizetype from = text.indexOf(QStringLiteral("\n## State keys"));
    if (from < 0)
        return {};
    const qsizetype to = text.indexOf(QStringLiteral("\n## "), from + 1);
    QStringList keys;
    const QRegularExpression item(QStringLiteral("^- ((?:`[A-Za-z]+`(?:, )?)+):"), QRegularExpression::MultilineOption);
    const QRegularExpression name(QStringLiteral("`([A-Za-z]+)`"));
    for (auto match = item.globalMatch(text.mid(from, to < 0 ? -1 : to - from)); match.hasNext();)
        for (auto key = name.globalMatch(match.next().captured(1)); key.hasNext();)
            keys << key.next().captured(1);
    return keys;
}

QStringList difference(const QStringList &a, const QStringList &b)
{
    QStringList only;
    for (const QString &name : a)
        if (!b.contains(name))
            only << name;
    return only;
}

QStringList tableNames()
{
    QStringList names;
    for (const auto &operation : parv::engine::control::operations())
        names << QString::fromLatin1(operation.name);
    return names;
}

TEST(ProtocolReference, NamesEveryOperationOfTheTableOnce)
{
    const QString text = reference();
    ASSERT_FALSE(text.isEmpty()) << PARV_PROTOCOL_REFERENCE;
    const QStringList documented = headings(text, "###");
    const QStringList table = tableNames();
    EXPECT_EQ(difference(table, documented), QStringList()) << "operations of the table not described";
    EXPECT_EQ(difference(documented, table), QStringList()) << "described operations the engine does not have";
    EXPECT_EQ(documented.size(), QSet<QString>(documented.begin(), documented.end()).size()) << "one section each";
}

// The family sections name only what the two prefix subsystems are handed, never an operation of the table.
TEST(ProtocolReference, FamilyOperationsGoToTheirPrefixSubsystems)
{
    const QStringList family = headings(reference(), "####");
    ASSERT_FALSE(family.isEmpty());
    const QStringList table = tableNames();
    for (const QString &name : family) {
        EXPECT_FALSE(table.contains(name)) << qPrintable(name);
        const char *served = parv::engine::control::resolveOperation(name).name;
        EXPECT_TRUE(qstrcmp(served, "plugin") == 0 || qstrcmp(served, "tuning") == 0) << qPrintable(name);
    }
}

TEST(ProtocolReference, NamesEveryStateKey)
{
    const QStringList documented = documentedStateKeys(reference());
    const QStringList keys = parv::enginetest::stateKeys();
    EXPECT_EQ(difference(keys, documented), QStringList()) << "state keys not described";
    EXPECT_EQ(difference(documented, keys), QStringList()) << "described keys the state does not have";
    EXPECT_EQ(documented.size(), QSet<QString>(documented.begin(), documented.end()).size()) << "each key once";
}

} // namespace
