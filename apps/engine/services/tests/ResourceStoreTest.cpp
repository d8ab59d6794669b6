/*
 * Runs ResourceService against real files in temporary directories: how it treats root paths and
 * catalogue records, its start-up scan, use counts, removal and import. The tests lay out files as
 * root/id/version/resource, build a service over them and read the outcome through snapshot() or
 * entryOf(). Scans and imports finish after the call that starts them has returned, so a test
 * calls idle() before checking a result. Checks placed ahead of idle() look at the running state
 * on purpose and must stay there.
 */
#include "services/tests/ResourceFixture.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace parv::testing;

namespace {

// Tests that need wrong content change one byte and keep the length, so that only the digest can
// tell the two apart.
const QByteArray Content = "trusted model weights\n";

TEST(ResourceStore, RootChecks)
{
    QTemporaryDir temp;
    QDir().mkpath(temp.path() + "/real");
    // The link leads to a directory that exists, so the refusal below is due to the link itself
    // and not to a dangling target.
    ASSERT_TRUE(QFile::link(temp.path() + "/real", temp.path() + "/link"));
    // In the first case "a" is never created, so ".." and the doubled slash have to be resolved on
    // the text of the path: a/../store//resources-v1 becomes store/resources-v1.
    const struct {
        QString root;
        QString error;
        bool created;
    } cases[] = {
        {temp.path() + "/a/../store//resources-v1", "", true},
        {"   ", "A dedicated resource root is required", false},
        {"/", "A dedicated resource root is required", false},
        {temp.path() + "/link/resources-v1", "Symbolic links or junctions are not allowed: " + temp.path() + "/link", false},
        {temp.path() + "/file/resources-v1", "Cannot create resource root", false},
    };
    // A regular file where a parent directory is needed makes creation fail. The table holds only
    // path strings, so it is enough that the file exists before the loop.
    writeFile(temp.path() + "/file", "x");
    for (const auto &c : cases) {
        // With an empty catalogue, an error in the snapshot can only be about the root.
        ResourceService service(c.root, {});
        const QJsonObject snapshot = service.snapshot();
        EXPECT_EQ(snapshot["error"].toString(), c.error) << c.root.toStdString();
        EXPECT_EQ(snapshot["busy"], false);
        EXPECT_EQ(snapshot["resources"], QJsonArray{});
        if (c.created) {
            EXPECT_EQ(snapshot["root"].toString(), temp.path() + "/store/resources-v1");
            EXPECT_TRUE(QFileInfo(temp.path() + "/store/resources-v1").isDir());
        }
    }
    // The refused root must not have been created through the link either.
    EXPECT_FALSE(QFileInfo::exists(temp.path() + "/real/resources-v1"));
}

TEST(ResourceStore, CatalogueRecordsAreValidatedOneByOne)
{
    // Starts from an acceptable record and changes a single field, so an error in a case can be
    // put down to that field.
    const auto with = [](auto change) {
        TrustedResource record = trusted("model-a", Content);
        change(record);
        return record;
    };
    const QString badName = "Invalid resource id or version", badSize = "Resource size must be within 1 byte and 8 GiB",
                  badUrl = "Resource URL must be HTTPS without credentials";
    // The limits are tried from both sides: an id of 64 characters passes and 65 fails; 8589934592
    // bytes (8 * 1024^3) pass and one more fails. The device names CON and COM1 are refused in
    // either case and with an extension. The cases ending in a newline catch a pattern whose end
    // anchor also matches before a final line break.
    const struct {
        TrustedResource record;
        QString error;
    } cases[] = {
        {with([](auto &r) { r.id = "a-b_c.d"; }), ""},
        {with([](auto &r) { r.id = QString(64, 'x'); }), ""},
        {with([](auto &r) { r.id = QString(65, 'x'); }), badName},
        {with([](auto &r) { r.id = "CON"; }), badName},
        {with([](auto &r) { r.id = "con"; }), badName},
        {with([](auto &r) { r.id = "Com1.txt"; }), badName},
        {with([](auto &r) { r.id = "a."; }), badName},
        {with([](auto &r) { r.id = ".a"; }), badName},
        {with([](auto &r) { r.id = "_a"; }), badName},
        {with([](auto &r) { r.id = "abc\n"; }), badName},
        {with([](auto &r) { r.version = "1/2"; }), badName},
        {with([](auto &r) { r.kind = "Model"; }), "Invalid resource kind"},
        {with([](auto &r) { r.bytes = 0; }), badSize},
        {with([](auto &r) { r.bytes = -5; }), badSize},
        {with([](auto &r) { r.bytes = 8589934592; }), ""},
        {with([](auto &r) { r.bytes = 8589934593; }), badSize},
        {with([](auto &r) { r.sha256 = r.sha256.toUpper(); }), ""},
        {with([](auto &r) { r.sha256 += "\n"; }), "Invalid SHA-256"},
        {with([](auto &r) { r.sha256.chop(1); }), "Invalid SHA-256"},
        {with([](auto &r) { r.license = " \t"; }), "Resource license is required"},
        {with([](auto &r) { r.mirrors = {"http://example.org/a"}; }), badUrl},
        {with([](auto &r) { r.mirrors = {"https://user@example.org/a"}; }), badUrl},
        {with([](auto &r) { r.mirrors = {"https:///a"}; }), badUrl},
        {with([](auto &r) { r.mirrors = {"HTTPS://example.org/a"}; }), ""},
        {with([](auto &r) { r.mirrors = {"https://example.org/a"}; }), ""},
    };
    QTemporaryDir temp;
    for (const auto &c : cases) {
        ResourceService service(temp.path() + "/root", {c.record});
        SCOPED_TRACE(c.record.id.toStdString() + " " + c.record.sha256.toStdString());
        EXPECT_EQ(service.snapshot()["error"].toString(), c.error);
        // A refused record is left out of the list altogether; it does not appear as a failed
        // entry.
        EXPECT_EQ(service.snapshot()["resources"].toArray().size(), c.error.isEmpty() ? 1 : 0);
        idle(service);
    }
    // The second of two records with one id is left out; the scan does not run, so the first stays missing.
    writeFile(temp.path() + "/dup/a/1.0/resource", Content);
    ResourceService duplicate(temp.path() + "/dup", {trusted("a", Content), trusted("a", "other")});
    EXPECT_EQ(duplicate.snapshot()["error"], "Duplicate resource id");
    EXPECT_FALSE(duplicate.busy());
    EXPECT_EQ(entryOf(duplicate, "a")["state"], "missing");
}

TEST(ResourceStore, StartupScanReverifiesInstalledFiles)
{
    QTemporaryDir temp;
    const QString root = temp.path() + "/root";
    QByteArray changed = Content;
    // Same length as Content, so this file passes the byte count and is caught by the digest
    // alone. The "short" file lacks one byte and is reported by its count instead.
    changed[3] = 'X';
    writeFile(root + "/good/1.0/resource", Content);
    writeFile(root + "/upper/1.0/resource", Content);
    writeFile(root + "/short/1.0/resource", Content.left(Content.size() - 1));
    writeFile(root + "/altered/1.0/resource", changed);
    writeFile(temp.path() + "/elsewhere", Content);
    // The link's target holds the right bytes, so only the link can be the reason for failure.
    QDir().mkpath(root + "/linked/1.0");
    QFile::link(temp.path() + "/elsewhere", root + "/linked/1.0/resource");
    QDir().mkpath(root + "/fifo/1.0");
    // Opening a FIFO that has no writer for plain reading blocks. That idle() returns below shows
    // the scan looks at the file type instead of waiting for data.
    ASSERT_EQ(mkfifo(QFile::encodeName(root + "/fifo/1.0/resource").constData(), 0600), 0);
    TrustedResource upper = trusted("upper", Content);
    upper.sha256 = upper.sha256.toUpper();
    ResourceService service(root, {trusted("good", Content), upper, trusted("short", Content), trusted("altered", Content),
                                      trusted("linked", Content), trusted("fifo", Content), trusted("absent", Content)});
    // The constructor has already started the scan, before the event loop gets a turn.
    EXPECT_TRUE(service.busy());
    ASSERT_TRUE(idle(service));
    // "linked" and "fifo" are checked after the loop because their messages contain the temporary
    // root path.
    const struct {
        const char *id, *state, *error;
        bool installed;
    } expected[] = {
        {"good", "installed", "", true},
        {"upper", "installed", "", true},
        {"short", "failed", "Resource byte count does not match trusted manifest", false},
        {"altered", "failed", "Resource SHA-256 does not match trusted manifest", false},
        {"absent", "missing", "", false},
    };
    for (const auto &e : expected) {
        const QJsonObject entry = entryOf(service, e.id);
        EXPECT_EQ(entry["state"], e.state) << e.id;
        EXPECT_EQ(entry["error"], e.error) << e.id;
        EXPECT_EQ(entry["installed"], e.installed) << e.id;
        // A file that fails verification counts as nothing received, although it is present on
        // disk.
        EXPECT_EQ(entry["received"].toInteger(), e.installed ? Content.size() : 0) << e.id;
    }
    EXPECT_EQ(entryOf(service, "linked")["error"],
        "Symbolic links or junctions are not allowed: " + root + "/linked/1.0/resource");
    EXPECT_EQ(entryOf(service, "fifo")["error"], "Resource path is not a regular file: " + root + "/fifo/1.0/resource");
    EXPECT_EQ(service.path("good"), root + "/good/1.0/resource");

    // Listed by id in character order; no digest or URL is reported.
    ResourceService order(temp.path() + "/order", {trusted("b", "1"), trusted("A", "2"), trusted("a", "3")});
    QStringList ids;
    for (const QJsonValue &entry : order.snapshot()["resources"].toArray())
        ids << entry["id"].toString();
    EXPECT_EQ(ids, (QStringList{"A", "a", "b"}));
    // keys() returns sorted names and the whole list is compared, so a field added to the entries
    // fails here until it is listed.
    EXPECT_EQ(order.snapshot()["resources"][0].toObject().keys(),
        (QStringList{"bytes", "error", "id", "inUse", "installed", "kind", "license", "mirrorCount", "received", "state", "version"}));
    idle(order);
}

TEST(ResourceStore, UseCountingBlocksChanges)
{
    QTemporaryDir temp;
    const QString root = temp.path() + "/root";
    writeFile(root + "/a/1.0/resource", Content);
    ResourceService service(root, {trusted("a", Content), trusted("b", Content)});
    ASSERT_TRUE(idle(service));
    // Acquiring a resource that is not installed gives an empty path and takes no use, so there is
    // nothing to release.
    EXPECT_EQ(service.acquire("b"), "");
    EXPECT_EQ(entryOf(service, "b")["inUse"], false);
    // Two uses less one release leave one, which still has to block removal and import.
    EXPECT_EQ(service.acquire("a"), root + "/a/1.0/resource");
    EXPECT_EQ(service.acquire("a"), root + "/a/1.0/resource");
    service.release("a");
    EXPECT_EQ(entryOf(service, "a")["inUse"], true);
    QString error;
    EXPECT_FALSE(service.remove("a", &error));
    EXPECT_EQ(error, "Resource is in use");
    EXPECT_FALSE(service.importFile("a", root + "/a/1.0/resource", &error));
    EXPECT_EQ(error, "Resource is in use");
    service.release("a");
    // The release before this one took the count from 1 to 0. This surplus one and the unknown id
    // below must leave the resource free, which the successful removal then confirms.
    service.release("a");
    service.release("zzz");
    EXPECT_EQ(entryOf(service, "a")["inUse"], false);
    // Removal has to take the partial file along with the installed one.
    writeFile(root + "/a/1.0/resource.partial", "par");
    EXPECT_TRUE(service.remove("a", &error));
    EXPECT_EQ(entryOf(service, "a")["state"], "missing");
    EXPECT_EQ(entryOf(service, "a")["received"], 0);
    EXPECT_FALSE(QFileInfo::exists(root + "/a/1.0/resource"));
    EXPECT_FALSE(QFileInfo::exists(root + "/a/1.0/resource.partial"));
    EXPECT_FALSE(service.remove("nope", &error));
    EXPECT_EQ(error, "Unknown trusted resource");
}

TEST(ResourceStore, ImportVerifiesBeforeInstallingAndOnlyReadsTheSource)
{
    QTemporaryDir temp;
    const QString root = temp.path() + "/root";
    ResourceService service(root, {trusted("a", Content)});
    // The start-up scan must be over first, since an import is refused while another operation
    // runs.
    ASSERT_TRUE(idle(service));
    const QString installed = root + "/a/1.0/resource";
    const QString right = temp.path() + "/right", wrong = temp.path() + "/wrong", fifo = temp.path() + "/fifo";
    writeFile(right, Content);
    QByteArray altered = Content;
    altered[0] = 'T';
    writeFile(wrong, altered);
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);

