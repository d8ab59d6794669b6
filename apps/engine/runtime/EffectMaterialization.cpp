// The compiled session configuration with a private copy of the effects source's path for every active
// sound-effect slot. Pure with respect to the runtime: it reads the document and the routes' controls and
// writes only its out-parameters. Main thread.

#include "runtime/Runtime.h"

#include "session/SessionValidation.h"
#include "session/SessionConfig.h"
#include "session/SessionModel.h"
#include "sources/EffectControls.h"
#include "sources/EffectSlotStageKey.h"

#include <QJsonArray>
#include <QSet>

#include <algorithm>
#include <cmath>

namespace parv::engine {

namespace {

using session::EffectType;

// Frame rate used to turn latency and tail frames into milliseconds and the final ring time back
// into frames.
constexpr double kRate = 48000.0;

// Copies of a node are named by slot, kind and the copied node's graph id, so they keep their ids as long as
// slot and document do.
std::uint64_t copyId(int slot, const char *kind, std::uint64_t base)
{
    // Slot 2 copying send 77 hashes "runtime:effect:slot:2:send:77". Slot and kind are in the text
    // so that copies of one node in two slots, or a channel and a send with equal numbers, hash
    // from different names.
    return SessionModel::graphId(
        QStringLiteral("runtime:effect:slot:%1:%2:%3").arg(slot).arg(QLatin1String(kind)).arg(base));
}

// An effect that changes the sound of whatever passes: anything but a bypassed stage, a gain stage or a
// switched-off voice stage.
bool processing(const session::Effect &effect)
{
    // Used to decide whether a channel shared with other sources can be split. A plain gain gives
    // the same sum whether sounds pass it together or apart, so it does not count.
    if (effect.bypass || effect.type == EffectType::Gain)
        return false;
    return effect.type != EffectType::Voice || effect.voice.enabled;
}

// How long an effect keeps ringing after its input ends, in milliseconds.
double ringMs(const session::Effect &effect)
{
    if (effect.bypass)
        return 0;
    const VoiceSettings &voice = effect.voice;
    switch (effect.type) {
    case EffectType::Vst3:
        // A plug-in delays its output by its latency and then rings for its tail, so both count:
        // 480 + 4800 frames give 110 ms.
        return (double(effect.latencyFrames) + double(effect.tailFrames)) * 1000.0 / kRate;
    case EffectType::Reverb:
        // The reverb time is counted twice, plus the pre-delay: 1.5 s with 20 ms gives 3020 ms.
        // With no wet share nothing rings, whatever the time is set to.
        return voice.reverbMix > 0 ? double(voice.reverbSeconds) * 2000.0 + double(voice.preDelayMs) : 0;
    case EffectType::Voice:
        // A voice stage rings only through its built-in reverb, so the stage, the reverb switch
        // and a wet share above zero are required together.
        return voice.reverbMix > 0 && voice.enabled && voice.reverb
                   ? double(voice.reverbSeconds) * 2000.0 + double(voice.preDelayMs)
                   : 0;
    default:
        return 0;
    }
}

// The stages run in series and each one rings on what the previous one still delivers, so their
// times are added instead of taking the longest.
double chainMs(const std::vector<session::Effect> &chain)
{
    double ms = 0;
    for (const session::Effect &effect : chain)
        ms += ringMs(effect);
    return ms;
}

void copyChain(int slot, std::vector<session::Effect> &chain)
{
    for (session::Effect &effect : chain) {
        // The original id must be saved before the next line overwrites it; sourceEffect is then
        // the copy's link back to the document's effect. The new id comes from effectSlotStageKey,
        // the same key the readiness check uses to look up a plug-in's playback instance.
        effect.sourceEffect = effect.id;
        effect.id = SessionModel::graphId(effectSlotStageKey(std::uint64_t(slot), effect.id));
    }
}

// The level a slot's send copy towards a mix takes from the clip's controls.
float slotFactor(const QJsonObject &controls, std::uint64_t mix)
{
    // Once "mixes" is present it alone decides: with {"mix-a": 0.5} the send to mix-a gets 0.5 and
    // a send to an unlisted mix gets 0, even if "monitor" or "live" are set as well.
    if (controls.contains(QLatin1String("mixes"))) {
        const QJsonObject mixes = controls.value(QLatin1String("mixes")).toObject();
        // The controls name mixes by document id while a send knows only the hashed graph id, so
        // the names are hashed for the comparison.
        for (auto it = mixes.begin(); it != mixes.end(); ++it)
            if (SessionModel::graphId(it.key()) == mix)
                return float(it.value().toDouble());
        return 0.0f;
    }
    // Without "mixes" only the two mixes named here have a level of their own; sends to other
    // mixes keep the document's gain through a factor of 1.
    const char *key = mix == SessionModel::graphId(QStringLiteral("mix-monitor")) ? "monitor"
                      : mix == SessionModel::graphId(QStringLiteral("mix-live")) ? "live"
                                                                                  : nullptr;
    if (!key)
        return 1.0f;
    const QJsonValue level = controls.value(QLatin1String(key));
    // A missing or non-numeric level leaves the send unchanged instead of silencing it.
    return level.isDouble() ? float(level.toDouble()) : 1.0f;
}

// The graph id of the document's effects source: the last "builtin:effects" source of kind "effects".
bool effectsSource(const QJsonObject &document, std::uint64_t &id)
{
    // The loop does not stop at a match, so a later source overrides an earlier one. When nothing
    // matches, id is left untouched and only the return value tells.
    bool found = false;
    for (const QJsonValue &value : document.value(QLatin1String("sources")).toArray()) {
        const QJsonObject source = value.toObject();
        if (source.value(QLatin1String("kind")).toString() == u"effects"
            && source.value(QLatin1String("identity")).toString() == u"builtin:effects") {
            id = SessionModel::graphId(source.value(QLatin1String("id")).toString());
            found = true;
        }
    }
    return found;
}

} // namespace

// Compiles the document, refuses layouts in which a clip cannot be split off, then appends one
// source and copies of the connected channels and sends per active slot. On false, config and
// routes may already hold part of the copies, so the caller must not use them.
bool Runtime::materializeEffects(const SessionModel &model, EffectRoutes &routes, session::Config &config,
                                 QString &error)
{
    if (!model.toGraphConfig(config, error))
        return false;
    // With no active slot the plain configuration is the result. This comes before the source
    // lookup, so a session without an effects source still compiles while nothing plays.
    if (std::none_of(routes.begin(), routes.end(), [](const EffectRoute &route) { return route.active; }))
        return true;
    const QJsonObject &document = model.document();
    std::uint64_t effects = 0;
    if (!effectsSource(document, effects)) {
        error = QStringLiteral("音效音源已删除，请先恢复音效音源及矩阵路由");
        return false;
    }
    // Copies are appended to config but never copied again.
    const std::vector<session::Channel> baseChannels = config.channels;
    // These must be real copies, not references: appending to config.channels and config.sends
    // below can move their storage while the loops still read the originals.
    const std::vector<session::Send> baseSends = config.sends;
    // The slot sources take over this flag from the effects source they stand in for.
    bool microphone = false;
    for (const session::Source &source : config.sources)
        if (source.nodeId == effects)
            microphone = source.microphone;

    QSet<std::uint64_t> effectChannels;
    for (const session::Channel &channel : baseChannels) {
        if (std::find(channel.sourceIds.begin(), channel.sourceIds.end(), effects) == channel.sourceIds.end())
            continue;
        effectChannels.insert(channel.nodeId);
        // Ducking listens to one channel id. The slot copies get other ids, so sound moved onto
        // them would no longer reach the trigger.
        for (const session::Mix &mix : config.mixes) {
            if (mix.duckSettings.enabled && mix.duckSettings.triggerChannelId == channel.nodeId) {
                error = QStringLiteral("音效通道正用于闪避触发，无法保持逐片段发送等价；请使用独立触发通道");
                return false;
            }
        }
        // A channel fed by the effects source alone carries no other sound that a split could
        // change.
        if (channel.sourceIds.size() < 2)
            continue;
        // Processing on the channel or on one of its sends is enough to refuse. Music and effects
        // behind an active voice stage are rejected, since that stage reacts to their sum; the
        // same pair behind a gain stage is accepted.
        bool shared = std::any_of(channel.effects.begin(), channel.effects.end(), processing);
        for (const session::Send &send : baseSends)
            if (send.channelId == channel.nodeId)
                shared = shared || std::any_of(send.effects.begin(), send.effects.end(), processing);
        if (shared) {
            error = QStringLiteral("音效与其他音源共用人声处理链，无法单独调整片段发送而保持其他声音不变；"
                                   "请先将音效拆分到独立通道");
            return false;
        }
    }
    if (effectChannels.isEmpty()) {
        error = QStringLiteral("音效音源尚未连接通道，请先在矩阵中连接");
        return false;
    }
    // Kept as document ids because the controls and the error texts use those, not the hashed ids.
    QStringList mixIds;
    for (const QJsonValue &mix : document.value(QLatin1String("mixes")).toArray())
        mixIds.append(mix.toObject().value(QLatin1String("id")).toString());

    for (int slot = 0; slot < 8; ++slot) {
        EffectRoute &route = routes[std::size_t(slot)];
        if (!route.active)
            continue;
        if (!validateEffectControls(route.controls, error))
            return false;
        // Controls without "mixes" give an empty object here, so the loop below has nothing to
        // check.
        const QJsonObject mixGains = route.controls.value(QLatin1String("mixes")).toObject();
        for (auto it = mixGains.begin(); it != mixGains.end(); ++it) {
            if (!mixIds.contains(it.key())) {
                error = QStringLiteral("音效发送引用了不存在的混音组：") + it.key();
                return false;
            }
            const std::uint64_t mix = SessionModel::graphId(it.key());
            // Only an audible level needs a connection. A level of 0 towards an unconnected mix is
            // accepted because nothing would be sent anyway.
            if (it.value().toDouble() > 0
                && std::none_of(baseSends.begin(), baseSends.end(), [&](const session::Send &send) {
                       return send.mixId == mix && effectChannels.contains(send.channelId);
                   })) {
                error = QStringLiteral("音效尚未连接目标组，请先在矩阵中建立发送：") + it.key();
                return false;
            }
        }
        const std::uint64_t source = copyId(slot, "source", effects);
        route.source = source;
        // A route may come back with the ids of an earlier pass; without clearing, the new ids
        // would be added to the old list.
        route.channels.clear();
        route.sends.clear();
        // One second at 48 kHz is the least a route is held, also when its channels have no sends.
        route.tailFrames = 48000;
        config.sources.push_back({source, microphone});
        for (const session::Channel &channel : baseChannels) {
            if (!effectChannels.contains(channel.nodeId))
                continue;
            session::Channel channelCopy = channel;
            channelCopy.nodeId = copyId(slot, "channel", channel.nodeId);
            // The copy hears only its slot's source. Keeping the original list would play the
            // channel's other sources a second time.
            channelCopy.sourceIds = {source};
            channelCopy.originId = channel.nodeId;
            copyChain(slot, channelCopy.effects);
            route.channels.push_back(channelCopy.nodeId);
            config.channels.push_back(std::move(channelCopy));
            // The original chain is measured, with the same second added on top as a margin.
            const double channelMs = 1000.0 + chainMs(channel.effects);
            for (const session::Send &send : baseSends) {
                if (send.channelId != channel.nodeId)
                    continue;
                session::Send sendCopy = send;
                sendCopy.nodeId = copyId(slot, "send", send.nodeId);
                // The id is read back from the route because channelCopy has already been moved
                // into config.
                sendCopy.channelId = route.channels.back();
                sendCopy.originId = send.nodeId;
                // The clip's level multiplies the matrix gain: 0.8 with a factor of 0.5 gives 0.4.
                // A factor of 0 still creates the send, only silent.
                sendCopy.linearGain = send.linearGain * slotFactor(route.controls, send.mixId);
                copyChain(slot, sendCopy.effects);
                route.sends.push_back(sendCopy.nodeId);
                config.sends.push_back(std::move(sendCopy));
                // With 3020 ms of channel reverb and no send effects this is 4020 ms, or 192960
                // frames. Rounding up keeps the tail from being cut, and the longest path of the
                // slot wins.
                const double frames = std::ceil((channelMs + chainMs(send.effects)) * kRate / 1000.0);
                route.tailFrames = std::max(route.tailFrames, std::uint64_t(frames));
            }
        }
    }
    // Checked once after the last slot, because the copies of all slots draw on the same capacity.
    session::Error code = session::Error::Ok;
    if (session::validate(config, 48000, 256, &code))
        return true;
    // The document may fit by itself and overflow only through the copies, so this case gets a
    // message about the effect slots.
    error = code == session::Error::CapacityExceeded
                ? QStringLiteral("当前矩阵没有足够的通道、发送或音源容量供独立音效槽使用")
                : QString::fromLatin1(session::errorMessage(code));
    return false;
}

} // namespace parv::engine
