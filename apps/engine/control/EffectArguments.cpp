#include "control/EffectArguments.h"

#include "sources/EffectMixes.h"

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

} // namespace parv::engine::control
