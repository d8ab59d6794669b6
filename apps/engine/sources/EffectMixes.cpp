/*
 * Checks an optional set of mix gains, rejecting the whole value at the first bad entry and
 * leaving error untouched on success. An absent value passes, while JSON null or an array is
 * refused.
 */
#include "sources/EffectMixes.h"

#include <QJsonObject>

#include <cmath>

namespace parv::engine {

bool validateEffectMixes(const QJsonValue &mixes, QString &error)
{
    if (mixes.isUndefined())
        return true;
    const QJsonObject sends = mixes.toObject();
    if (!mixes.isObject() || sends.size() > 5) {
        error = QStringLiteral("音效 mixes 需要最多 5 个混音组增益");
        return false;
    }
    for (auto it = sends.begin(); it != sends.end(); ++it) {
        const QString id = it.key();
        const double gain = it.value().toDouble(-1);
        if (id.isEmpty() || id.size() > 96 || id.trimmed() != id || !it.value().isDouble() || !std::isfinite(gain)
            || gain < 0 || gain > 1) {
            error = QStringLiteral("音效 mixes 需要有效混音组 ID 和 0 至 1 的数值增益");
            return false;
        }
        // The trimmed comparison above only covers the ends, so a control character inside an ID,
        // such as a tab between two letters, is caught here.
        for (const QChar c : id) {
            if (c.category() == QChar::Other_Control) {
                error = QStringLiteral("音效 mixes 混音组 ID 无效");
                return false;
            }
        }
    }
    return true;
}

} // namespace parv::engine
