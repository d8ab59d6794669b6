// The smart tuning transaction self test: with a synthetic take and no device, the waveform reaches the state,
// imports drop EQ ownership, a proposal comes only from a real take and touches only the tuned chain, apply,
// undo and publication hold to the take they rest on, mute, panic and stop abort what is under way, and a
// background analysis cancelled before it runs fails and frees the captured audio.

#include "selftest/SelfTestSupport.h"

#include "audio/WasapiAudio.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "runtime/TuningHost.h"
#include "session/EqOwnership.h"
#include "session/SessionModel.h"
#include "tuning/TuningPoll.h"
#include "tuning/TuningState.h"

#include <QJsonArray>
#include <QtConcurrent/QtConcurrentRun>

#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <vector>

// The error text is whatever an operation last wrote into it, an expected refusal's included.
#define CHECK(condition)                                                                                         \
    PARV_SELFTEST_CHECK(condition, "smart tuning transaction failed at %d: %s\n", error.toLocal8Bit().constData())

namespace parv::engine {

namespace {

constexpr std::uint64_t kBlockFrames = 256;
constexpr std::uint64_t kTakeBlocks = SmartTuning::kTakeFrames / kBlockFrames; // 1500

// Frame n of the synthetic take in single precision: two seconds of faint room noise, then voice.
float takeSample(std::uint64_t frame)
{
    const float n = float(frame);
    if (frame < SmartTuning::kNoiseFrames)
        return 0.00003f * std::sin(0.43f * n);
    return 0.15f * (0.7f * std::sin(0.13f * n) + 0.3f * std::sin(0.81f * n));
}

// One block of the take as interleaved stereo, both channels equal.
std::array<float, 2 * kBlockFrames> takeBlock(std::uint64_t block)
{
    std::array<float, 2 * kBlockFrames> frames{};
    for (std::uint64_t i = 0; i < kBlockFrames; ++i)
        frames[2 * i] = frames[2 * i + 1] = takeSample(block * kBlockFrames + i);
    return frames;
}

QJsonArray micEffects(const QJsonObject &document)
{
    for (const QJsonValue &channel : document.value(QLatin1String("channels")).toArray())
        if (channel.toObject().value(QLatin1String("id")).toString() == QLatin1String("channel-mic"))
            return channel.toObject().value(QLatin1String("effects")).toArray();
    return {};
}

QJsonObject micEffect(const QJsonObject &document, qsizetype index)
{
    return micEffects(document).at(index).toObject();
}

QJsonObject withMicEffect(QJsonObject document, qsizetype index, const QJsonObject &effect)
{
    QJsonArray channels = document.value(QLatin1String("channels")).toArray();
    for (qsizetype i = 0; i < channels.size(); ++i) {
        QJsonObject channel = channels.at(i).toObject();
        if (channel.value(QLatin1String("id")).toString() != QLatin1String("channel-mic"))
            continue;
        QJsonArray effects = channel.value(QLatin1String("effects")).toArray();
        effects.replace(index, effect);
        channel.insert(QStringLiteral("effects"), effects);
        channels.replace(i, channel);
    }
    document.insert(QStringLiteral("channels"), channels);
    return document;
}

QJsonValue parameter(const QJsonObject &effect, const char *name)
{
    return effect.value(QLatin1String("parameters")).toObject().value(QLatin1String(name));
}

QJsonObject updateEffect(const QString &id, const QJsonObject &patch)
{
    return {{QStringLiteral("ownerType"), QStringLiteral("channel")},
            {QStringLiteral("ownerId"), QStringLiteral("channel-mic")},
            {QStringLiteral("id"), id},
            {QStringLiteral("patch"), patch}};
}

// A take whose proposal job has been started.
const QJsonObject processing{{QStringLiteral("status"), QStringLiteral("voice")},
                             {QStringLiteral("phase"), QStringLiteral("processing")}};

bool replyOk(const QJsonObject &reply)
{
    return reply.value(QLatin1String("ok")).toBool(false);
}

} // namespace

bool Runtime::tuningSelfTest()
{
    QString error;
    // Before any runtime: outside isolation the runtimes below would write the real user's store.
    CHECK(selftest::isolated());
    CHECK(WasapiAudio::calibrationSelfTest());

    // The runtimes persist switches and scenes into the isolated store: it is put back as it was.
    QSettings store(QSettings::defaultFormat(), QSettings::UserScope, QStringLiteral("Parv"), QStringLiteral("Engine"));
    selftest::StoreGuard storeGuard(store);
    storeGuard.arm();

    // Declared after the guard: destroyed, on every way out, before the store is put back.
    auto runtime = std::make_unique<Runtime>(nullptr, false);
    // The synthetic take is planted in the owner's record, as a started take would fill it.
    TuningState &tuning = runtime->tuningHost_->state_;
    CoreState &core = *runtime->core_;
    SessionState &session = *runtime->session_;
    SmartTuning &analyser = tuning.analyser;
    const auto command = [&runtime](const char *op, const QJsonObject &args = {}) {
        return replyOk(runtime->command(QLatin1String(op), args));
    };
    const auto tuningOp = [&runtime](const char *op) { return replyOk(runtime->tuningCommand(QLatin1String(op), {})); };
    const auto document = [&session]() -> const QJsonObject & { return session.model.document(); };
    const auto ordinaryChange = [](Runtime &target, const SessionModel &model, QString &why) {
        return target.configureSession(model, why, false, true, false, {}, false, false);
    };
    const auto feedProbe = [&analyser] {
        const auto probe = takeBlock(kTakeBlocks - 1);
        analyser.process(probe.data(), kBlockFrames);
    };

    // The waveform: 64 points, the newest 480-frame block last, as [minimum, maximum] over both channels.
    tuning.status = {{QStringLiteral("status"), QStringLiteral("voice")}};
    {
        std::vector<float> block(2 * SmartTuning::kBinFrames, 0.0f);
        block[2 * 1 + 1] = -0.125f;
        block[2 * 4 + 1] = 0.25f;
        analyser.process(block.data(), SmartTuning::kBinFrames);
        const QJsonArray waveform = runtime->tuningSnapshot().value(QLatin1String("waveform")).toArray();
        CHECK(waveform.size() == 64 && waveform.last().toArray() == QJsonArray({-0.125, 0.25}));
    }
    tuning.status = {{QStringLiteral("status"), QStringLiteral("idle")}};
    analyser.reset();
    CHECK(!runtime->tuningSnapshot().contains(QLatin1String("waveform")));

    SessionModel model;
    CHECK(model.load(SessionModel::sceneWorkspace(QStringLiteral("singing")), error));
    {
        const QJsonObject eq = micEffect(model.document(), 1);
        const QJsonObject eqDb{{QStringLiteral("eqDb"), parameter(eq, "eqDb")}};
        const QJsonObject patch{{QStringLiteral("parameters"), eqDb}};
        CHECK(model.apply(QStringLiteral("effect.update"),
                          updateEffect(eq.value(QLatin1String("id")).toString(), patch), error));
    }

    // An imported document never brings EQ ownership along: the chat scene with its EQ marked as smart tuning's.
    {
        const QJsonObject chat = SessionModel::sceneWorkspace(QStringLiteral("chat"));
        const QJsonObject owned =
            withMicEffect(chat, 1, ownTuningEq(micEffect(chat, 1), QStringLiteral("smartTuning"), false));
        struct Import {
            const char *op;
            QJsonObject args;
        };
        const Import imports[] = {
            {"preset", {{QStringLiteral("version"), 5}, {QStringLiteral("session"), owned}}},
            {"sessionCommit", {{QStringLiteral("schemaVersion"), 5}, {QStringLiteral("document"), owned}}},
        };
        for (const Import &import : imports) {
            auto importer = std::make_unique<Runtime>(nullptr, false);
            SessionModel fresh;
            CHECK(fresh.load(SessionModel::freshWorkspace(), error));
            CHECK(ordinaryChange(*importer, fresh, error));
            const QJsonObject answer = importer->command(QLatin1String(import.op), import.args);
            error = answer.value(QLatin1String("error")).toString();
            CHECK(replyOk(answer));
            CHECK(!micEffect(importer->session_->model.document(), 1).contains(QLatin1String("eqOwnership")));
        }
    }

    // The user locks two compressor parameters; the document goes to the runtime under test.
    {
        const QJsonObject compressor = micEffect(model.document(), 2);
        const QJsonObject patch{{QStringLiteral("lockedParameterIds"),
                                 QJsonArray{QStringLiteral("thresholdDb"), QStringLiteral("ratio")}}};
        CHECK(model.apply(QStringLiteral("effect.update"),
                          updateEffect(compressor.value(QLatin1String("id")).toString(), patch), error));
    }
    CHECK(ordinaryChange(*runtime, model, error));

    // The take's context, as a started take records it.
    const QJsonObject base = document();
    const auto recordTake = [&] {
        tuning.baseDocument = base;
        tuning.sessionRevision = session.revision;
        tuning.bindings = core.savedInputBindings;
        tuning.audioGeneration = core.audioGeneration;
    };
    recordTake();
    tuning.channelId = QStringLiteral("channel-mic");
    tuning.sourceId = QStringLiteral("source-mic");
    tuning.generation = 1;
    const QJsonObject statusBefore = tuning.status;

    SmartTuning::Result invalid;
    invalid.noiseDb = invalid.voiceDb = invalid.peakDb = -120.0f;
    CHECK(!makeTuningProposal(tuning, invalid, error) && document() == base && tuning.status == statusBefore);
    SmartTuning::Result unbacked;
    unbacked.ok = true;
    unbacked.outcome = SmartTuning::Usable;
    unbacked.noiseDb = -60.0f;
    unbacked.voiceDb = -22.0f;
    unbacked.peakDb = -8.0f;
    unbacked.crestDb = 14.0f;
    CHECK(!makeTuningProposal(tuning, unbacked, error) && tuning.proposal.isEmpty());

    CHECK(analyser.beginCapture());
    for (std::uint64_t b = 0; b < kTakeBlocks; ++b) {
        const auto block = takeBlock(b);
        analyser.process(block.data(), kBlockFrames);
    }
    const SmartTuning::Result measured = analyser.result();
    CHECK(measured.ok);
    CHECK(makeTuningProposal(tuning, measured, error));
    const QJsonObject proposal = tuning.proposal;

    const QJsonObject evidence = tuning.status.value(QLatin1String("sibilanceEvidence")).toObject();
    const auto evidenceHas = [&evidence](const char *key, const QJsonValue &value) {
        return evidence.value(QLatin1String(key)) == value;
    };
    CHECK(evidenceHas("status", QStringLiteral("measured_unclassified"))
          && evidenceHas("classification", QStringLiteral("unclassified_detector_band")));
    CHECK(evidenceHas("automaticDeessAmountEnabled", false) && evidenceHas("voiceIntervalIsSpeechClassifier", false));
    CHECK(evidenceHas("environmentFrames", 96000) && evidenceHas("voiceIntervalFrames", 288000));
    CHECK(runtime->tuningSnapshot().value(QLatin1String("sibilanceEvidence")).toObject() == evidence
          && runtime->snapshot()
                     .value(QLatin1String("tuning"))
                     .toObject()
                     .value(QLatin1String("sibilanceEvidence"))
                     .toObject()
                 == evidence);

    // The proposal's scope: the tuned chain only, the edited EQ and the locked parameters as they were.
    {
        const QJsonArray before = micEffects(base);
        const QJsonArray after = micEffects(proposal);
        CHECK(before.size() == after.size() && before.size() >= 5 && before.at(1) == after.at(1)
              && before.at(3) == after.at(3) && before.at(4) == after.at(4));
        CHECK(parameter(before.at(2).toObject(), "thresholdDb") == parameter(after.at(2).toObject(), "thresholdDb"));
        CHECK(parameter(before.at(2).toObject(), "ratio") == parameter(after.at(2).toObject(), "ratio"));
        bool outside = true;
        for (const char *key : {"sends", "mixes", "sources"})
            outside = outside && base.value(QLatin1String(key)) == proposal.value(QLatin1String(key));
        CHECK(outside);
    }

    // Apply holds to the bindings and the session revision of the take.
    core.savedInputBindings.append(QJsonObject{{QStringLiteral("sourceId"), QStringLiteral("changed-device")}});
    CHECK(!tuningOp("tuningApply") && document() == base);
    core.savedInputBindings = tuning.bindings;
    ++session.revision;
    CHECK(!tuningOp("tuningApply"));
    session.revision = tuning.sessionRevision;
    CHECK(tuningOp("tuningApply") && document() == proposal);
    CHECK(tuningOp("tuningUndo") && document() == base);
    CHECK(tuningOp("tuningCancel") && tuning.proposal.isEmpty() && tuning.baseDocument.isEmpty());

    // A stop aborts a ready proposal.
    tuning.status = {{QStringLiteral("status"), QStringLiteral("ready")}};
    tuning.proposal = proposal;
    runtime->stop();
    CHECK(tuning.statusName() == QLatin1String("failed") && tuning.proposal.isEmpty());

    // A finished analysis is published only for the take it was made for. A job is known by the generation it
    // was made for: that is the serial its publication carries.
    const auto rearm = [&] {
        tuning.status = processing;
        recordTake();
        tuning.proposal = {};
        tuning.jobCancel = std::make_shared<std::atomic<bool>>(false);
        return analyser.beginCapture();
    };
    // No audio host: the drop count stands as it was when the take began.
    const auto publish = [&](std::uint64_t serial) {
        const TuningProposalResult ready{true, proposal, {{QStringLiteral("status"), QStringLiteral("ready")}}, {}};
        return runtime->publishTuningProposal(ready, serial, tuning.dropsAtStart, error);
    };
    struct Publication {
        void (*change)(Runtime &);
        std::uint64_t serialStep;
    };
    const Publication publications[] = {
        {[](Runtime &r) { ++r.session_->revision; }, 0},
        {[](Runtime &r) {
             const QJsonObject rebound{{QStringLiteral("sourceId"), QStringLiteral("rebound-input")}};
             r.core_->savedInputBindings.append(rebound);
         },
         0},
        {[](Runtime &r) { r.cancelTuningAnalysis(); }, 0},
        {[](Runtime &r) { r.stop(); }, 0},
        {[](Runtime &) {}, 1},
    };
    for (const Publication &p : publications) {
        CHECK(rearm());
        feedProbe();
        const std::uint64_t serial = tuning.generation;
        p.change(*runtime);
        CHECK(!publish(serial + p.serialStep) && tuning.proposal.isEmpty() && document() == base);
        session.revision = tuning.sessionRevision;
        core.savedInputBindings = tuning.bindings;
        runtime->cancelTuningAnalysis();
        CHECK(!analyser.capture);
    }

    const auto setMute = [&command](bool muted) {
        return command("set", {{QStringLiteral("path"), QStringLiteral("micMuted")}, {QStringLiteral("value"), muted}});
    };
    const auto clearSafety = [&core] {
        core.settings.micMuted = false;
        core.settings.emergency = false;
        core.outputSafetyHold.store(false, std::memory_order_relaxed);
    };
    // Mute and panic abort a take and a ready proposal, and free the captured audio.
    struct Abort {
        const char *status;
        bool panic;
    };
    for (const Abort &a : {Abort{"voice", false}, Abort{"voice", true}, Abort{"ready", false}, Abort{"ready", true}}) {
        clearSafety();
        tuning.status = {{QStringLiteral("status"), QLatin1String(a.status)}};
        CHECK(analyser.beginCapture());
        feedProbe();
        const std::uint64_t generation = tuning.generation;
        const bool answered = a.panic ? command("panic") : setMute(true);
        CHECK(answered && !analyser.capture && tuning.generation != generation
              && tuning.statusName() == QLatin1String("failed"));
        CHECK(!publish(generation) && document() == base);
    }

    // Muting after an applied proposal leaves it applied and undoable.
    clearSafety();
    tuning.status = {{QStringLiteral("status"), QStringLiteral("applied")}};
    recordTake();
    tuning.proposal = proposal;
    tuning.proposalGeneration = tuning.generation;
    CHECK(setMute(true) && setMute(false));
    CHECK(tuning.statusName() == QLatin1String("applied") && tuningOp("tuningUndo"));
    CHECK(!tuningOp("tuningApply") && document() == base);

    // A background analysis cancelled before it starts. Every way out opens its gate with the cancel flag set
    // and waits for it, so that no pool thread is left spinning.
    tuning.status = processing;
    tuning.baseDocument = base;
    CHECK(analyser.beginCapture());
    feedProbe();
    const std::weak_ptr<SmartTuning::Capture> captured = analyser.capture;
    tuning.jobCancel = std::make_shared<std::atomic<bool>>(false);
    const auto gate = std::make_shared<std::atomic<bool>>(false);
    const std::shared_ptr<std::atomic<bool>> cancel = tuning.jobCancel;
    tuning.job = QtConcurrent::run([take = analyser, cancel, gate, document = base]() mutable {
        // acquire: pairs with the release that opens the gate.
        while (!gate->load(std::memory_order_acquire))
            QThread::yieldCurrentThread();
        const SmartTuning held = std::move(take); // the take's hold ends with this call, before the result
        return buildTuningProposal(document, QStringLiteral("channel-mic"), QStringLiteral("source-mic"), 1, held,
                                   cancel, QString());
    });
    QFuture<TuningProposalResult> job = tuning.job;
    selftest::ScopeExit release([cancel, gate, job]() mutable {
        cancel->store(true, std::memory_order_relaxed); // published by the gate's release below
        gate->store(true, std::memory_order_release);
        job.waitForFinished();
    });
    CHECK(tuningOp("tuningCancel") && !analyser.capture);
    gate->store(true, std::memory_order_release);
    tuning.job.waitForFinished();
    // Refused for the cancellation itself, not only for the take's missing frames.
    CHECK(tuning.job.resultCount() == 1 && !tuning.job.result().ok
          && tuning.job.result().error == QStringLiteral("分析已取消"));
    release.dismiss();
    tuning.job = {};
    CHECK(captured.expired());
    runtime->pollTuning();
    CHECK(tuning.statusName() == QLatin1String("idle") && tuning.proposal.isEmpty());
    return true;
}

} // namespace parv::engine
