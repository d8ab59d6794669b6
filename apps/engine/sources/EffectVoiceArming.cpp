/*
 * Turns play controls into an armed voice. Controls and trim are checked first, then a slot is
 * chosen and filled in a copy of the voices, which replaces the caller's array only when
 * everything has succeeded. Clip data is attached afterwards, so the same arming serves in-memory
 * and streamed clips. Positions are interleaved stereo sample indices, always two per frame,
 * whereas fades are in frames.
 */
#include "sources/EffectVoiceArming.h"

#include "sources/EffectControls.h"

#include <QJsonValue>

#include <algorithm>
#include <cmath>

namespace parv::engine {

namespace {

constexpr double kRate = 48000.0;

bool freeSlot(const EffectVoice &voice, std::uint8_t reserved, int slot)
{
    return !voice.active && !(reserved & (1u << slot));
}

// The slot a start takes, or -1; also ends the voices the start replaces.
int chooseSlot(EffectVoices &voices, bool preview, int id, bool overlap, std::uint8_t reserved)
{
    // Takes the lowest slot that is free or holds a voice this start replaces. If slot 0 is free
    // and slot 3 plays preview 5, restarting preview 5 takes slot 0 and ends slot 3.
    int chosen = -1;
    for (int slot = 0; slot < 8 && chosen < 0; ++slot) {
        const EffectVoice &v = voices[std::size_t(slot)];
        const bool replaceable = preview ? id >= 0 && !overlap && v.active && v.preview && v.id == id
                                         : v.active && !v.preview;
        if (freeSlot(v, reserved, slot) || replaceable)
            chosen = slot;
    }
    if (chosen < 0)
        return -1;
    // A preview ends earlier previews with its ID unless it overlaps or has no ID. A start that is
    // not a preview ends the others of its kind and leaves previews playing.
    for (EffectVoice &v : voices) {
        if (preview ? id >= 0 && !overlap && v.preview && v.id == id : !v.preview)
            v.active = false;
    }
    return chosen;
}

float level(const QJsonObject &controls, const char *key, double fallback)
{
    return float(controls.value(QLatin1String(key)).toDouble(fallback));
}

} // namespace

int startEffectVoiceRange(EffectVoices &voices, std::int64_t n, const QJsonObject &controls, QString &error,
                          std::uint8_t reserved)
{
    if (n < 1 || n % 2 != 0) {
        error = QStringLiteral("音效没有有效双声道音频");
        return -1;
    }
    if (!validateEffectControls(controls, error))
        return -1;
    const QString action = controls.value(QStringLiteral("action")).toString(QStringLiteral("restart"));
    const QJsonValue idValue = controls.value(QStringLiteral("id"));
    const double idNumber = idValue.toDouble(-1);
    // A missing ID becomes -1 and is allowed; fractions are refused rather than truncated to
    // another effect's ID.
    if (!idValue.isUndefined()
        && (!idValue.isDouble() || !std::isfinite(idNumber) || std::trunc(idNumber) != idNumber || idNumber < -1
            || idNumber > 31)) {
        error = QStringLiteral("音效标识无效");
        return -1;
    }
    const int id = int(idNumber);
    const bool preview = controls.value(QStringLiteral("preview")).toBool(false);
    const double s = controls.value(QStringLiteral("start")).toDouble(0);
    const double e = controls.value(QStringLiteral("end")).toDouble(0);

    const double duration = double(n / 2) / kRate;
    // An end of 0 or none means the end of the clip. One frame of excess is tolerated for rounding
    // in the request, and the min below cuts it back to n.
    const double effectiveEnd = e > 0 ? e : duration;
    if (s >= duration || effectiveEnd > duration + 1.0 / kRate || s >= effectiveEnd) {
        error = QStringLiteral("裁剪区间超出音效时长 %1 秒").arg(duration, 0, 'f', 2);
        return -1;
    }
    // Truncating to frames before doubling keeps both indices even, so a range starts on a left
    // sample: 0.5 s is frame 24000, index 48000.
    const std::int64_t endIndex = std::min<std::int64_t>(std::int64_t(std::trunc(effectiveEnd * kRate)) * 2, n);
    const std::int64_t startIndex = std::int64_t(std::trunc(s * kRate)) * 2;
    // Two different times can fall in one frame: 0.00001 s and 0.00002 s both truncate to frame 0.
    if (endIndex - startIndex <= 0) {
        error = QStringLiteral("音效裁剪区间不足一帧");
        return -1;
    }

    EffectVoices next = voices;
    const int slot = chooseSlot(next, preview, id, action == u"overlap", reserved);
    if (slot < 0) {
        error = QStringLiteral("8 个音效播放槽均在播放或保留尾音，请等待或停止音效");
        return -1;
    }
    EffectVoice &v = next[std::size_t(slot)];
    // Clears the clip, reader and route token of the slot's previous voice. startEffectVoice
    // depends on this to find the new voice by its missing clip.
    v = EffectVoice{};
    v.id = id;
    v.preview = preview;
    v.start = v.position = startIndex;
    v.end = endIndex;
    v.gain = level(controls, "gain", 1);
    v.monitorSend = level(controls, "monitor", 1);
    v.liveSend = level(controls, "live", 1);
    v.returnSend = level(controls, "return", 1);
    // Without its own control the record send follows the live one, so live 0.3 also records at
    // 0.3.
    v.recordSend = level(controls, "record", v.liveSend);
    if (preview) {
        v.monitorSend = 1;
        v.liveSend = v.returnSend = v.recordSend = 0;
    }
    const std::int64_t frames = (endIndex - startIndex) / 2;
    const auto fade = [&](const char *key) {
        // A fade is capped at the range: 1000 ms is 48000 frames, but a range of 24000 frames gets
        // 24000.
        return std::min<std::int64_t>(frames,
                                      std::int64_t(std::trunc(controls.value(QLatin1String(key)).toDouble(0) * kRate / 1000.0)));
    };
    v.fadeIn = fade("fadeInMs");
    v.fadeOut = fade("fadeOutMs");
    v.loop = controls.value(QStringLiteral("loop")).toBool(false);
    v.active = true;
    v.formal = !preview;
    voices = std::move(next);
    return slot;
}

int startEffectVoice(EffectVoices &voices, std::shared_ptr<const std::vector<float>> pcm,
                     const QJsonObject &controls, QString &error, std::uint8_t reserved)
{
    // A null clip counts as length 0, which the range check refuses with a message.
    const int slot = startEffectVoiceRange(voices, pcm ? std::int64_t(pcm->size()) : 0, controls, error, reserved);
    if (slot < 0)
        return -1;
    // Any active voice with neither clip nor reader gets this clip, so a voice armed through
    // startEffectVoiceRange must be given its reader before this runs.
    for (EffectVoice &v : voices) {
        if (v.active && !v.pcm && !v.reader)
            v.pcm = pcm;
    }
    return slot;
}

QJsonObject silencedEffectControls(const QJsonObject &controls)
{
    QJsonObject out = controls;
    // Written even when the keys are absent, because a missing send is read as full level when a
    // voice is armed.
    out.insert(QStringLiteral("monitor"), 0);
    out.insert(QStringLiteral("live"), 0);
    if (out.contains(QStringLiteral("mixes"))) {
        QJsonObject mixes = out.value(QStringLiteral("mixes")).toObject();
        for (auto it = mixes.begin(); it != mixes.end(); ++it)
            it.value() = 0;
        // mixes is a detached copy, so the zeroed gains take effect only once it is put back.
        out.insert(QStringLiteral("mixes"), mixes);
    }
    return out;
}

} // namespace parv::engine
