// Shape rules of a start-up routing state: limits, exact keys, channel ranges and overlaps, virtual slots and
// the independent monitor. Main thread; pure.

#include "devices/StartupRouting.h"

#include <QHash>
#include <QSet>
#include <QStringList>

#include <cmath>

namespace parv::engine::routing {

namespace {

// Decides whether a routing state is well formed, without looking at the devices present.
// validateShape goes through the inputs, the outputs and then the independent monitor, collecting
// ids and channel keys in sets so that a later binding is compared with the earlier ones. The
// small checks above it judge one binding or value at a time. They must run before a binding's
// channels are turned into keys, since channelKey relies on whole numbers in range.
const QStringList inputKeys{QStringLiteral("endpointId"), QStringLiteral("left"), QStringLiteral("right"),
                            QStringLiteral("sourceId")};
// Alphabetical, because keys() returns sorted keys and the lists are compared element by element.
// A name out of place would refuse every output binding.
const QStringList outputKeys{QStringLiteral("endpointId"), QStringLiteral("id"), QStringLiteral("left"),
                             QStringLiteral("mixId"), QStringLiteral("right")};
const QStringList previewKeys{QStringLiteral("endpointId"), QStringLiteral("left"), QStringLiteral("right")};
// The prefix alone is not enough: an output on a virtual endpoint must match one of these exactly.
const QStringList virtualSlots{QStringLiteral("parv-endpoint:live"), QStringLiteral("parv-endpoint:mix2"),
                               QStringLiteral("parv-endpoint:mix3"), QStringLiteral("parv-endpoint:mix4"),
                               QStringLiteral("parv-endpoint:mix5")};

// Channel 2 of endpoint "dev" becomes "dev:2". The number after the last colon is the channel, so
// colons inside an endpoint id cannot make two different channels share a key.
QString channelKey(const QJsonObject &binding, const char *channel)
{
    return binding.value(QLatin1String("endpointId")).toString() + QLatin1Char(':')
        + QString::number(qint64(binding.value(QLatin1String(channel)).toDouble()));
}

// "left" even from 0 to 30, "right" = "left" + 1.
bool pair(const QJsonObject &binding)
{
    const QJsonValue left = binding.value(QLatin1String("left"));
    const QJsonValue right = binding.value(QLatin1String("right"));
    // The range test comes first, so the cast only sees whole numbers from 0 to 30. Channels 2 and
    // 3 pass, 1 and 2 fail because the left one is odd, and 30 and 31 are the last pair.
    return integer(left, 0, 30) && qint64(left.toDouble()) % 2 == 0 && integer(right, 1, 31)
        && right.toDouble() == left.toDouble() + 1;
}

// Input channels need not form a pair: 0 and 0, which the planner writes for a new microphone, is
// valid. "sources" holds the ids already bound, so a second binding of one source fails here.
bool validInput(const QJsonValue &value, const QSet<QString> &sources)
{
    if (!value.isObject())
        return false;
    const QJsonObject binding = value.toObject();
    const QJsonValue sourceId = binding.value(QLatin1String("sourceId"));
    return binding.keys() == inputKeys && endpointText(binding.value(QLatin1String("endpointId")))
        && sourceId.isString() && !sourceId.toString().isEmpty() && sourceId.toString().size() <= 128
        && integer(binding.value(QLatin1String("left")), 0, 31) && integer(binding.value(QLatin1String("right")), 0, 31)
        && !sources.contains(sourceId.toString());
}

bool validOutput(const QJsonValue &value)
{
    if (!value.isObject())
        return false;
    const QJsonObject binding = value.toObject();
    return binding.keys() == outputKeys && endpointText(binding.value(QLatin1String("endpointId")))
        && endpointText(binding.value(QLatin1String("id"))) && endpointText(binding.value(QLatin1String("mixId")))
        && pair(binding);
}

bool fail(QString &error, const QString &message)
{
    error = message;
    return false;
}

} // namespace

// Strings are refused before the conversion. 3.0 passes and 2.5 fails the floor test.
bool integer(const QJsonValue &value, qint64 low, qint64 high)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    return std::isfinite(number) && number >= double(low) && number <= double(high) && number == std::floor(number);
}

bool endpointText(const QJsonValue &value)
{
    return value.isString() && !value.toString().isEmpty() && value.toString().size() <= 2048;
}

