// The OBS and trusted resource operations: the dispatcher's own argument checks, then the call into the
// link or the store. Main thread.

#include "base/Reply.h"
#include "runtime/RuntimeServices.h"

#include <cmath>

namespace parv::engine {

namespace {

bool validId(const QJsonObject &args)
{
    const QJsonValue id = args.value(QStringLiteral("id"));
    // The size counts UTF-16 units, so 1 to 128 of them are accepted.
    return id.isString() && !id.toString().isEmpty() && id.toString().size() <= 128;
}

// Counts the listed keys that are present; a total equal to the object's size means there is no
// other key. With "id" and "mirror" listed, an object of "id" and "x" finds 1 of 2 and fails. The
// listed keys must be distinct, and required is a number, not a choice of keys.
bool hasOnlyKeys(const QJsonObject &args, std::initializer_list<const char *> keys, qsizetype required)
{
    qsizetype found = 0;
    for (const char *key : keys)
        found += args.contains(QLatin1String(key));
    return found == args.size() && found >= required;
}

} // namespace

QJsonObject Runtime::obsCommand(const QString &op, const QJsonObject &args)
{
    ObsConnection &link = services_->obs;
    if (op == QLatin1String("obsConnect")) {
        QString error;
        const bool ok = link.connectLocal(args, error);
        return reply(ok, error);
    }
    if (op == QLatin1String("obsDisconnect")) {
        if (!args.isEmpty())
            return reply(false, QStringLiteral("断开 OBS 不接受附加参数"));
        link.disconnect();
        return reply(true, {});
    }
    // Any operation other than the two above is handled as a refresh.
    if (!args.isEmpty())
        return reply(false, QStringLiteral("刷新 OBS 不接受附加参数"));
    link.refresh();
    return {{QStringLiteral("ok"), true}, {QStringLiteral("obs"), link.snapshot()}};
}

QJsonObject Runtime::resourceCommand(const QString &op, const QJsonObject &args)
{
    ResourceService &store = services_->resources;
    // Handled before the id check because a cancel carries no id.
    if (op == QLatin1String("resourceCancel")) {
        if (!args.isEmpty())
            return reply(false, QStringLiteral("取消资源操作不接受参数"));
        return reply(store.cancel(), {});
    }
    if (!validId(args))
        return reply(false, QStringLiteral("资源标识无效"));
    const QString id = args.value(QStringLiteral("id")).toString();
    QString error;
    bool ok = false;
    if (op == QLatin1String("resourceImport")) {
        const QJsonValue path = args.value(QStringLiteral("path"));
        if (!hasOnlyKeys(args, {"id", "path"}, 2) || !path.isString() || path.toString().size() > 32768)
            return reply(false, QStringLiteral("资源导入参数无效"));
        ok = store.importFile(id, path.toString(), &error);
    } else if (op == QLatin1String("resourceRemove")) {
        // The id was validated above, so a size of one means it is the only key.
        if (args.size() != 1)
            return reply(false, QStringLiteral("资源删除参数无效"));
        ok = store.remove(id, &error);
    } else {
        // Any remaining operation is an install. One key is enough because the id is known to be
        // present, which leaves the mirror optional.
        if (!hasOnlyKeys(args, {"id", "mirror"}, 1))
            return reply(false, QStringLiteral("资源下载参数无效"));
        const QJsonValue mirror = args.value(QStringLiteral("mirror"));
        // A missing mirror gives 0, but so does one of the wrong type, so the type is tested
        // separately when the key exists. The range and whole-number checks make the later cast to
        // qint32 exact.
        const double index = mirror.toDouble(0);
        if (args.contains(QStringLiteral("mirror"))
            && (!mirror.isDouble() || !std::isfinite(index) || std::floor(index) != index || index < 0 || index > 255))
            return reply(false, QStringLiteral("资源镜像无效"));
        ok = store.install(id, qint32(index), &error);
    }
    if (!ok)
        return reply(false, error);
    // Only a successful import, removal or install gets here; refusals and cancels return without
    // a broadcast.
    broadcast(true);
    return reply(true, {});
}

} // namespace parv::engine
