// "effectTelemetry": the inspected effect's live readings from the last merged meter frame, its spectrum while
// the host's analysis belongs to it, and the curves its parameters draw. Main thread. The LSP-backed curves
// come from one background job at a time (devices/BackgroundJob.h); this block starts it, never waits for
// it and harvests its delivery on a later build.

#include "runtime/EffectTelemetry.h"

#include "audio/WasapiAudio.h"
#include "effects/OpenSourceResponse.h"
#include "effects/SoftClipProcessor.h"
#include "effects/VoiceModule.h"
#include "effects/free/Equalizer8.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "runtime/TelemetryBlocks.h"
#include "session/Effect.h"
#include "session/EffectDecoding.h"
#include "session/ObjectText.h"
#include "session/SessionModel.h"

#include <cmath>
#include <complex>
#include <cstring>
#include <type_traits>

namespace parv::engine {

namespace {

constexpr int kGridPoints = 128;

// Spaces the points evenly in log frequency: i = 0 gives 20 Hz, i = 127 gives 20 * 1000 = 20000
// Hz, and each step multiplies by about 1.056. The divisor is kGridPoints - 1, so the two must
// change together.
float gridHz(int i)
{
    return 20.0f * std::pow(1000.0f, float(i) / 127.0f);
}

template <typename Level>
QJsonArray gridCurve(Level level)
{
    QJsonArray curve;
    for (int i = 0; i < kGridPoints; ++i) {
        const float hz = gridHz(i);
        curve.append(QJsonObject{{QStringLiteral("hz"), double(hz)}, {QStringLiteral("db"), double(level(hz))}});
    }
    return curve;
}

bool samePoint(const session::HistoryPoint &a, const session::HistoryPoint &b)
{
    return std::memcmp(&a, &b, sizeof a) == 0; // by bits: a NaN is its own, and -0 is not 0
}

// The waveform envelope: [min, max] per point; as text through what the last packet wrote, when given.
struct Envelope
{
    std::span<const session::HistoryPoint> points;
    // Null on the QJsonObject path, where no text is kept; write() then formats each point afresh.
    EnvelopeText *last = nullptr;

    void write(QByteArray &text) const
    {
        if (last) {
            last->write(text, points);
            return;
        }
        EnvelopeText fresh;
        fresh.write(text, points);
    }
    operator QJsonValue() const
    {
        QJsonArray out;
        for (const session::HistoryPoint &point : points)
            out.append(QJsonArray{double(point.min), double(point.max)});
        return out;
    }
};

// The count is capped at the array's 256 points. The result only views the array, so it must be
// used while the meter frame behind it is still there.
Envelope envelope(const std::array<session::HistoryPoint, 256> &points, std::uint64_t count, EnvelopeText *last)
{
    return {std::span<const session::HistoryPoint>(points.data(), std::min<std::size_t>(count, points.size())), last};
}

// The host's spectrum as points: {"db", "hz"} per bin.
struct SpectrumPoints
{
    // Both members are references: the arrays must outlive this object, as the locals in
    // addLiveReadings do.
    const QJsonArray &hz;
    const QJsonArray &db;

