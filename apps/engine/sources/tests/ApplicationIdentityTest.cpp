/*
 * Checks which strings count as a full application path and that different spellings of one path
 * reduce to the same text, by calling two functions directly on literals with no shared state.
 */
#include "sources/ApplicationIdentity.h"

#include <gtest/gtest.h>

using namespace parv::platform;

TEST(ApplicationIdentity, ValidIdentitiesAreFullPaths)
{
    struct Case {
        QString identity;
        bool valid;
    };
    // A drive letter counts only with a separator after its colon, so "C:" and "C:x.exe" fail. The
    // last row appends the NUL as a QChar because a plain literal would end at it.
    const Case cases[] = {
        {"/Applications/Music.app/Contents/MacOS/Music", true},
        {"C:/Program Files/x.exe", true},
        {"c:\\Program Files\\x.exe", true},
        {"", false},
        {"Music", false},
        {"C:", false},
        {"C:x.exe", false},
        {"//server/share/x", false},
        {"\\\\server\\share\\x", false},
        {QString("/a") + QChar(0) + "b", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(validApplicationIdentity(c.identity), c.valid) << c.identity.toStdString();
}

TEST(ApplicationIdentity, NormalisationFoldsDrivePathsOnly)
{
    // Both sides are normalised, so this fixes that the spellings agree, not which case or
    // separator the result uses.
    EXPECT_EQ(normalizedApplicationIdentity("C:\\Program Files\\App\\..\\App\\X.EXE"),
        normalizedApplicationIdentity("c:/program files/app/x.exe"));
    EXPECT_EQ(normalizedApplicationIdentity("/Applications//Music.app/./Contents/MacOS/Music/"),
        QStringLiteral("/Applications/Music.app/Contents/MacOS/Music"));
    EXPECT_EQ(normalizedApplicationIdentity("/Apps/A/../B"), QStringLiteral("/Apps/B"));
    EXPECT_EQ(normalizedApplicationIdentity("//double/slash"), QStringLiteral("/double/slash"));
}
