/*
 * Vets effect requests before they act, first by argument names and the form of the sends, then by
 * comparing the sends with the session document. Both checks return the text of the first fault
 * found, and an empty string means a pass.
 */
#include "control/EffectArguments.h"

#include "sources/EffectMixes.h"

#include <QJsonArray>
#include <QStringList>

namespace parv::engine::control {

QString checkEffectArguments(const QJsonObject &args)
{
    static const QStringList keys{
        QStringLiteral("id"),    QStringLiteral("path"),   QStringLiteral("gain"),     QStringLiteral("monitor"),
        QStringLiteral("live"),  QStringLiteral("mixes"),  QStringLiteral("preview"),  QStringLiteral("loop"),
        QStringLiteral("action"), QStringLiteral("start"), QStringLiteral("end"),      QStringLiteral("fadeInMs"),
        QStringLiteral("fadeOutMs"),
    };
    for (auto it = args.begin(); it != args.end(); ++it) {
        if (!keys.contains(it.key()))
            return QStringLiteral("不支持的音效参数：") + it.key();
    }
    QString error;
    if (!validateEffectMixes(args.value(QStringLiteral("mixes")), error))
        return error;
    return {};
}

QString checkEffectMixIds(const QJsonObject &args, const QJsonObject &document)
{
    // Absent sends pass without a look at the document.
    const QJsonValue mixes = args.value(QStringLiteral("mixes"));
    if (mixes.isUndefined())
        return {};
    QStringList known;
    for (const QJsonValue &mix : document.value(QStringLiteral("mixes")).toArray())
        known.append(mix.toObject().value(QStringLiteral("id")).toString());
    // A value that is not an object turns into an empty one and names no mix, so its form is
    // judged by validateEffectMixes alone.
    const QJsonObject sends = mixes.toObject();
    for (auto it = sends.begin(); it != sends.end(); ++it) {
        if (!known.contains(it.key()))
            return QStringLiteral("音效发送引用了不存在的混音组：") + it.key();
    }
    return {};
}

} // namespace parv::engine::control
