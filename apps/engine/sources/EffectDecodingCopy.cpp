/*
 * Copies an audio file into a temporary file and reports which of the two to decode. An MP3 or MP2
 * is first tried without its pictures; if that fails, its bytes are copied unchanged.
 */
#include "sources/EffectDecodingCopy.h"

#include "sources/EffectPictureStrip.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace parv::engine {

namespace {

bool writeCopy(QTemporaryFile &copy, const QString &path, const QString &ext)
{
    QFile original(path);
    if (!original.open(QIODevice::ReadOnly))
        return false;
    if (ext == u"mp3" || ext == u"mp2") {
        if (const auto stripped = stripEffectPictures(original.readAll())) {
            copy.resize(0);
            if (copy.write(*stripped) == stripped->size() && copy.flush())
                return true;
        }
        original.seek(0);
    }
    // A failed stripped write may have left bytes behind, so the copy is emptied and rewound
    // first.
    copy.resize(0);
    copy.seek(0);
    QByteArray chunk;
    while (!(chunk = original.read(1 << 20)).isEmpty()) {
        if (copy.write(chunk) != chunk.size())
            return false;
    }
    // An empty read means either the end or an error, so the error state decides whether the copy
    // is whole.
    return original.error() == QFileDevice::NoError && copy.flush();
}

} // namespace

std::unique_ptr<QTemporaryFile> makeDecodingCopy(const QString &path, const QString &prefix, QString &source)
{
    // Set first, so that each failure below leaves the original as the file to decode.
    source = path;
    const QString name = QFileInfo(path).fileName();
    QString ext = name.contains(u'.') ? name.section(u'.', -1).toLower() : QString();
    if (ext.isEmpty())
        ext = QStringLiteral("bin");
    auto copy = std::make_unique<QTemporaryFile>(QDir::tempPath() + u'/' + prefix + QStringLiteral("XXXXXX.") + ext);
    if (copy->open()) {
        if (writeCopy(*copy, path, ext))
            source = copy->fileName();
        copy->close();
    }
    return copy;
}

} // namespace parv::engine