    // The shorter array decides, so a frequency without a level, or the reverse, is dropped
    // instead of read out of range.
    qsizetype size() const { return std::min(hz.size(), db.size()); }
    void write(QByteArray &text) const
    {
        text.append('[');
        // "db" is written before "hz" because QJsonObject keeps its keys sorted; this way the text
        // has the same key order as the conversion below.
        for (qsizetype j = 0; j < size(); ++j) {
            text.append(j > 0 ? ",{\"db\":" : "{\"db\":");
            appendCompactJsonValue(text, db[j]);
            text.append(",\"hz\":");
            appendCompactJsonValue(text, hz[j]);
            text.append('}');
        }
        text.append(']');
    }
    operator QJsonValue() const
    {
        QJsonArray points;
        for (qsizetype j = 0; j < size(); ++j)
            points.append(QJsonObject{{QStringLiteral("hz"), hz[j]}, {QStringLiteral("db"), db[j]}});
        return points;
    }
};

QJsonArray equalizerCurve(const freefx::Equalizer8 &eq)
{
    // The floor of 1e-12 limits the curve to -240 dB. A magnitude of 0 would otherwise give minus
    // infinity, which JSON has no number for.
    return gridCurve([&eq](float hz) { return 20.0 * std::log10(std::max(eq.responseMagnitude(hz), 1e-12)); });
}

// "free.equalizer8": the overall response and one curve per band with the other bands switched off. Empty
// response for malformed arrays or refused settings; empty bands when one band's settings are refused.
void freeEqualizerCurves(const QJsonObject &p, QJsonArray &response, QJsonArray &bands)
{
    const char *const names[] = {"eqBandEnabled", "eqType", "eqHz", "eqDb", "eqQ", "eqSlope"};
    QJsonArray arrays[6];
    for (std::size_t k = 0; k < 6; ++k) {
        arrays[k] = p.value(QLatin1String(names[k])).toArray();
        // All six arrays must have one entry per band before any of them is read; returning here
        // leaves both outputs as the caller passed them, which is empty.
        if (arrays[k].size() != 8)
            return;
    }
    freefx::EqSettings settings;
    const QJsonValue enabled = p.value(QLatin1String("enabled"));
    // A missing or non-boolean "enabled" counts as on for the whole equalizer, while a band's flag
    // in the same state counts as off.
    settings.enabled = enabled.isBool() ? enabled.toBool() : true;
    for (int b = 0; b < 8; ++b) {
        freefx::EqBand &band = settings.bands[std::size_t(b)];
        band.enabled = arrays[0][b].isBool() && arrays[0][b].toBool();
        band.type = arrays[1][b].toInt(0);
        band.frequencyHz = arrays[2][b].toDouble(0.0);
        band.gainDb = arrays[3][b].toDouble(0.0);
        band.q = arrays[4][b].toDouble(0.0);
        band.slope = arrays[5][b].toInt(0);
    }
    freefx::Equalizer8 eq(48000);
    if (!eq.configure(settings))
        return;
    eq.reset();
    response = equalizerCurve(eq);
    for (std::size_t b = 0; b < 8; ++b) {
        // Each band starts from the full settings again, so the bands switched off for the
        // previous curve do not carry over. A band that is itself disabled still gets a curve,
        // which keeps index b of the result on band b.
        freefx::EqSettings one = settings;
        for (std::size_t other = 0; other < 8; ++other)
            if (other != b)
                one.bands[other].enabled = false;
        // The curves gathered so far are thrown away too: a shorter list would no longer tell
        // which band each curve belongs to. The overall response stays.
        if (!eq.configure(one)) {
            bands = {};
            return;
        }
        eq.reset();
        bands.append(equalizerCurve(eq));
    }
}

// "equalizer": the voice equalizer of the decoded effect, whole and band by band.
void voiceEqualizerCurves(const QJsonObject &p, QJsonArray &response, QJsonArray &bands)
{
    session::Effect effect;
    QString error;
    // When the parameters do not decode, both arrays stay empty, and the caller then tries again
    // on its next build.
    if (!decodeModule(QStringLiteral("equalizer"), p, effect, error))
        return;
    const auto curveOf = [](const VoiceSettings &voice) {
        return gridCurve([&voice](float hz) { return VoiceModule::responseDb(voice, 48000, hz); });
    };
    response = curveOf(effect.voice);
    // The voice equalizer has six bands, against eight in the free one; each pass leaves only band
    // b's flag as it was.
    for (std::size_t b = 0; b < 6; ++b) {
        VoiceSettings one = effect.voice;
        for (std::size_t other = 0; other < 6; ++other)
            if (other != b)
                one.eqBandEnabled[other] = false;
        bands.append(curveOf(one));
    }
}

template <typename Object>
void addEqualizerCurves(EffectCurves &curves, const QString &kind, const QJsonObject &p, Object &telemetry)
{
    // One cached result serves as long as kind and parameters stay the same, since these curves
    // are computed here on the main thread and telemetry is built often. An empty response is not
    // accepted as cached, so settings that were refused are computed again on each build.
    if (curves.eqCurveType != kind || curves.eqCurveParameters != p || curves.eqCurveResponse.isEmpty()) {
        QJsonArray response;
        QJsonArray bands;
        if (kind == u"free.equalizer8")
            freeEqualizerCurves(p, response, bands);
        else
            voiceEqualizerCurves(p, response, bands);
        // The key is stored together with the curves even when they came out empty, so curves of
        // earlier parameters are not shown for the new ones.
        curves.eqCurveType = kind;
        curves.eqCurveParameters = p;
        curves.eqCurveResponse = response;
        curves.eqCurveBands = bands;
    }
    // A linear-phase equalizer keeps the measured response of its description.
    if (p.value(QLatin1String("linearPhase")) != QJsonValue(true)) {
        telemetry.insert(QStringLiteral("response"), curves.eqCurveResponse);
        telemetry.insert(QStringLiteral("responseMode"), QStringLiteral("static-target"));
    }
    telemetry.insert(QStringLiteral("bandResponses"), curves.eqCurveBands);
}

// Samples the clipper's input-to-output curve at 129 points from -1 to 1 in steps of 1/64; i = 64
// falls exactly on 0.
QJsonArray softClipTransfer(const QJsonObject &p)
{
    // Turns decibels into a linear factor: 20 dB gives 10, and a missing key reads as 0 dB, a
    // factor of 1.
    const auto decibels = [&p](const char *key) {
        return std::pow(10.0f, float(p.value(QLatin1String(key)).toDouble(0.0)) / 20.0f);
    };
    const float drive = decibels("driveDb");
    const float ceiling = decibels("ceilingDb");
    const float gain = decibels("outputDb");
    const float wet = float(p.value(QLatin1String("wet")).toDouble(0.0));
    const float knee = float(p.value(QLatin1String("knee")).toDouble(0.0));
    QJsonArray points;
    for (int i = 0; i <= 128; ++i) {
        const float x = -1.0f + float(i) / 64.0f;
        const float t = effects::SoftClipProcessor::transfer(drive * x, ceiling, knee);
        // Blends the undriven input with the clipped signal before the output gain: wet = 0 gives
        // x * gain, wet = 1 gives t * gain. Drive therefore acts on the clipped part only.
        const float y = ((t - x) * wet + x) * gain;
        points.append(QJsonObject{{QStringLiteral("x"), double(x)}, {QStringLiteral("y"), double(y)}});
    }
    return points;
}

// The open-source curve exchange: harvest what the job delivered, start the current request when the slot
// is free and the request is new, and show the cached result when it belongs to the current request.
template <typename Object>
void exchangeOpenSourceCurves(EffectCurves &curves, QObject *context, const QString &kind, const QJsonObject &p,
                              Object &telemetry)
{
    // Kind and parameters together identify a result, so switching to another effect type with
    // equal parameters still counts as a new request.
    const QJsonObject request{{QStringLiteral("type"), kind}, {QStringLiteral("parameters"), p}};
    // Harvesting has to come before starting. The delivery belongs to the pending request, and the
    // start below overwrites that field; the other way round, an old result would be filed under
    // the new parameters.
    if (curves.openSourceResponseDelivered) {
        curves.openSourceResponse = *curves.openSourceResponseDelivered;
        curves.openSourceResponseRequest = curves.openSourceResponsePending;
        curves.openSourceResponseDelivered.reset();
    }
    // While the job is busy, newer parameters simply wait. The build after its delivery compares
    // whatever is current by then, so values passed through during a drag are never computed.
    if (!curves.openSourceResponseJob.busy() && request != curves.openSourceResponseRequest) {
        curves.openSourceResponsePending = request;
        EffectCurves *owner = &curves; // the job is the owner's member: detached before the owner goes
        curves.openSourceResponseJob.start(
            context, [kind, p] { return prepareOpenSourceSettingsResponse(kind, p); },
            [owner](std::optional<QJsonObject> result) {
                // A job without a result is stored as an empty object. Its request then counts as
                // answered and is not started again on every build; it just adds no keys.
                owner->openSourceResponseDelivered = result.value_or(QJsonObject{});
                // The count is one of the inputs of effectTelemetryChanges, so a finished curve is
                // noticed even when no new meter frame has arrived.
                ++owner->deliveries;
            });
    }
    // Until the result for the current parameters is in, nothing is inserted; curves of the
    // earlier parameters are held back rather than shown as current.
    if (request == curves.openSourceResponseRequest)
        for (auto it = curves.openSourceResponse.constBegin(); it != curves.openSourceResponse.constEnd(); ++it)
            telemetry.insert(it.key(), it.value());
}

// `keep`: what the last packet wrote (the text path only).
template <typename Object>
void addLiveReadings(const session::EffectInspection &r, const QString &type, const QJsonObject &spectrum,
                     EffectCurves *keep, Object &t)
{
    t.insert(QStringLiteral("inputPeak"), jsonNumbers(r.inputPeak));
    t.insert(QStringLiteral("outputPeak"), jsonNumbers(r.outputPeak));
    t.insert(QStringLiteral("inputRms"), jsonNumbers(r.inputRms));
    t.insert(QStringLiteral("outputRms"), jsonNumbers(r.outputRms));
    t.insert(QStringLiteral("reductionDb"), double(r.reductionDb));
    t.insert(QStringLiteral("latencyFrames"), r.latencyFrames);
    t.insert(QStringLiteral("tailFrames"), r.tailFrames);
    // Sent as a double, exact up to 2^53 frames.
    t.insert(QStringLiteral("processedFrames"), double(r.position));
    t.insert(QStringLiteral("waveform"), jsonNumbers(r.outputWave, std::size_t(r.wavePoints)));
    t.insert(QStringLiteral("inputWaveform"), jsonNumbers(r.inputWave, std::size_t(r.wavePoints)));
    t.insert(QStringLiteral("meterFrames"), qint64(r.frames));
    // Input and output each have their own kept text, because EnvelopeText looks for the new
    // points in the last set it wrote; sharing one would mix two histories.
    t.insert(QStringLiteral("inputEnvelope"), envelope(r.inputHistory, r.historyCount, keep ? &keep->inputEnvelope : nullptr));
    t.insert(QStringLiteral("waveformEnvelope"),
             envelope(r.outputHistory, r.historyCount, keep ? &keep->outputEnvelope : nullptr));
    t.insert(QStringLiteral("waveformBinFrames"), r.historyWindowFrames);
    if (type == u"deesser") {
        t.insert(QStringLiteral("detectorAvailable"), r.detectorValid);
        t.insert(QStringLiteral("detectorPeak"), jsonNumbers(r.detectorPeak));
    }
    // The spectrum names its effect by graph id in decimal text. Right after the selection changes
    // it can still belong to another effect, and then all four spectrum keys are left out.
    if (spectrum.value(QLatin1String("available")).toBool()
        && spectrum.value(QLatin1String("effectId")).toString() == QString::number(r.effectId)) {
        const QJsonArray hz = spectrum.value(QLatin1String("frequencies")).toArray();
        const QJsonArray input = spectrum.value(QLatin1String("inputDb")).toArray();
        const QJsonArray output = spectrum.value(QLatin1String("outputDb")).toArray();
        // The points are made from both arrays, so both go into the pair handed along with them; a
        // change in either the frequencies or the levels has to count.
        insertKept(t, QStringLiteral("spectrum"), std::pair(hz, input), SpectrumPoints{hz, input},
                   keep ? &keep->spectrumPoints : nullptr);
        insertKept(t, QStringLiteral("spectrumHz"), hz, hz, keep ? &keep->spectrumHz : nullptr);
        insertKept(t, QStringLiteral("inputSpectrumDb"), input, input, keep ? &keep->inputSpectrumDb : nullptr);
        insertKept(t, QStringLiteral("outputSpectrumDb"), output, output, keep ? &keep->outputSpectrumDb : nullptr);
    }
    // These readings are inserted for every effect type, not only the adaptive equalizer.
    const effects::AdaptiveEqProcessor::Readings &eq = r.adaptiveEq;
    t.insert(QStringLiteral("correlation"), double(r.correlation));
    t.insert(QStringLiteral("correlationValid"), r.correlationValid);
    t.insert(QStringLiteral("correctionDb"), jsonNumbers(eq.correctionDb));
    t.insert(QStringLiteral("inputBandDb"), jsonNumbers(eq.inputBandDb));
    t.insert(QStringLiteral("outputBandDb"), jsonNumbers(eq.outputBandDb));
    t.insert(QStringLiteral("confidence"), double(eq.confidence));
    t.insert(QStringLiteral("outputMatchDb"), double(eq.outputMatchDb));
    t.insert(QStringLiteral("analysisValid"), eq.analysisValid);
    t.insert(QStringLiteral("learning"), eq.learning);
    if (type == u"transform" || type == u"pitch") {
        const effects::VoiceTransformTelemetry &v = r.transform;
        t.insert(QStringLiteral("inputHz"), double(v.inputHz));
        t.insert(QStringLiteral("targetHz"), double(v.targetHz));
        // Takes the place of the adaptive equalizer's "confidence" inserted above, so this block
        // has to stay after it.
        t.insert(QStringLiteral("confidence"), double(v.confidence));
        t.insert(QStringLiteral("correctionCents"), double(v.correctionCents));
        t.insert(QStringLiteral("appliedSemitones"), double(v.appliedSemitones));
        t.insert(QStringLiteral("targetMidi"), v.targetMidi);
        t.insert(QStringLiteral("voiced"), v.voiced);
        t.insert(QStringLiteral("analysisWindowFrames"), r.analysisWindowFrames);
        t.insert(QStringLiteral("decisionLatencyFrames"), r.decisionLatencyFrames);
    }
    if (type == u"voicechanger") {
        t.insert(QStringLiteral("transitioning"), r.voiceChangerTransition);
        t.insert(QStringLiteral("actualLatencyFrames"), r.voiceChanger.actualLatencyFrames);
    }
    if (type == u"denoise") {
        t.insert(QStringLiteral("voiceProbability"), double(r.speechProbability));
        t.insert(QStringLiteral("voiceAvailable"), r.speechProbabilityAvailable);
        t.insert(QStringLiteral("analysisWindowFrames"), r.analysisWindowFrames);
    }
    if (type == u"resonance") {
        const effects::ResonanceTelemetry &s = r.resonance;
        t.insert(QStringLiteral("frequencyHz"), jsonNumbers(s.frequencyHz));
        t.insert(QStringLiteral("spectrumDb"), jsonNumbers(s.spectrumDb));
        t.insert(QStringLiteral("averageSpectrumDb"), jsonNumbers(s.averageSpectrumDb));
        t.insert(QStringLiteral("peakSpectrumDb"), jsonNumbers(s.peakSpectrumDb));
        t.insert(QStringLiteral("sensitivityDb"), jsonNumbers(s.sensitivityDb));
        t.insert(QStringLiteral("reductionCurveDb"), jsonNumbers(s.reductionCurveDb));
        t.insert(QStringLiteral("analyzing"), s.analyzing);
        t.insert(QStringLiteral("externalSidechainActive"), s.externalSidechainActive);
        t.insert(QStringLiteral("harmonicGuard"), s.harmonicGuard);
        t.insert(QStringLiteral("analysisWindowFrames"), r.analysisWindowFrames);
    }
}

} // namespace

// Creates the shared curve state on first use, also through a const CoreState, so that building
// telemetry can fill caches. Callers get a reference to the one object that the text path, the
// equalizer curves and the background job all use.
EffectCurves &effectCurves(const CoreState &core)
{
    if (!core.effectCurves)
        core.effectCurves = std::make_shared<EffectCurves>();
    return *core.effectCurves;
}

// Writes the envelope as a JSON array and reuses the text of points that were in the previous one.
// pieces_ holds one ",[min,max]" per point and starts_ the offset of each, plus a last entry for
// the end. If the last points were a b c d and the new ones are b c d e, the shift is 1: the text
// of b c d is copied in one block and only e is formatted.
void EnvelopeText::write(QByteArray &text, std::span<const session::HistoryPoint> points)
{
    // The history scrolls by a few points: find where the new one's first two stood in the last.
    std::size_t shift = last_.size();
    // Two neighbouring points are compared because a single value may repeat, as in silence. A
    // wrong guess costs only reuse, since each point is checked again before its text is copied.
    // Without a match the shift stays at last_.size() and every point is formatted.
    for (std::size_t s = 0; s < last_.size() && !points.empty(); ++s)
        if (samePoint(points[0], last_[s]) && (points.size() < 2 || s + 1 >= last_.size() || samePoint(points[1], last_[s + 1]))) {
            shift = s;
            break;
        }
    QByteArray pieces;
    pieces.reserve(pieces_.size() + 64);
    std::vector<qsizetype> starts;
    starts.reserve(points.size() + 1);
    std::size_t i = 0;
    while (i < points.size()) {
        // The shift stays fixed for the whole pass. After a changed point, reuse picks up again as
        // soon as the points line up at the same distance.
        const std::size_t j = i + shift;
        std::size_t run = 0; // points i.. that stand as they were at j..
        while (i + run < points.size() && j + run < last_.size() && samePoint(points[i + run], last_[j + run]))
            ++run;
        if (run > 0) {
            // The distance between a piece's old and new place in the text, negative when it moves
            // forward: a run that stood at 12 and now starts at 0 gets -12. Adding it to the old
            // starts avoids measuring the copied pieces again.
            const qsizetype offset = pieces.size() - starts_[j];
            for (std::size_t k = 0; k < run; ++k)
                starts.push_back(starts_[j + k] + offset);
            // The end is read from starts_[j + run], which exists even for a run up to the last
            // point, thanks to the extra end entry.
            pieces.append(pieces_.constData() + starts_[j], starts_[j + run] - starts_[j]);
            i += run;
            continue;
        }
        starts.push_back(pieces.size());
        // Room for two numbers and the four characters around them: two commas and two brackets.
        writeInPlace(pieces, 2 * kNumberRoom + 4, [&](char *at) {
            *at++ = ',';
            *at++ = '[';
            at = writeCompactJsonNumber(at, double(points[i].min));
            *at++ = ',';
            at = writeCompactJsonNumber(at, double(points[i].max));
            *at++ = ']';
            return at;
        });
        ++i;
    }
    // The end entry that the next call relies on when a copied run reaches the last point.
    starts.push_back(pieces.size());
    text.append('[');
    // Each piece carries its comma in front, so any piece can become the first one without being
    // rewritten; only here is the leading comma dropped.
    if (!pieces.isEmpty())
        text.append(pieces.constData() + 1, pieces.size() - 1);
    text.append(']');
    // The points are copied, because the span only views memory owned elsewhere. All three members
    // must be replaced together, or the offsets would no longer fit the text.
    last_.assign(points.begin(), points.end());
    pieces_ = std::move(pieces);
    starts_ = std::move(starts);
}

// Computes the response of three second-order sections in series, with a common gain and a dry/wet
// mix, at 48000 Hz. Each section holds b0, b1, b2, a1, a2 with a0 taken as 1.
QJsonArray adaptiveLiveResponse(const std::array<std::array<double, 5>, 3> &sections, double gain, double mix)
{
    QJsonArray curve;
    for (int i = 0; i < kGridPoints; ++i) {
        const double hz = 20.0 * std::pow(1000.0, double(i) / 127.0);
        // This is z to the power -1 on the unit circle, so the powers below are delays. At 12000
        // Hz the angle is -pi/2 and the value is -i.
        const std::complex<double> z = std::polar(1.0, -2.0 * M_PI * hz / 48000.0);
        std::complex<double> h = gain;
        for (const std::array<double, 5> &s : sections)
            h *= (s[0] + s[1] * z + s[2] * z * z) / (1.0 + s[3] * z + s[4] * z * z);
        // The mix is done on complex values, so phase differences between dry and filtered signal
        // count. A mix of 0 gives 1, a flat 0 dB; a mix of 1 gives h alone.
        const std::complex<double> t = 1.0 + mix * (h - 1.0);
        curve.append(QJsonObject{{QStringLiteral("hz"), hz},
                                 {QStringLiteral("db"), 20.0 * std::log10(std::max(std::abs(t), 1e-9))}});
    }
    return curve;
}

namespace {

// Builds the object for both output forms, so the QJsonObject and the text version get the same
// keys from the same steps. Defaults go in first, then the stored description, then live readings
// and curves; in a QJsonObject a later insert under the same key replaces the earlier one, so this
// order decides which value is shown.
template <typename Object>
Object effectTelemetryOf(const Runtime &runtime)
{
    const CoreState &core = runtime.coreState();
    const SessionState &session = runtime.sessionState();
    const QString &id = core.inspectedEffectId;
    const QJsonObject effect = findSessionEffect(session.model.document(), id);
    // With no effect selected, or one that is no longer in the document, the result is an empty
    // object without even "available".
    if (effect.isEmpty())
        return {};
    const QString type = effect.value(QLatin1String("type")).toString();
    const QJsonObject parameters = effect.value(QLatin1String("parameters")).toObject();
    const session::EffectInspection &r = core.meterFrame->inspectedEffect;
    // The last merged frame may be older than the current state, so it counts only if it fits: it
    // must carry the selected effect's graph id, and while the microphone is muted it must itself
    // have been taken muted. A frame from just before the mute is not shown as live.
    const bool available = core.running && !runtime.deviceStartRoutingPending() && !core.settings.emergency
                           && (!core.settings.micMuted || r.microphoneMuted) && r.captured
                           && r.effectId == SessionModel::graphId(id);

    Object t;
    t.insert(QStringLiteral("available"), available);
    t.insert(QStringLiteral("sampleRate"), 48000);
    t.insert(QStringLiteral("bypassed"), effect.value(QLatin1String("enabled")) != QJsonValue(true));
    // These zero and false values stand in when no live reading is available; addLiveReadings
    // inserts the same keys again when one is.
    t.insert(QStringLiteral("meterFrames"), 0);
    if (type == u"voicechanger") {
        t.insert(QStringLiteral("transitioning"), false);
        t.insert(QStringLiteral("actualLatencyFrames"), 0);
    } else if (type == u"deesser") {
        t.insert(QStringLiteral("detectorAvailable"), false);
        t.insert(QStringLiteral("detectorPeak"), QJsonArray{0.0, 0.0});
    }
    const QJsonObject description = session.effectDescriptions.value(id).toObject();
    for (auto it = description.constBegin(); it != description.constEnd(); ++it)
        t.insert(it.key(), it.value());
    const auto comparison = session.comparisons.constFind(id);
    // An effect without a comparison record is reported as slot A.
    const bool slotB = comparison != session.comparisons.constEnd() && comparison->bActive;
    t.insert(QStringLiteral("comparisonSlot"), slotB ? QStringLiteral("B") : QStringLiteral("A"));
    EffectCurves *keep = nullptr;
    // Only the text path keeps what it wrote. A QJsonObject build passes null and leaves the kept
    // text alone, though both paths share the cached equalizer and open-source curves.
    if constexpr (std::is_same_v<Object, ObjectText>)
        keep = &effectCurves(core);
    if (available)
        addLiveReadings(r, type, core.spectrum, keep, t);

    if (type == u"oss.equalizer" || type == u"oss.compressor" || type == u"oss.deesser") {
        // The job's delivery is posted to this object's thread; nothing of the runtime is changed through it.
        exchangeOpenSourceCurves(effectCurves(core), const_cast<Runtime *>(&runtime), type, parameters, t);
    } else if (type == u"equalizer" || type == u"free.equalizer8") {
        // Computed on the spot when the parameters changed, unlike the curves above, which arrive
        // from the background job.
        addEqualizerCurves(effectCurves(core), type, parameters, t);
    } else if (type == u"softclip") {
        t.insert(QStringLiteral("transfer"), softClipTransfer(parameters));
    }
    // The sections come from the meter reading, so no curve is drawn without a live one. It comes
    // after the description and so wins over a "response" found there.
    if (available && type == u"adaptiveeq") {
        t.insert(QStringLiteral("response"), adaptiveLiveResponse(r.adaptiveEqSections, r.adaptiveEqGain, r.adaptiveEqWet));
        t.insert(QStringLiteral("responseMode"), QStringLiteral("adaptive-live"));
    }
    return objectOf<Object>(id, t);
}

} // namespace

QJsonObject Runtime::effectTelemetry() const
{
    return effectTelemetryOf<QJsonObject>(*this);
}

} // namespace parv::engine