// On success the error string is left as it was, so a caller that reuses one must clear it first.
bool validateShape(const StartupRoutingState &state, QString &error)
{
    // The reason stored with an invalid state goes before the general message, and none of its
    // bindings are looked at.
    if (!state.valid)
        return fail(error, state.error.isEmpty() ? QStringLiteral("保存的设备绑定无效，未覆盖原配置") : state.error);
    if (state.inputs.size() > 64 || state.outputs.size() > 32)
        return fail(error, QStringLiteral("设备绑定数量超限"));

    // The kind of the first source of each id, looked up once per binding.
    QHash<QString, QJsonValue> kinds;
    if (!state.inputs.isEmpty())
        for (const QJsonValue &value : state.session.value(QLatin1String("sources")).toArray()) {
            const QJsonObject source = value.toObject();
            const QJsonValue id = source.value(QLatin1String("id"));
            // The first source of an id wins, which matches how present and device search.
            if (id.isString() && !kinds.contains(id.toString()))
                kinds.insert(id.toString(), source.value(QLatin1String("kind")));
        }
    QSet<QString> sources;
    QSet<QString> inputChannels;
    for (const QJsonValue &value : state.inputs) {
        if (!validInput(value, sources))
            return fail(error, QStringLiteral("保存的输入绑定字段无效"));
        const QJsonObject binding = value.toObject();
        const QString sourceId = binding.value(QLatin1String("sourceId")).toString();
        sources.insert(sourceId);
        const auto kind = kinds.constFind(sourceId);
        // A binding whose source is not in the document is accepted. It skips the kind rule and
        // reserves no channels.
        if (kind == kinds.cend())
            continue;
        if (*kind != QJsonValue(QLatin1String("device")))
            return fail(error, QStringLiteral("只有物理音源能绑定输入设备"));
        const QString left = channelKey(binding, "left");
        const QString right = channelKey(binding, "right");
        // Both keys are tested before either is inserted, otherwise a binding on 0 and 0 would
        // clash with itself. A second source on 0 and 1 of the same endpoint is refused because of
        // channel 0.
        if (inputChannels.contains(left) || inputChannels.contains(right))
            return fail(error, QStringLiteral("输入声道已由其他音源采集"));
        inputChannels.insert(left);
        inputChannels.insert(right);
    }

    QSet<QString> ids;
    QSet<QString> pairs;
    for (const QJsonValue &value : state.outputs) {
        if (!validOutput(value))
            return fail(error, QStringLiteral("保存的输出绑定字段无效"));
        const QJsonObject binding = value.toObject();
        const QString id = binding.value(QLatin1String("id")).toString();
        const QString pairKey = channelKey(binding, "left");
        // Comparing the left channel is enough: pairs start on even channels, so two pairs are
        // either the same or do not overlap, like 0/1 and 2/3.
        if (ids.contains(id) || pairs.contains(pairKey))
            return fail(error, QStringLiteral("同一输出声道对只能绑定一个混音组"));
        ids.insert(id);
        pairs.insert(pairKey);
        const QString endpoint = binding.value(QLatin1String("endpointId")).toString();
        // A virtual endpoint offers only its first pair and cannot serve the monitor binding.
        if (endpoint.startsWith(QLatin1String(VirtualPrefix))
            && (!virtualSlots.contains(endpoint) || binding.value(QLatin1String("left")).toDouble() != 0
                || id == QLatin1String("binding-monitor")))
            return fail(error, QStringLiteral("虚拟端点绑定无效"));
    }

    // The independent monitor is optional, and an empty object means there is none.
    if (state.preview.isEmpty())
        return true;
    if (state.preview.keys() != previewKeys || !endpointText(state.preview.value(QLatin1String("endpointId")))
        || state.preview.value(QLatin1String("endpointId")).toString().startsWith(QLatin1String(VirtualPrefix))
        || !pair(state.preview))
        return fail(error, QStringLiteral("保存的独立监听绑定无效"));
    // The monitor binding is exempt, so the independent monitor may share its pair. With any other
    // output the same endpoint and left channel mean the same pair.
    for (const QJsonValue &value : state.outputs) {
        const QJsonObject binding = value.toObject();
        if (binding.value(QLatin1String("id")) != QJsonValue(QLatin1String("binding-monitor"))
            && binding.value(QLatin1String("endpointId")) == state.preview.value(QLatin1String("endpointId"))
            && binding.value(QLatin1String("left")) == state.preview.value(QLatin1String("left")))
            return fail(error, QStringLiteral("监听声道对已用于正式输出"));
    }
    return true;
}

} // namespace parv::engine::routing
