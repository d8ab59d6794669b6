/*
 * Drives ResourceService against a scripted HTTPS server on the loopback interface and checks the
 * state it reports, the request it sent and the files it leaves. One server and its certificates
 * serve the whole suite, while each test gets its own temporary root. A test scripts an answer,
 * calls install, waits for idle and then reads the snapshot, the partial file and the installed
 * file. The server keeps its request list across tests, so request counts are compared with a
 * count taken beforehand.
 */
#include "services/tests/ResourceFixture.h"

#include <QTcpServer>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>

#include <sys/resource.h>

using namespace parv::testing;

namespace {

// Fills the array from a linear congruential generator with a fixed seed, so the bytes are the
// same on each run. The quint32 state wraps on overflow, and the top eight bits become the byte.
// Different offsets hold different data, so a resume written at the wrong place would show up in a
// comparison.
QByteArray pattern(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = 12345;
    for (char &byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = char(state >> 24);
    }
    return bytes;
}

// Size and Length are computed from Content during static initialisation, so they must stay below
// it.
const QByteArray Content = pattern(300000);
const qint64 Size = Content.size();
const QByteArray Length = QByteArray::number(Size);

class ResourceDownloadTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The server is given this directory's path, so the directory is created first and, in
        // teardown, removed last.
        certificates = std::make_unique<QTemporaryDir>();
        server = std::make_unique<HttpsTestServer>(certificates->path());
    }
    static void TearDownTestSuite()
    {
        server.reset();
        certificates.reset();
    }
    void SetUp() override { ASSERT_TRUE(server->ready()) << "openssl and a loopback port are needed"; }

    static inline std::unique_ptr<QTemporaryDir> certificates;
    static inline std::unique_ptr<HttpsTestServer> server;
    // Members initialise in declaration order and each path is built from the one above, so these
    // four lines cannot be reordered.
    QTemporaryDir temp;
    QString root = temp.path() + "/root";
    QString installed = root + "/a/1.0/resource";
    QString partial = installed + ".partial";
};

// Finds a header by name in a raw request, ignoring case, and returns its trimmed value: "range:
// bytes=5-\r" gives "bytes=5-". A missing header gives an empty array, which is how the cases
// express that no Range was sent.
QByteArray header(const QByteArray &request, const QByteArray &name)
{
    for (const QByteArray &line : request.split('\n'))
        if (line.toLower().startsWith(name.toLower() + ':'))
            return line.mid(name.size() + 1).trimmed();
    return {};
}

