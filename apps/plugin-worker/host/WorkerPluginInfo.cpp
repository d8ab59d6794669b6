// Main thread: the description of the hosted plug-in, after resolving the restart notifications that
// only need a re-read (values, parameter titles, bus titles).

#include "host/WorkerPluginHandler.h"
#include "vst3/Text.h"

#include <QJsonArray>

#include <cmath>

namespace parv::plugin {

using namespace Steinberg;

namespace {

// Compares what shapes the signal path and leaves the name out, so a renamed bus still counts as
// the same bus while a changed channel count, type or flag does not.
bool sameBus(Vst::BusInfo const &a, Vst::BusInfo const &b)
{
    return a.mediaType == b.mediaType && a.direction == b.direction && a.channelCount == b.channelCount
        && a.busType == b.busType && a.flags == b.flags;
}

} // namespace

// Reads all parameter descriptions into a temporary vector and copies them into parameterTable
// only when the whole pass is valid. Any early return leaves the old table in place and
// ParamTitlesChanged set, so a later call tries again.
void WorkerPlugin::Impl::refreshParameterInfo()
{
    // A second pass covers a titles notification that arrives during the first. If the second is
    // disturbed too, the flag stays set for the next call.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!(restartFlags.load(std::memory_order_acquire) & ParamTitlesChanged) || !controller)
            return;
        std::uint64_t const generation = titlesGeneration;
        int32 const count = controller->getParameterCount();
        // Only a re-description of the known parameters is accepted: same count here, and the same
        // id at each index below. An added, removed or reordered parameter ends the refresh.
        if (count < 0 || std::size_t(count) != idList.size())
            return;
        std::vector<Vst::ParameterInfo> infos(static_cast<std::size_t>(count));
        for (int32 i = 0; i < count; ++i) {
            Vst::ParameterInfo &info = infos[std::size_t(i)];
            info = Vst::ParameterInfo{};
            if (controller->getParameterInfo(i, info) != kResultOk || info.id != idList[std::size_t(i)]
                || info.stepCount < 0 || !std::isfinite(info.defaultNormalizedValue)
                || info.defaultNormalizedValue < 0.0 || info.defaultNormalizedValue > 1.0)
                return;
        }
        // The plug-in can call restartComponent from inside getParameterInfo; on this thread that
        // bumps titlesGeneration, so the batch may mix old and new titles and is thrown away.
        if (titlesGeneration != generation)
            continue;
        for (Vst::ParameterInfo const &info : infos)
            parameterTable[info.id] = info; // in place: every id is already in the table
        parameterRevision.fetch_add(1, std::memory_order_relaxed);
        restartFlags.fetch_and(~std::uint32_t(ParamTitlesChanged), std::memory_order_acq_rel);
        if (titlesGeneration == generation)
            return;
        // The generation moved around the clearing of the bit, so put the bit back rather than
        // lose that notification.
        restartFlags.fetch_or(ParamTitlesChanged, std::memory_order_acq_rel);
    }
}

// Replaces the bus cache only when nothing but names differ from it. A different count,
// arrangement or bus property leaves both the cache and IoTitlesChanged untouched.
void WorkerPlugin::Impl::refreshBusTitles()
{
    if (!(restartFlags.load(std::memory_order_acquire) & IoTitlesChanged) || !component || !processor)
        return;
    std::uint64_t const generation = busTitlesGeneration;
    AudioBusCache fresh;
    if (!readAudioBuses(fresh) || fresh.inputs.size() != busCache.inputs.size()
        || fresh.outputs.size() != busCache.outputs.size() || fresh.inputArrangements != busCache.inputArrangements
        || fresh.outputArrangements != busCache.outputArrangements || busTitlesGeneration != generation)
        return;
    for (std::size_t i = 0; i < fresh.inputs.size(); ++i) {
        if (!sameBus(fresh.inputs[i], busCache.inputs[i]))
            return;
    }
    for (std::size_t i = 0; i < fresh.outputs.size(); ++i) {
        if (!sameBus(fresh.outputs[i], busCache.outputs[i]))
            return;
    }
    busCache = std::move(fresh);
    parameterRevision.fetch_add(1, std::memory_order_relaxed);
    restartFlags.fetch_and(~std::uint32_t(IoTitlesChanged), std::memory_order_acq_rel);
    if (busTitlesGeneration != generation)
        restartFlags.fetch_or(IoTitlesChanged, std::memory_order_acq_rel);
}