namespace parv::engine {

// Besides the frame and the spectrum copy: the selection, the document, the descriptions and A/B records,
// the mutes, and every curve the job delivers.
quint64 effectTelemetryChanges(const Runtime &runtime)
{
    // Feeds the inputs that effectTelemetryOf reads into one record and returns what that record
    // reports. An input added there has to be added here too, or its change would go unnoticed.
    const CoreState &core = runtime.coreState();
    const SessionState &session = runtime.sessionState();
    const MeterFrame &frame = *core.meterFrame;
    const auto comparison = session.comparisons.constFind(core.inspectedEffectId);
    const bool slotB = comparison != session.comparisons.constEnd() && comparison->bActive;
    // The curve state is only looked at, not created: without one the delivery count is 0, the
    // same as before a first delivery. Equalizer and soft-clip curves need no entry of their own,
    // since they follow from the document.
    core.effectTelemetryInputs.next() << frame.position << core.audioGeneration << core.inspectedEffectId
                                      << (core.running && !runtime.deviceStartRoutingPending())
                                      << core.settings.emergency << core.settings.micMuted << slotB
                                      << (core.effectCurves ? core.effectCurves->deliveries : 0)
                                      << session.model.document() << session.effectDescriptions << core.spectrum;
    return core.effectTelemetryInputs.look();
}

void addEffectTelemetryState(const Runtime &runtime, QJsonObject &state)
{
    state.insert(QStringLiteral("effectTelemetry"), runtime.effectTelemetry());
}

// Runs the same builder as the QJsonObject version but lets it reuse the text kept from the last
// packet.
void writeEffectTelemetryState(const Runtime &runtime, ObjectText &state)
{
    state.insert(QStringLiteral("effectTelemetry"), effectTelemetryOf<ObjectText>(runtime));
}

// Both keys are written even when no audition is running; id and mode then carry whatever the core
// holds.
void addEffectAuditionState(const Runtime &runtime, QJsonObject &state)
{
    const CoreState &core = runtime.coreState();
    state.insert(QStringLiteral("effectAudition"),
                 QJsonObject{{QStringLiteral("id"), core.auditionEffectId}, {QStringLiteral("mode"), core.auditionMode}});
}

} // namespace parv::engine
