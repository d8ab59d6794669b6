// A run record of the plug-in journal with its evidence, and the AppleDouble companion beside it.

#include "FuzzSupport.h"

#include "plugins/RunRecordFiles.h"

#include <QFile>
#include <QTemporaryDir>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QTemporaryDir folder;
    // Input that is not a JSON object gives an empty record, and missing keys give empty objects,
    // so the calls below run for every input.
    const QJsonObject record = parv::fuzz::objectOf(data, size);
    parv::engine::journal::valid(record, record.value("identity").toObject());
    parv::engine::journal::boundedEvidence(record.value("evidence").toObject());
    parv::engine::journal::boundedEvidence(record.value("priorEvidence").toObject());
    const QString companion = folder.path() + "/._00000000000000000000000000000000.json";
    QFile file(companion);
    // The path is the same for each input; Truncate drops the bytes of the previous one.
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.write(parv::fuzz::bytesOf(data, size));
        // Closing flushes the bytes to disk before the path is handed on.
        file.close();
        parv::engine::journal::pairedMetadata(companion, record, QString(64, u'f'));
    }
    return 0;
}