TEST_F(ResourceDownloadTest, DownloadAnswersAndResumePoints)
{
    const qint64 n = 100000;
    QByteArray altered = Content;
    // Flipping one bit of the last byte keeps the length at 300000, so only the digest check can
    // reject this body.
    altered[Size - 1] = char(altered[Size - 1] ^ 1);
    const struct {
        const char *name;
        std::optional<QByteArray> partialBefore;
        bool installedBefore;
        std::optional<HttpsAnswer> answer;
        QByteArray range; // expected "Range" header, empty: none
        const char *state;
        QString error;
        // An engaged but empty QByteArray() differs from nullopt: it expects the partial file to
        // exist with zero bytes.
        std::optional<QByteArray> partialAfter; // nullopt: deleted
    } cases[] = {
        {"fresh", {}, false, HttpsAnswer{200, {{"Content-Length", Length}}, Content}, "", "installed", "", {}},
        {"resumed", Content.left(n), false,
            HttpsAnswer{206, {{"Content-Range", "bytes " + QByteArray::number(n) + "-" + QByteArray::number(Size - 1) + "/" + Length},
                             {"Content-Length", QByteArray::number(Size - n)}},
                Content.mid(n)},
            "bytes=100000-", "installed", "", {}},
        {"range elsewhere", Content.left(n), false,
            HttpsAnswer{206, {{"Content-Range", "bytes 5-" + QByteArray::number(Size - 1) + "/" + Length}}, Content.mid(5)},
            "bytes=100000-", "failed", "Invalid Content-Range for trusted resource", Content.left(n)},
        {"resume answered whole", Content.left(n), false, HttpsAnswer{200, {{"Content-Length", Length}}, Content},
            "bytes=100000-", "installed", "", {}},
        {"partial complete", Content, false, {}, "", "installed", "", {}},
        {"partial too long", Content + "extra", false, HttpsAnswer{200, {}, Content}, "", "installed", "", {}},
        {"not found", {}, false, HttpsAnswer{404, {}, "nope"}, "", "failed", "Unexpected HTTP status: 404", QByteArray()},
        {"length differs", {}, false, HttpsAnswer{200, {{"Content-Length", QByteArray::number(Size + 1)}}, Content + "x"}, "",
            "failed", "Response length does not match trusted resource", QByteArray()},
        {"body too long", {}, false, HttpsAnswer{200, {}, Content + pattern(600000)}, "", "failed",
            "Response exceeds trusted byte count", {}},
        {"body ends early", {}, false, HttpsAnswer{200, {}, Content.left(Size - 10)}, "", "failed",
            "Incomplete resource response", Content.left(Size - 10)},
        {"digest differs", {}, true, HttpsAnswer{200, {}, altered}, "", "failed",
            "Resource SHA-256 does not match trusted manifest", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one root, so files left by the previous case must go before this one
        // lays out its own.
        QDir(root).removeRecursively();
        if (c.partialBefore)
            writeFile(partial, *c.partialBefore);
        if (c.installedBefore)
            writeFile(installed, Content);
        if (c.answer)
            server->script(*c.answer);
        const int requestsBefore = server->requests().size();
        // Built only after the files are in place, so that its initial scan meets them.
        ResourceService service(root, {trusted("a", Content, {server->url("/a.bin")})});
        ASSERT_TRUE(idle(service));
        // The non-empty start value shows that a successful install clears the caller's error
        // text.
        QString error = "stale";
        ASSERT_TRUE(service.install("a", 0, &error));
        EXPECT_EQ(error, "");
        // A partial that already has the full size goes straight to verification without a
        // request. One that is too long is downloaded from the start, hence its empty Range.
        EXPECT_EQ(entryOf(service, "a")["state"], c.answer ? "downloading" : "verifying");
        ASSERT_TRUE(idle(service));
        const QJsonObject entry = entryOf(service, "a");
        EXPECT_EQ(entry["state"], c.state);
        EXPECT_EQ(entry["error"], c.error);
        const QList<QByteArray> requests = server->requests();
        EXPECT_EQ(requests.size() - requestsBefore, c.answer ? 1 : 0);
        // The count check above does not stop the test, so this guard keeps last() from reading an
        // older request or an empty list.
        if (c.answer && requests.size() > requestsBefore) {
            EXPECT_EQ(header(requests.last(), "Range"), c.range);
            EXPECT_EQ(header(requests.last(), "Accept-Encoding"), "identity");
        }
        // Over-long data is never written.
        EXPECT_LE(QFileInfo(partial).size(), Size);
        if (c.partialAfter) {
            EXPECT_EQ(readFile(partial), *c.partialAfter);
        } else if (c.name != std::string("body too long")) {
            // The "body too long" case leaves open whether a partial remains; it is bound only by
            // the size check above.
            EXPECT_FALSE(QFileInfo::exists(partial));
        }
        // With a copy installed beforehand, a failed download must leave that copy readable and
        // still reported as installed.
        if (std::string(c.state) == "installed" || c.installedBefore) {
            EXPECT_EQ(readFile(installed), Content);
        }
        EXPECT_EQ(entry["installed"], std::string(c.state) == "installed" || c.installedBefore);
    }
}

TEST_F(ResourceDownloadTest, RefusedCallsChangeNothing)
{
    ResourceService service(root, {trusted("a", Content, {server->url("/a.bin")}), trusted("local", Content)});
    ASSERT_TRUE(idle(service));
    const QJsonObject before = service.snapshot();
    // Resource "a" has one mirror, so index 0 is its only valid one; "local" has none, so even 0
    // is refused.
    const struct {
        QString id;
        int mirror;
        QString error;
    } cases[] = {
        {"zzz", 0, "Unknown trusted resource"},
        {"a", 1, "No trusted download URL at that mirror index"},
        {"a", -1, "No trusted download URL at that mirror index"},
        {"local", 0, "No trusted download URL at that mirror index"},
    };
    for (const auto &c : cases) {
        QString error;
        EXPECT_FALSE(service.install(c.id, c.mirror, &error));
        EXPECT_EQ(error, c.error);
    }
    EXPECT_FALSE(service.cancel());
    EXPECT_EQ(service.snapshot(), before);

    // An unusable root refuses everything but unknown downloads with its own text.
    writeFile(temp.path() + "/file", "x");
    // The parent of this root is a regular file, so the directory cannot be created.
    ResourceService broken(temp.path() + "/file/root", {trusted("a", Content, {server->url("/a.bin")})});
    QString error;
    EXPECT_FALSE(broken.install("zzz", 0, &error));
    EXPECT_EQ(error, "Unknown trusted resource");
    EXPECT_FALSE(broken.install("a", 0, &error));
    EXPECT_EQ(error, "Cannot create resource root");
    // Unlike install, remove reports the unusable root even for an unknown id.
    EXPECT_FALSE(broken.remove("zzz", &error));
    EXPECT_EQ(error, "Cannot create resource root");
}

TEST_F(ResourceDownloadTest, CancelMidBodyPausesAndRetryResumes)
{
    ResourceService service(root, {trusted("a", Content, {server->url("/a.bin")})});
    ASSERT_TRUE(idle(service));
    server->script({200, {{"Content-Length", Length}}, Content, 120000, -1});
    ASSERT_TRUE(service.install("a", 0));
    ASSERT_TRUE(server->waitPaused(10000));
    // The server pausing does not mean the client has read everything sent. Cancelling before all
    // 120000 bytes are counted would make the partial's size depend on timing.
    ASSERT_TRUE(waitUntil([&] { return entryOf(service, "a")["received"].toInteger() == 120000; }, 10000));
    EXPECT_TRUE(service.cancel());
    ASSERT_TRUE(idle(service));
    EXPECT_EQ(entryOf(service, "a")["state"], "paused");
    EXPECT_EQ(entryOf(service, "a")["error"], "Cancelled");
    EXPECT_EQ(readFile(partial), Content.left(120000));
    server->resume();

    // The remaining range is 120000 to 299999 inclusive, which is 180000 bytes.
    server->script({206, {{"Content-Range", "bytes 120000-299999/300000"}}, Content.mid(120000), -1, -1});
    ASSERT_TRUE(service.install("a", 0));
    ASSERT_TRUE(idle(service));
    EXPECT_EQ(header(server->requests().last(), "Range"), "bytes=120000-");
    EXPECT_EQ(entryOf(service, "a")["state"], "installed");
    EXPECT_EQ(readFile(installed), Content);
}

TEST_F(ResourceDownloadTest, CancelDuringVerificationKeepsTheCompletePartial)
{
    // 64 << 20 is 67108864 bytes, enough to keep the hash busy while cancel is called right after
    // install.
    const QByteArray big = pattern(64 << 20);
    writeFile(partial, big);
    ResourceService service(root, {trusted("a", big, {server->url("/big.bin")})});
    ASSERT_TRUE(idle(service));
    ASSERT_TRUE(service.install("a", 0));
    EXPECT_EQ(entryOf(service, "a")["state"], "verifying");
    EXPECT_TRUE(service.cancel());
    ASSERT_TRUE(idle(service));
    EXPECT_EQ(entryOf(service, "a")["state"], "paused");
    EXPECT_EQ(entryOf(service, "a")["error"], "Cancelled");
    EXPECT_EQ(QFileInfo(partial).size(), big.size());
    EXPECT_FALSE(QFileInfo::exists(installed));
    // The second install has to finish from the kept partial alone, so this count must not change.
    const int requests = server->requests().size();
    ASSERT_TRUE(service.install("a", 0));
    ASSERT_TRUE(idle(service, 60000));
    EXPECT_EQ(entryOf(service, "a")["state"], "installed");
    EXPECT_EQ(server->requests().size(), requests);
    EXPECT_FALSE(QFileInfo::exists(partial));
}

TEST_F(ResourceDownloadTest, RedirectsAndCertificatesAreNeverLoosened)
{
    QTemporaryDir otherCertificates;
    HttpsTestServer untrusted(otherCertificates.path(), false);
    ASSERT_TRUE(untrusted.ready());
    // These 1000 bytes must survive both refusals below, which shows that neither answer's body
    // replaced them.
    writeFile(partial, Content.left(1000));
    ResourceService service(root, {trusted("a", Content, {untrusted.url("/a.bin"), server->url("/a.bin")})});
    ASSERT_TRUE(idle(service));
    untrusted.script({200, {{"Content-Length", Length}}, Content, -1, -1});
    ASSERT_TRUE(service.install("a", 0));
    ASSERT_TRUE(idle(service));
    EXPECT_EQ(entryOf(service, "a")["state"], "failed");
    EXPECT_FALSE(entryOf(service, "a")["error"].toString().isEmpty());
    EXPECT_EQ(readFile(partial), Content.left(1000));

    // A redirect to plain HTTP is not followed: the redirect answer itself is judged and refused.
    QTcpServer plain;
    ASSERT_TRUE(plain.listen(QHostAddress::LocalHost));
    server->script({302, {{"Location", QStringLiteral("http://127.0.0.1:%1/a.bin").arg(plain.serverPort()).toLatin1()}}, {}, -1, -1});
    ASSERT_TRUE(service.install("a", 1));
    ASSERT_TRUE(idle(service));
    EXPECT_EQ(entryOf(service, "a")["state"], "failed");
    EXPECT_EQ(entryOf(service, "a")["error"], "Unexpected HTTP status: 302");
    // A connection already queued, or one arriving within 200 ms, would mean the redirect was
    // followed.
    EXPECT_FALSE(plain.hasPendingConnections() || plain.waitForNewConnection(200));
    EXPECT_EQ(readFile(partial), Content.left(1000));
}

} // namespace