// Settles pending re-reads first, then builds the snapshot, so that values, titles and flags in
// the result reflect what this call has just resolved.
QJsonObject WorkerPlugin::info()
{
    Impl &p = *d;
    // Taken before any refresh can raise the counter. It is the revision reported if the titles
    // are still unresolved at the end.
    std::uint64_t const rememberedRevision = p.parameterRevision.load(std::memory_order_relaxed);
    p.refreshParameterInfo();
    p.drainReturned();

    // This pass only checks that each controller value is finite and within 0 to 1; the values are
    // discarded and read again for the array below. One bad value keeps ParamValuesChanged set.
    if ((p.restartFlags.load(std::memory_order_acquire) & ParamValuesChanged) && p.controller) {
        std::uint64_t const generation = p.valuesGeneration;
        bool valid = true;
        for (std::uint32_t id : p.idList) {
            double const value = p.controller->getParamNormalized(id);
            if (!std::isfinite(value) || value < 0.0 || value > 1.0) {
                valid = false;
                break;
            }
        }
        if (valid && p.valuesGeneration == generation) {
            p.parameterRevision.fetch_add(1, std::memory_order_relaxed);
            p.restartFlags.fetch_and(~std::uint32_t(ParamValuesChanged), std::memory_order_acq_rel);
            if (p.valuesGeneration != generation)
                p.restartFlags.fetch_or(ParamValuesChanged, std::memory_order_acq_rel);
        }
    }

    p.refreshBusTitles();
    std::uint64_t const observed = p.observedAppliedRevision;
    std::uint32_t const flags = p.restartFlags.load(std::memory_order_acquire);
    // With titles still stale, the caller gets the revision from before this call, so the
    // increments made here do not present the old titles as a new state.
    std::uint64_t const reportedRevision = (flags & ParamTitlesChanged) ? rememberedRevision
                                                                        : p.parameterRevision.load(std::memory_order_relaxed);

    QJsonArray parameters;
    for (auto const &[id, info] : p.parameterTable) {
        // Without a controller the value is NaN, which fails the range check and is reported as
        // null with valueValid false.
        double value = p.controller ? p.controller->getParamNormalized(id) : std::nan("");
        bool const valid = std::isfinite(value) && value >= 0.0 && value <= 1.0;
        if (value == 0.0)
            value = 0.0; // -0 reads as 0
        // A request is pending while its revision is above the last applied one seen: revision 7
        // against observed 5 is pending, against 7 it is not. Revision 0 means no request was
        // made, so it is never pending.
        ParameterRequest const &last = p.lastRequests[id];
        QJsonObject object{
            {"id", double(id)},
            {"title", vst3::fixedUtf16(info.title, 128)},
            {"shortTitle", vst3::fixedUtf16(info.shortTitle, 128)},
            {"unit", vst3::fixedUtf16(info.units, 128)},
            {"steps", info.stepCount},
            {"default", info.defaultNormalizedValue},
            {"value", valid ? QJsonValue(value) : QJsonValue(QJsonValue::Null)},
            {"valueValid", valid},
            {"valueSource", "controller"},
            {"pending", last.revision > observed},
            {"automatable", (info.flags & Vst::ParameterInfo::kCanAutomate) != 0},
            {"readOnly", (info.flags & Vst::ParameterInfo::kIsReadOnly) != 0},
            {"bypass", (info.flags & Vst::ParameterInfo::kIsBypass) != 0},
        };
        if (last.revision != 0)
            object.insert("requestedValue", last.value);
        parameters.append(object);
    }
    QJsonArray buses;
    for (int direction = 0; direction < 2; ++direction) {
        auto const &infos = direction == 0 ? p.busCache.inputs : p.busCache.outputs;
        for (std::size_t i = 0; i < infos.size(); ++i) {
            buses.append(QJsonObject{
                {"direction", direction},
                {"index", int(i)},
                {"title", vst3::fixedUtf16(infos[i].name, 128)},
                {"channels", infos[i].channelCount},
            });
        }
    }
    // Revisions and the editor generation travel as strings because a JSON number held as a double
    // is exact only up to 2^53. Parameter ids are 32-bit and fit a double exactly.
    return QJsonObject{
        {"classId", p.classId},
        {"path", p.modulePath},
        {"sampleRate", p.sampleRate},
        {"maxFrames", p.maxFrames},
        {"channels", p.mainChannels},
        {"sidechain", p.sidechainRequested},
        {"nativeEditor", p.nativeEditorAvailable},
        {"initialState", p.initialState},
        {"editorGeneration", QString::number(p.editorLifecycle.generation)},
        {"editorOpen", p.editor != nullptr},
        {"activeStateSnapshot", true},
        {"audioBuses", buses},
        {"stateDirty", p.stateDirty},
        {"returnedRevision", QString::number(p.returnedCount.load(std::memory_order_acquire))},
        {"parameters", parameters},
        {"parameterRevision", QString::number(reportedRevision)},
        {"latencyFrames", double(p.latency)},
        {"tailFrames", double(p.tailFrames.load(std::memory_order_relaxed))},
        {"restartFlags", double(flags)},
        {"fault", p.fault.load(std::memory_order_acquire)},
    };
}

} // namespace parv::plugin
