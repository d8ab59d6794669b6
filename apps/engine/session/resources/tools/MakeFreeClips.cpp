// Writes the free effects package's sound clips below the package folder given as the only argument.
#include "session/FreeEffectClips.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

// Exits with 2 on a wrong argument count and with 1 at the first clip that cannot be written,
// leaving the clips before it in place.
int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PACKAGE_DIR\n", argv[0]);
        return 2;
    }
    const QDir package(QString::fromLocal8Bit(argv[1]));
    for (int i = 0; i < parv::modules::freeEffectClipCount(); ++i) {
        const QString path = package.filePath(parv::modules::freeEffectClipPath(i));
        // A folder that could not be made surfaces as the failed open below.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        const QByteArray clip = parv::modules::freeEffectClip(i);
        // A write returning fewer bytes than the clip holds, or -1, counts as failure.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(clip) != clip.size()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}
