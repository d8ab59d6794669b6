// prepare, restore and serialize: control side (they allocate). process, reset and snapshot: audio
// thread, no allocation, no lock.
#include "effects/pro/RirezAvedeModule.h"

#include "effects/pro/ProVoiceProcessor.h"
#include "effects/pro/SmartVoiceCodec.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <exception>

namespace parv::engine {

// Defined here, where the processor type is complete: the header only forward-declares it, and
// destroying the unique_ptr needs the full type.
RirezAvedeModule::RirezAvedeModule() = default;
RirezAvedeModule::~RirezAvedeModule() = default;

bool RirezAvedeModule::prepare(const modules::Format &format, std::string &error)
{
    const bool rateOk = format.sampleRate == 44100 || format.sampleRate == 48000 || format.sampleRate == 96000;
    // maxFrames (1 to 1024) later serves process as the upper limit for one block.
    if (!rateOk || format.channels != 2 || format.maxFrames < 1 || format.maxFrames > 1024) {
        error = "Rirez Avede requires stereo 44.1/48/96 kHz";
        return false;
    }
    format_ = format;
    try {
        processor_ = std::make_unique<pro::ProVoiceProcessor>(format.sampleRate);
    } catch (const std::exception &e) {
        // make_unique throws before the assignment, so a processor from an earlier prepare would
        // still be held. Dropping it makes restore and process refuse until a prepare succeeds.
        processor_.reset();
        error = e.what();
        return false;
    }
    // settings_ holds the last restored record, so preparing again for a new format carries those
    // settings over to the new processor.
    if (!processor_->configure(settings_)) {
        error = "Rirez Avede default state rejected";
        return false;
    }
    snapshot_ = {};
    // The timing the graph freezes must be the processor's, also when earlier settings carry latency.
    snapshot_.latencyFrames = processor_->latencyFrames();
    snapshot_.tailFrames = processor_->tailFrames();
    error.clear();
    return true;
}

bool RirezAvedeModule::restore(const std::vector<std::uint8_t> &state, std::string &error)
{
    if (!processor_) {
        error = "Rirez Avede not prepared";
        return false;
    }
    QJsonParseError parse{};
    const QJsonDocument document = QJsonDocument::fromJson(
        QByteArray(reinterpret_cast<const char *>(state.data()), static_cast<qsizetype>(state.size())), &parse);
    pro::Settings decoded;
    QString decodeError;
    if (parse.error != QJsonParseError::NoError || !document.isObject()
        || !pro::decodeSettings(document.object(), decoded, decodeError)) {
        error = decodeError.isEmpty() ? std::string("Invalid Rirez Avede state") : decodeError.toStdString();
        return false;
    }
    // This module calls neither prepareDenoise nor prepareIr, so a record that needs either is
    // turned away before it reaches configure.
    if (decoded.denoiseEnabled || decoded.convolutionEnabled) {
        error = "Rirez Avede model or IR has no approved production resource";
        return false;
    }
    if (!processor_->configure(decoded)) {
        error = "Rirez Avede processor rejected settings";
        return false;
    }
    // Stored only after configure has accepted the record, so serialize keeps returning the last
    // accepted settings when a restore fails.
    settings_ = decoded;
    snapshot_.status = kReady;
    snapshot_.latencyFrames = processor_->latencyFrames();
    snapshot_.tailFrames = processor_->tailFrames();
    error.clear();
    return true;
}

std::vector<std::uint8_t> RirezAvedeModule::serialize() const
{
    const QByteArray text = QJsonDocument(pro::encodeSettings(settings_)).toJson(QJsonDocument::Compact);
    return {text.begin(), text.end()};
}

bool RirezAvedeModule::process(const modules::Block &block, modules::Events events)
{
    // This module takes no parameter events: its settings change only through restore.
    if (!processor_ || !block.input || !block.output || block.frames == 0 || block.frames > format_.maxFrames
        || block.capacity < block.frames || events.count != 0) {
        snapshot_.status = kBlockRefused;
        return false;
    }
    pro::ProVoiceProcessor &p = *processor_;
    auto &m = p.measurements();
    // The processor leaves clearing the peaks to its owner. Zeroing them here makes the snapshot
    // show the peaks of this block alone.
    m.inputPeak = 0.0f;
    m.outputPeak = 0.0f;
    for (std::uint64_t j = 0; j < block.frames; ++j) {
        // Both input samples of a frame are read before either output is written, so this loop
        // also works when input and output are the same buffer.
        float left = block.input[2 * j];
        float right = block.input[2 * j + 1];
        p.process(left, right);
        block.output[2 * j] = left;
        block.output[2 * j + 1] = right;
    }
    snapshot_.endPosition = block.position + block.frames;
    snapshot_.inputPeak = m.inputPeak;
    snapshot_.outputPeak = m.outputPeak;
    // The largest of the three reductions, not their sum: 2, 3 and 1 dB give 3.
    snapshot_.reductionDb = std::max({m.resonanceReductionDb, m.deesserReductionDb, m.bandReductionDb[0]});
    // Checked after the loop, so the output is already written when false is returned. A good
    // block leaves the status alone, and an earlier refusal stays visible until reset, restore or
    // prepare.
    if (p.faultCode() != pro::ProVoiceProcessor::kNoFault) {
        snapshot_.status = kProcessorFault;
        return false;
    }
    return true;
}

void RirezAvedeModule::reset()
{
    if (processor_)
        processor_->reset();
    // Only status and position are rewound. Latency and tail stay, because no settings change
    // here.
    snapshot_.status = kReady;
    snapshot_.endPosition = 0;
}

} // namespace parv::engine
