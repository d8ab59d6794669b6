// An effect's "parameters" for a kind: the strict module decoder. The first line names the kind.

#include "FuzzSupport.h"

#include "session/Effect.h"
#include "session/EffectDecoding.h"

#include <QJsonDocument>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    parv::fuzz::initialiseApplication();
    const QByteArray bytes = parv::fuzz::bytesOf(data, size);
    const qsizetype newline = bytes.indexOf('\n');
    if (newline < 0)
        return 0;
    const QString kind = QString::fromUtf8(bytes.left(newline));
    const QJsonObject parameters = QJsonDocument::fromJson(bytes.mid(newline + 1)).object();
    parv::session::Effect effect;
    QString error;
    parv::engine::decodeModule(kind, parameters, effect, error);
    return 0;
}
