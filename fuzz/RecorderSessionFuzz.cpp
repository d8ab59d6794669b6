// A recording's session file as a crash may leave it: session recovery reads it (and the journal and stems
// it names) and either refuses or writes a new, self-consistent recording folder.

#include "FuzzSupport.h"

#include "recorder/Recorder.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    parv::fuzz::initialiseApplication();
    static QTemporaryDir root;
    QDir folder(root.path());
    folder.removeRecursively();
    QDir().mkpath(root.path() + QStringLiteral("/take"));
    QDir().mkpath(root.path() + QStringLiteral("/out"));
    QFile session(root.path() + QStringLiteral("/take/Parv-20261216-000000-session.json"));
    if (!session.open(QIODevice::WriteOnly))
        return 0;
    session.write(reinterpret_cast<const char *>(data), qint64(size));
    session.close();
    const std::atomic<bool> cancel{false};
    QString error;
    parv::engine::Recorder::recoverSession(session.fileName(), error, &cancel, root.path() + QStringLiteral("/out"));
    return 0;
}
