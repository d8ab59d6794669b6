// A plug-in's saved state as a session carries it (inline text or reference record) and the native state
// bytes the worker hands back.

#include "FuzzSupport.h"

#include <parv/plugins/StateValue.h>

#include <QJsonDocument>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = parv::fuzz::bytesOf(data, size);
    QString error;
    parv::plugins::state::validateNativeJson(bytes, error);
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    const QJsonValue value = document.isObject() ? QJsonValue(document.object())
                                                 : QJsonValue(QString::fromUtf8(bytes));
    parv::plugins::state::validateValue(value, error);
    return 0;
}
