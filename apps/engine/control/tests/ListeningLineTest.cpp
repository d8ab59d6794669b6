// The service says once, on its standard error, where it listens as soon as it takes connections.

#include "EngineProcess.h"

#include <QFileInfo>

#include <gtest/gtest.h>

using namespace parv::enginetest;

namespace {

// Starts the engine executable once with an isolated root and once with ordinary settings, and
// compares the first line of its standard error with the full socket path. A client then connects,
// shakes hands and asks for shutdown, which must end the process with code 0.
struct ListeningCase
{
    const char *what;
    bool isolated;
};

TEST(ListeningLine, TheServiceNamesItsSocketAndItsIsolatedRootOnceItListens)
{
    for (const ListeningCase &c : {ListeningCase{"isolated", true}, ListeningCase{"default", false}}) {
        IsolatedRoot place;
        const QString name = c.isolated ? place.socketName() : QStringLiteral("Parv.Engine.v1.listening");
        const QString path = place.tmp + "/" + name;
        QStringList arguments{QStringLiteral("--socket"), name};
        if (c.isolated)
            arguments.prepend(QStringLiteral("--isolated-test-settings"));
        QProcess engine;
        engine.setProcessEnvironment(c.isolated ? place.environment() : serviceEnvironment(place, place.tmp + "/home"));
        // canReadLine(), readLine() and readAll() work on the current read channel, so without
        // this they would watch standard output.
        engine.setReadChannel(QProcess::StandardError);
        engine.start(QStringLiteral(PARV_ENGINE_EXE), arguments);
        ASSERT_TRUE(engine.waitForStarted(kEngineStartMs)) << c.what;
        // Output may arrive in pieces, so this waits until a whole line is there. A timeout or an
        // early exit ends the loop, and the assertion then prints what did arrive.
        while (!engine.canReadLine() && engine.waitForReadyRead(kEngineStartMs)) {
        }
        ASSERT_TRUE(engine.canReadLine()) << c.what << ": " << engine.readAll().toStdString();
        const QString line = QString::fromUtf8(engine.readLine());
        const QString expected = "ParvEngine listening on " + path
            + (c.isolated ? " (isolated root " + place.root + ")" : QString()) + "\n";
        EXPECT_EQ(line, expected) << c.what;
        // Said once listening: a client may connect at once.
        ControlClient client;
        ASSERT_TRUE(client.connectTo(path)) << c.what;
        ASSERT_TRUE(client.next("state")) << c.what;
        ASSERT_TRUE(client.handshake()) << c.what;
        if (!c.isolated)
            ASSERT_TRUE(client.awaitDeviceInventory()) << c.what; // an exit mid-check skips the normal teardown
        EXPECT_TRUE(client.request("shutdown").value("ok").toBool()) << c.what;
        ASSERT_TRUE(engine.waitForFinished(15000)) << c.what;
        EXPECT_EQ(engine.exitCode(), 0) << c.what;
        // The announcement was already taken out by readLine(), so a match here would be a second
        // one.
        EXPECT_FALSE(engine.readAllStandardError().contains("listening")) << c.what << ": said once";
    }
}

} // namespace
