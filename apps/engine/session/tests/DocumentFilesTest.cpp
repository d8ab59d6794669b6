/*
 * Checks how a session model takes its document from bytes or a file and writes it back. Input
 * passes a size limit, then JSON parsing, then the checks of the document itself. A renamed
 * default document is loaded where the plain defaults would hide whether anything was replaced. A
 * refused load or save must leave the held document, or the file on disk, unchanged.
 */
#include "QtPrinters.h"
#include "SessionTestDocuments.h"

#include "session/SessionModel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace parv::engine;
using parv::testing::compact;
using parv::testing::json;

namespace {

// A renamed default document, so a successful load is visible.
QJsonObject renamed()
{
    return parv::testing::withItem(SessionModel::defaults(), "mixes", 0, [](QJsonObject &m) { m.insert("name", "监听"); });
}

TEST(DocumentFiles, LoadBytesChecksSizeAndJsonBeforeTheDocument)
{
    SessionModel model;
    const QJsonObject before = model.document();
    QString error;
    // One byte over 1 MiB (1048576 + 1). The spaces are not valid JSON either, so getting the size
    // message shows that the size is tested first.
    EXPECT_FALSE(model.loadBytes(QByteArray(1048577, ' '), error));
    EXPECT_EQ(error, "配置超过 1 MiB 上限");
    EXPECT_FALSE(model.loadBytes(QByteArray(), error));
    EXPECT_TRUE(error.startsWith("配置 JSON 无效："));
    EXPECT_GT(error.size(), QString("配置 JSON 无效：").size());
    // An array parses without error but is no object, so the message ends in the text Qt gives for
    // a parse that did not fail.
    EXPECT_FALSE(model.loadBytes("[]", error));
    EXPECT_EQ(error, QString("配置 JSON 无效：") + QJsonParseError().errorString());
    EXPECT_FALSE(model.loadBytes(R"({"schema":5})", error));
    EXPECT_EQ(error, "对象缺少必需字段");
    EXPECT_EQ(model.document(), before);

    // Exactly 1 MiB passes the size test: whitespace padding around a valid document.
    QByteArray padded = compact(renamed());
    // JSON allows whitespace after the document, so adding 1048576 minus the compact size reaches
    // the limit exactly and stays valid.
    padded.append(QByteArray(1048576 - padded.size(), ' '));
    ASSERT_TRUE(model.loadBytes(padded, error)) << error.toStdString();
    EXPECT_EQ(model.document(), renamed());
    // The refusals above left text in error; a successful load clears it.
    EXPECT_TRUE(error.isEmpty());
}

TEST(DocumentFiles, SaveAndLoadRoundTripTheDefaults)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("session.json");
    SessionModel model;
    QString error;
    ASSERT_TRUE(model.saveFile(path, error)) << error.toStdString();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), compact(SessionModel::defaults()));

    SessionModel loaded;
    ASSERT_TRUE(loaded.loadBytes(compact(renamed()), error));
    ASSERT_TRUE(loaded.loadFile(path, error)) << error.toStdString();
    EXPECT_EQ(loaded.document(), SessionModel::defaults());
    EXPECT_FALSE(QFileInfo::exists(path + ".v4.bak"));
}

TEST(DocumentFiles, FailuresLeaveDocumentAndFileAsTheyWere)
{
    QTemporaryDir dir;
    SessionModel model;
    QString error;
    EXPECT_FALSE(model.loadFile(dir.filePath("missing.json"), error));
    // The system's text does not contain the path, so opening another missing file yields the same
    // ending.
    EXPECT_EQ(error, QString("无法读取配置或配置过大：") + [] {
        QFile f("/nonexistent/missing.json");
        f.open(QIODevice::ReadOnly);
        return f.errorString();
    }());

    const QString big = dir.filePath("big.json");
    QFile file(big);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(1048577, ' '));
    file.close();
    EXPECT_FALSE(model.loadFile(big, error));
    EXPECT_TRUE(error.startsWith("无法读取配置或配置过大："));

    // A folder that cannot be written keeps the file that is there.
    if (::geteuid() != 0) {
        // Root may write regardless of permission bits, so the refusal can only be provoked as
        // another user.
        const QString locked = dir.filePath("locked");
        ASSERT_TRUE(QDir().mkpath(locked));
        const QString path = locked + "/session.json";
        ASSERT_TRUE(model.saveFile(path, error));
        QFile::setPermissions(locked, QFile::ReadOwner | QFile::ExeOwner);
        SessionModel other;
        ASSERT_TRUE(other.loadBytes(compact(renamed()), error));
        EXPECT_FALSE(other.saveFile(path, error));
        EXPECT_TRUE(error.startsWith("配置原子写入失败："));
        // Write permission must return before the temporary folder goes, or the file in it could
        // not be deleted.
        QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile kept(path);
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), compact(SessionModel::defaults()));
        // No temporary file of the failed save may stay behind.
        EXPECT_EQ(QDir(locked).entryList(QDir::Files), QStringList{"session.json"});
    }
}

} // namespace