namespace {

// Lowers the file size limit of this process while alive; writes past it fail instead of killing it.
struct FileSizeLimit
{
    explicit FileSizeLimit(rlim_t bytes)
    {
        // The default action of SIGXFSZ ends the process, so it is ignored before the limit drops.
        // The destructor restores the limit but not the signal handling.
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit lowered = saved;
        // Only the soft limit is lowered; keeping the hard one lets an unprivileged process raise
        // it again.
        lowered.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved); }
    rlimit saved{};
};

TEST_F(ResourceDownloadTest, WriteFaultsKeepWhatWasWrittenAndTheInstalledCopy)
{
    ResourceService service(root, {trusted("a", Content, {server->url("/a.bin")})});
    ASSERT_TRUE(idle(service));
    {
        // The scope lasts until the service is idle, so the limit covers the whole download and is
        // lifted before the resume.
        FileSizeLimit limit(100000);
        server->script({200, {{"Content-Length", Length}}, Content, -1, -1});
        ASSERT_TRUE(service.install("a", 0));
        ASSERT_TRUE(idle(service));
    }
    EXPECT_EQ(entryOf(service, "a")["state"], "failed");
    EXPECT_FALSE(entryOf(service, "a")["error"].toString().isEmpty());
    // The exact size is not assumed; the expected Range and the next answer are built from
    // whatever reached the disk.
    const qint64 kept = QFileInfo(partial).size();
    EXPECT_GT(kept, 0);
    EXPECT_EQ(readFile(partial), Content.left(kept));

    server->script({206, {{"Content-Range", "bytes " + QByteArray::number(kept) + "-299999/300000"}}, Content.mid(kept), -1, -1});
    ASSERT_TRUE(service.install("a", 0));
    ASSERT_TRUE(idle(service));
    EXPECT_EQ(header(server->requests().last(), "Range"), "bytes=" + QByteArray::number(kept) + "-");
    EXPECT_EQ(entryOf(service, "a")["state"], "installed");

    // A commit that cannot write keeps the installed copy; only the resource and the complete partial stay.
    writeFile(partial, Content);
    {
        FileSizeLimit limit(100000);
        // No answer is scripted because the complete partial needs no request.
        ASSERT_TRUE(service.install("a", 0));
        ASSERT_TRUE(idle(service));
    }
    EXPECT_EQ(entryOf(service, "a")["state"], "failed");
    EXPECT_EQ(entryOf(service, "a")["installed"], true);
    EXPECT_EQ(readFile(installed), Content);
    // Hidden and system entries are listed too, so a leftover temporary file would fail the
    // comparison.
    EXPECT_EQ(QDir(root + "/a/1.0").entryList(QDir::Files | QDir::Hidden | QDir::System),
        (QStringList{"resource", "resource.partial"}));
}

} // namespace