    // Filled beforehand to show that a successful start clears the caller's error text.
    QString error = "stale";
    ASSERT_TRUE(service.importFile("a", right, &error));
    EXPECT_EQ(error, "");
    // importFile() returning true means only that the import has started. Until idle() lets it
    // finish, a second import and a removal are both turned away.
    EXPECT_EQ(entryOf(service, "a")["state"], "verifying");
    QString other;
    EXPECT_FALSE(service.importFile("a", right, &other));
    EXPECT_EQ(other, "Another resource operation is running");
    EXPECT_FALSE(service.remove("a", &other));
    EXPECT_EQ(other, "A resource operation is running");
    ASSERT_TRUE(idle(service));
    EXPECT_EQ(entryOf(service, "a")["state"], "installed");
    EXPECT_EQ(readFile(installed), Content);
    EXPECT_EQ(readFile(right), Content);

    const struct {
        QString source;
        QString error;
    } failures[] = {
        {wrong, "Resource SHA-256 does not match trusted manifest"},
        {fifo, "Resource path is not a regular file: " + fifo},
        {temp.path() + "/missing", ""},
    };
    for (const auto &f : failures) {
        // Bad sources are accepted here as well: their errors reach the entry later, not the
        // caller's error argument.
        ASSERT_TRUE(service.importFile("a", f.source, &error));
        // The explicit limit turns a read stuck on the FIFO into a failed assertion that names the
        // source.
        ASSERT_TRUE(idle(service, 5000)) << f.source.toStdString();
        const QJsonObject entry = entryOf(service, "a");
        EXPECT_EQ(entry["state"], "failed");
        // An empty expectation stands for "some message": the text for a file that does not exist
        // is not pinned.
        if (f.error.isEmpty())
            EXPECT_FALSE(entry["error"].toString().isEmpty());
        else
            EXPECT_EQ(entry["error"], f.error);
        // The earlier installation survives, as does the source.
        EXPECT_EQ(entry["installed"], true);
        EXPECT_EQ(readFile(installed), Content);
    }
    EXPECT_EQ(readFile(wrong), altered);
    // Hidden files are listed too, so a temporary file left behind by a failed import would show
    // up.
    EXPECT_EQ(QDir(root + "/a/1.0").entryList(QDir::Files | QDir::Hidden), QStringList{"resource"});
}

} // namespace
