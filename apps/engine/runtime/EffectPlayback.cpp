// Starting and stopping sound-effect voices: the slot choice on copies of the voices and routes, the live
// slot's route into the session graph, and the hand-over to the audio host. Main thread.

#include "runtime/Runtime.h"

#include "audio/WasapiAudio.h"
#include "runtime/CoreState.h"
#include "sources/EffectDiskSpool.h"
#include "sources/EffectRender.h"
#include "sources/EffectStream.h"
#include "sources/EffectStreamReader.h"
#include "sources/EffectVoiceArming.h"

namespace parv::engine {

namespace {

// Assigned from pullEffects. The text is built once, and assigning a QString shares its data
// instead of copying the characters.
const QString kStreamStarved = QStringLiteral("音效磁盘缓存供给不足，本次播放已停止");

} // namespace

// The new voice is prepared on copies of the voices and routes; core.effectVoices takes the result
// only in the last step, so a refusal before that leaves the playing voices in place. A live start
// also needs a ready route and, with a host, a graph route configured before playback.
bool Runtime::startEffect(std::shared_ptr<const std::vector<float>> pcm, const QJsonObject &controls, QString &error,
                          std::shared_ptr<const EffectDiskPcm> disk)
{
    CoreState &core = *core_;
    const int id = controls.value(QStringLiteral("id")).toInt(-1);
    const bool preview = controls.value(QStringLiteral("preview")).toBool(false);
    const bool overlap = controls.value(QStringLiteral("action")).toString() == u"overlap";
    const std::shared_ptr<WasapiAudio> host = core.audioHost;

    if (!host && !preview && controls.contains(QStringLiteral("mixes"))) {
        error = QStringLiteral("当前音频后端尚未提供音效矩阵发送");
        return false;
    }
    if (!preview && !effectRouteReady(error))
        return false;
    // Polled before the voices are copied, so the slot choice sees the state after the poll.
    if (host)
        host->poll(*core.meterFrame);
    // Readers of ended voices are dropped before the copy below, which would otherwise carry them
    // along.
    for (EffectVoice &voice : core.effectVoices) {
        if (!voice.active)
            voice.reader.reset();
    }

    EffectVoices voices = core.effectVoices;
    EffectRoutes routes = core.effectRoutes;
    for (std::size_t slot = 0; slot < 8; ++slot) {
        EffectVoice &v = voices[slot];
        // A live start clears all live slots, including one whose voice has ended but whose route
        // is still held for its tail; "overlap" makes no difference there. A preview clears only
        // previews of the same clip, and none when it overlaps.
        const bool replaced = preview ? id >= 0 && !overlap && v.preview && v.id == id : !v.preview;
        if (replaced) {
            v.active = false;
            routes[slot] = EffectRoute{};
        }
    }
    // One bit per slot that may not be taken: active routes in slots 0 and 2 give 1 + 4 = 5. Slot
    // 0 is always set for a preview, so previews use slots 1 to 7 at most.
    std::uint8_t reserved = preview ? 1 : 0;
    for (std::size_t slot = 0; slot < 8; ++slot)
        reserved |= routes[slot].active ? std::uint8_t(1u << slot) : std::uint8_t(0);
    bool room = false;
    // A silent voice is not enough: the slot's route may still be held for its tail, so both must
    // be free.
    for (std::size_t slot = 0; slot < 8; ++slot)
        room = room || (!voices[slot].active && !(reserved & (1u << slot)));
    if (!room) {
        error = QStringLiteral("8 个音效槽均在播放或保留尾音，请等待或停止音效");
        return false;
    }

    QJsonObject arming = controls;
    // These two values replace whatever the request carried under the same names.
    arming.insert(QStringLiteral("return"), 1);
    arming.insert(QStringLiteral("record"), 0);
    int slot = -1;
    if (disk) {
        // The range is given in samples, two per stereo frame: 48000 frames are 96000 samples.
        slot = startEffectVoiceRange(voices, disk->frames * 2, arming, error, reserved);
        if (slot < 0)
            return false;
        EffectVoice &v = voices[std::size_t(slot)];
        // Comes after the arming because the reader is opened for the voice's start, end and loop.
        v.reader = prepareEffectStream(disk, v.start, v.end, v.loop, error);
        if (!v.reader)
            return false;
    } else {
        slot = startEffectVoice(voices, std::move(pcm), arming, error, reserved);
        if (slot < 0)
            return false;
    }
    // Applies to the voices already playing as well as to the new one.
    for (EffectVoice &v : voices) {
        if (v.active)
            v.returnSend = 1;
    }
    EffectVoice &armed = voices[std::size_t(slot)];
    // The host refuses a voice without an id, and that refusal would take the fault path and stop all
    // audio: refused here as a plain refusal, before any route changes.
    if (host && (armed.id < 0 || armed.id > 31)) {
        error = QStringLiteral("音效 PCM 区间或标识无效");
        return false;
    }

    if (!preview && host) {
        EffectRoute &route = routes[std::size_t(slot)];
        route = EffectRoute{};
        route.active = true;
        // The counter gives every arming a new generation, even when the same slot is used again.
        route.generation = ++core.effectRouteSerial;
        QJsonObject sends{{QStringLiteral("monitor"), double(armed.monitorSend)},
                          {QStringLiteral("live"), double(armed.liveSend)}};
        // When mix levels are passed on, they take precedence over monitor and live in the
        // materialization.
        if (controls.contains(QStringLiteral("mixes")))
            sends.insert(QStringLiteral("mixes"), controls.value(QStringLiteral("mixes")));
        route.controls = sends;
        // Must succeed before the host plays: the voice is tied to its route by the source id that
        // this call assigns. That id is then read from core, since the local routes were moved
        // away.
        if (!configureEffectRoutes(std::move(routes), error, {}))
            return false;
        armed.routeToken = core.effectRoutes[std::size_t(slot)].source;
    }
    if (host) {
        QString refusal;
        // The host stops an old preview of the clip only for a preview with a valid id and without
        // overlap. If that stop fails, play is not called.
        const bool ok = (!preview || id < 0 || overlap || host->stopEffect(id, true, refusal))
                        && host->play(slot, armed, refusal);
        if (!ok) {
            fail(refusal, false);
            error = refusal;
            return false;
        }
    }
    core.effectVoices = std::move(voices);
    return true;
}

// Stops one clip's previews or its live voices, never both. The host is stopped first; the local
// voices and routes change only after it has agreed.
bool Runtime::stopEffect(int id, bool preview, QString &error)
{
    CoreState &core = *core_;
    if (id < 0 || id > 31)
        return false;
    if (const std::shared_ptr<WasapiAudio> host = core.audioHost) {
        if (!host->stopEffect(id, preview, error)) {
            fail(error, false);
            return false;
        }
        host->poll(*core.meterFrame);
    }
    EffectRoutes routes = core.effectRoutes;
    bool held = false;
    for (std::size_t slot = 0; slot < 8; ++slot) {
        EffectVoice &v = core.effectVoices[slot];
        if (v.id != id || v.preview != preview)
            continue;
        v.active = false;
        v.reader.reset();
        // A preview, or a voice without an active route, has no tail to keep, so its slot is
        // released at once.
        if (preview || !routes[slot].active) {
            routes[slot] = EffectRoute{};
        } else {
            // Kept held but silenced, so the route's effect tail can ring out.
            held = true;
            routes[slot].controls = silencedEffectControls(routes[slot].controls);
        }
    }
    // A held route has new levels, so the graph must be configured again. Without one, the routes
    // are simply stored.
    if (held && !configureEffectRoutes(std::move(routes), error, {}))
        return false;
    if (!held)
        core.effectRoutes = std::move(routes);
    // Stopping a live clip also ends its running load. The routine is copied first because it
    // clears cancelLoad while it runs, which would destroy the function being executed.
    if (!preview && core.effectClips.loadsActive > 0 && core.effectClips.loadingId == id) {
        if (const std::function<void()> cancel = core.effectClips.cancelLoad)
            cancel();
    }
    return true;
}

// Mixes the voices into the caller's buffers, then looks for readers that failed; such a failure
// is reported only through the status text.
void Runtime::pullEffects(float *monitor, float *live, float *ret, std::size_t frames)
{
    CoreState &core = *core_;
    renderEffects(core.effectVoices, monitor, live, ret, frames);
    for (const EffectVoice &v : core.effectVoices) {
        if (v.reader && v.reader->failure())
            core.statusError = kStreamStarved;
    }
}

} // namespace parv::engine
