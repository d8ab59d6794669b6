// Preparing the native modules of a session before its graph is built. Main thread, the device-work
// prepare thread or a smart-tuning worker; never the producer thread. A reused module may be running on the
// producer meanwhile: only its fixed format is read here, it is never called.

#include "graph/NativeModuleGraph.h"

#include "effects/RealtimeParameter.h"
#include "effects/free/ModuleAdapter.h"
#include "session/DocumentEffectFacts.h"
#include "session/EffectKinds.h"
#include "session/SessionConfig.h"
#include "session/SessionModel.h"
#include "sources/EffectSlotStageKey.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace parv::engine {

namespace {

// Numbers the event batches of reused open-source modules. Shared by every preparing thread: a relaxed
// fetch-and-add still hands each batch its own, increasing serial.
std::atomic<std::uint64_t> revision{1};

// Upper limit for one reuse batch. A change that needs more events than this gets a new module
// instead.
constexpr std::size_t kMaxEvents = 64;
// Highest slot an event may address; slot numbers start at 0 and index the adapter's value array
// directly.
constexpr qint64 kLastFreeSlot = qint64(freefx::ModuleAdapter::kSlots) - 1;

// The value as a whole number, or `otherwise` when it is none.
qint64 wholeNumber(QJsonValue const &value, qint64 otherwise)
{
    if (!value.isDouble())
        return otherwise;
    // The bound of 9.0e15 lies below 2^53, so an accepted double is an exact integer and the cast
    // cannot overflow. 12.0 gives 12, while 12.5 and infinity give the fallback.
    double const number = value.toDouble();
    if (!std::isfinite(number) || std::floor(number) != number || std::fabs(number) > 9.0e15)
        return otherwise;
    return qint64(number);
}

// A parameter as an event value: booleans as 1 and 0, numbers as they are, anything else 0.
double eventValue(QJsonValue const &value)
{
    if (value.isBool())
        return value.toBool() ? 1.0 : 0.0;
    return value.isDouble() ? value.toDouble() : 0.0;
}

bool sameFormat(modules::Format const &a, modules::Format const &b)
{
    // A module is prepared for one fixed format, so a difference in rate, channels or block size
    // rules out reusing it.
    return a.sampleRate == b.sampleRate && a.channels == b.channels && a.maxFrames == b.maxFrames;
}

QByteArray freeEffectState(QString const &kind, freefx::ModuleAdapter::Values const &slotValues)
{
    // The values are written in slot order, so position i in the array is slot i. The text serves
    // as the initial state of a new free module; a reused module gets events instead.
    QJsonArray values;
    for (double value : slotValues)
        values.append(value);
    QJsonObject const state{{QStringLiteral("schemaVersion"), 1}, {QStringLiteral("typeId"), kind},
                            {QStringLiteral("values"), values}};
    return QJsonDocument(state).toJson(QJsonDocument::Compact);
}

// One preparation run, used for a single call. The collect methods fill natives_ and graphIds_,
// prepareAll turns each native effect into a record in prepared_, and attach hands the modules and
// events to the config. The order matters: a copy needs its origin collected, and attach needs the
// copies prepared.
class Preparation {
public:
    Preparation(NativeModuleSources const &sources, NativeInstanceMap const &previous, NativeInstanceMap &prepared,
                QString &error, modules::Format format)
        : sources_(sources), previous_(previous), prepared_(prepared), error_(error), format_(format)
    {
    }

    void collectDocumentEffects(QJsonArray const &natives)
    {
        for (QJsonValue const &value : natives) {
            QJsonObject const effect = value.toObject();
            QString const id = effect.value(QLatin1String("id")).toString();
            // For a repeated id the later effect replaces the earlier one, while the graph id
            // keeps its first mapping.
            natives_[id] = effect;
            graphIds_.emplace(SessionModel::graphId(id), id);
        }
    }

    bool collectSlotCopies(session::Config const &config)
    {
        bool ok = true;
        // A nonzero sourceEffect marks an effect as a slot copy and names the graph id of its
        // origin. After the first failure the remaining effects are still visited but no longer
        // registered, so the first error text stays.
        forEachNativeRecord(config, [&](session::Effect const &effect) {
            if (ok && effect.sourceEffect != 0)
                ok = registerSlotCopy(effect.id, effect.sourceEffect);
        });
        return ok;
    }

    // Copies for slot 0 of every native effect on the way of the sound-effect source, whether or not a slot
    // route exists yet, so that a route made later finds its instance prepared.
    bool collectSlotZeroCopies(QJsonObject const &document, session::Config const &config)
    {
        QString sourceId;
        for (QJsonValue const &value : document.value(QLatin1String("sources")).toArray()) {
            QJsonObject const source = value.toObject();
            if (source.value(QLatin1String("kind")).toString() == u"effects"
                && source.value(QLatin1String("identity")).toString() == u"builtin:effects")
                sourceId = source.value(QLatin1String("id")).toString();
        }
        // Without a built-in sound-effect source there is nothing to copy, which counts as
        // success.
        if (sourceId.isNull())
            return true;
        std::uint64_t const source = SessionModel::graphId(sourceId);
        std::unordered_set<std::uint64_t> channels;
        auto copyChain = [&](std::vector<session::Effect> const &effects) {
            for (session::Effect const &effect : effects)
                if (effect.type == session::EffectType::NativeModule
                    && !registerSlotCopy(SessionModel::graphId(effectSlotStageKey(0, effect.id)), effect.id))
                    return false;
            return true;
        };
        for (session::Channel const &channel : config.channels) {
            if (std::find(channel.sourceIds.begin(), channel.sourceIds.end(), source) == channel.sourceIds.end())
                continue;
            // Remembered so that the loop over the sends below can tell which of them carry the
            // sound-effect source. The channels must therefore be walked first.
            channels.insert(channel.nodeId);
            if (!copyChain(channel.effects))
                return false;
        }
        for (session::Send const &send : config.sends)
            if (channels.count(send.channelId) != 0 && !copyChain(send.effects))
                return false;
        return true;
    }

    bool prepareAll()
    {
        // Most documents have no native effect: the catalogue is read only for one that has.
        if (!natives_.empty())
            for (QJsonValue const &row : sources_.catalog.value(QLatin1String("effects")).toArray())
                catalog_.insert(row.toObject().value(QLatin1String("typeId")).toString(), row.toObject());
        // The map is ordered by instance id, so with several failing effects the reported error is
        // that of the lowest id. The loop stops there, and records made before it stay in
        // prepared_.
        for (auto const &[id, effect] : natives_)
            if (!prepareOne(id, effect))
                return false;
        return true;
    }

    bool attach(session::Config &config)
    {
        // Goes from the config's graph id to the instance id and from there to the record. Copies
        // were registered under their own graph ids, so they resolve the same way as document
        // effects.
        bool ok = true;
        forEachNativeRecord(config, [&](session::Effect &effect) {
            if (!ok)
                return;
            auto const id = graphIds_.find(effect.id);
            if (id == graphIds_.end())
                return void(ok = fail(QStringLiteral("原生效果实例身份无法解析")));
            auto const record = prepared_.find(id->second);
            // This is where an effect whose kind is unavailable fails: prepareOne skipped it
            // without an error, and it matters now because the configuration uses it.
            if (record == prepared_.end())
                return void(ok = fail(QStringLiteral("原生效果实例尚未准备")));
            // The module is shared, not copied: a reused one may be running in the current graph
            // at the same moment. The events bring it to the new parameters.
            effect.native = record->second.module;
            effect.parameterEvents = record->second.events;
        });
        return ok;
    }

private:
    // The config type is a template parameter so that one walk serves collectSlotCopies, which
    // reads a const config, and attach, which writes into the effects.
    template <typename ConfigT, typename Visit> static void forEachNativeRecord(ConfigT &config, Visit visit)
    {
        auto chain = [&](auto &effects) {
            for (auto &effect : effects)
                if (effect.type == session::EffectType::NativeModule)
                    visit(effect);
        };
        for (auto &channel : config.channels)
            chain(channel.effects);
        for (auto &send : config.sends)
            chain(send.effects);
        for (auto &mix : config.mixes)
            chain(mix.effects);
    }

    bool fail(QString const &message)
    {
        // Returns false so that a caller can set the error and leave in one statement. A later
        // call overwrites the text, which is why callers stop at the first failure.
        error_ = message;
        return false;
    }

    // A copy of the origin's effect under "runtime:<copy's graph id>".
    bool registerSlotCopy(std::uint64_t copyId, std::uint64_t origin)
    {
        auto const originId = graphIds_.find(origin);
        // The origin must already be in graphIds_, so the document's effects have to be collected
        // before any copy.
        if (originId == graphIds_.end())
            return fail(QStringLiteral("音效原生效果的原始实例已不存在"));
        QString const id = QStringLiteral("runtime:") + QString::number(copyId);
        // The copy takes over the origin's type, parameters and native state and differs in its id
        // alone. It is then prepared like any other effect and gets a module of its own: copy id
        // 42 becomes "runtime:42".
        QJsonObject effect = natives_[originId->second];
        effect.insert(QStringLiteral("id"), id);
        natives_[id] = effect;
        graphIds_.emplace(copyId, id);
        return true;
    }

    void record(QString const &id, QString const &kind, QJsonObject const &params,
                std::shared_ptr<session::NativeModuleInstance> module, QByteArray const &state,
                std::vector<modules::ParameterEvent> events)
    {
        // An id already present keeps its old record, so the caller should start with an empty
        // map.
        prepared_.emplace(id, NativeInstance{kind, params, std::move(module), state, std::move(events)});
    }

    // Prepares a new module; null with the error set (the prefix, then the module's reason) on failure.
    std::shared_ptr<session::NativeModuleInstance> build(QString const &kind, QJsonObject const &params,
                                                         QByteArray const &state, QByteArray const &initialState,
                                                         QString const &failure)
    {
        // Two states are in play: `state` goes into the recipe for construction, while
        // `initialState` is passed to the prepare step below. Open-source modules use the first,
        // free and voice modules the second.
        std::unique_ptr<modules::Processor> processor =
            sources_.build ? sources_.build(NativeModuleRecipe{kind, params, state}) : nullptr;
        std::string reason;
        std::vector<std::uint8_t> const bytes(initialState.begin(), initialState.end());
        auto module = session::NativeModuleInstance::prepare(std::move(processor), format_, reason, bytes);
        if (!module)
            fail(failure + QString::fromStdString(reason));
        return module;
    }

    bool prepareOne(QString const &id, QJsonObject const &effect)
    {
        QString const kind = effect.value(QLatin1String("type")).toString();
        QJsonObject const row = catalog_.value(kind);
        // The comparison wants the JSON value true itself; a missing entry, the number 1 or the
        // text "true" counts as unavailable.
        if (row.value(QLatin1String("available")) != QJsonValue(true))
            return true; // no record: only a configuration that uses the effect fails, when attaching
        QJsonObject const params = effect.value(QLatin1String("parameters")).toObject();
        QByteArray const state = QByteArray::fromBase64(effect.value(QLatin1String("nativeState")).toString().toLatin1());

        NativeInstance const *candidate = nullptr;
        if (auto const it = previous_.find(id); it != previous_.end()) {
            NativeInstance const &old = it->second;
            // Reuse needs the same kind, native state and format. A changed native state cannot be
            // expressed as parameter events, so it leads to a new module.
            if (old.typeId == kind && old.module && old.nativeState == state
                && sameFormat(old.module->format, format_))
                candidate = &old;
        }
        bool const openSource = isOpenSourceEffect(kind);
        // With equal parameters the old record is copied whole, including its events and their
        // serial. An open-source record fresh from construction has no events yet, so it goes on
        // to reuseOpenSource and gets its first batch there.
        if (candidate && candidate->parameters == params && (!openSource || !candidate->events.empty())) {
            prepared_.emplace(id, *candidate);
            return true;
        }
        if (openSource)
            return prepareOpenSource(id, kind, row, params, state, candidate);
        if (kind.startsWith(QLatin1String("free.")))
            return prepareFree(id, kind, row, params, state, candidate);
        // What is left is the voice chain. It takes its parameters as compact JSON in the initial
        // state and has no event path, so any parameter change builds a new module.
        auto module = build(kind, params, state, QJsonDocument(params).toJson(QJsonDocument::Compact),
                            QStringLiteral("智能人声准备失败："));
        if (!module)
            return false;
        // The record is stored with an empty native state, so a later preparation finds a match
        // while the document's state decodes to empty as well.
        record(id, kind, params, std::move(module), {}, {});
        return true;
    }

    // Events for every parameter a running unit takes live, one serial for the batch; else a new module.
    bool prepareOpenSource(QString const &id, QString const &kind, QJsonObject const &row, QJsonObject const &params,
                           QByteArray const &state, NativeInstance const *candidate)
    {
        // A refused reuse is not an error: it leaves prepared_ untouched and falls through to a
        // new module.
        if (candidate && reuseOpenSource(id, kind, row, params, state, *candidate))
            return true;
        auto module = build(kind, params, state, {}, QStringLiteral("效果器准备失败："));
        if (!module)
            return false;
        // No events are needed, because the module was constructed with exactly these parameters.
        record(id, kind, params, std::move(module), state, {});
        return true;
    }

    bool reuseOpenSource(QString const &id, QString const &kind, QJsonObject const &row, QJsonObject const &params,
                         QByteArray const &state, NativeInstance const &candidate)
    {
        // The mode is read from the new parameters, because realtimeParameter takes it into
        // account when deciding which keys a running unit accepts. A missing or non-numeric mode
        // counts as 0.
        QJsonValue const modeValue = params.value(QLatin1String("mode"));
        double const mode = modeValue.isDouble() ? modeValue.toDouble() : 0.0;
        QJsonObject const descriptors = row.value(QLatin1String("parameters")).toObject();
        // Every open-source candidate that gets here takes a serial, whether or not it is reused.
        std::uint64_t const serial = revision.fetch_add(1, std::memory_order_relaxed);
        // An added or removed parameter rules out reuse, since an event can set a value but cannot
        // express a missing key. QJsonObject keeps its keys sorted, so the order in the document
        // plays no part.
        if (params.keys() != candidate.parameters.keys())
            return false;
        std::string const type = kind.toStdString();
        auto live = [&](QString const &key) { return opensource::realtimeParameter(type, key.toStdString(), mode); };
        // One changed parameter that cannot be set live is enough to need a new module. Unchanged
        // ones do not matter here, whether live or not.
        for (auto it = params.begin(); it != params.end(); ++it)
            if (it.value() != candidate.parameters.value(it.key()) && !live(it.key()))
                return false;
        std::vector<modules::ParameterEvent> events;
        // The batch holds every live parameter, not just the changed ones, so it does not depend
        // on an earlier batch having been applied.
        for (auto it = params.begin(); it != params.end(); ++it) {
            if (!live(it.key()))
                continue;
            qint64 const eventId =
                wholeNumber(descriptors.value(it.key()).toObject().value(QLatin1String("eventId")), -1);
            // A live parameter whose catalogue entry has no usable event id cannot reach the
            // running unit, so the effect is rebuilt. Missing and fractional ids arrive here as
            // -1.
            if (eventId < 0 || eventId > qint64(std::numeric_limits<std::uint32_t>::max()))
                return false;
            events.push_back({std::uint32_t(eventId), 0, eventValue(it.value()), serial});
        }
        // Exactly 64 events still pass; the 65th forces a new module.
        if (events.size() > kMaxEvents)
            return false;
        record(id, kind, params, candidate.module, state, std::move(events));
        return true;
    }

    bool prepareFree(QString const &id, QString const &kind, QJsonObject const &row, QJsonObject const &params,
                     QByteArray const &state, NativeInstance const *candidate)
    {
        // The catalogue may list a "free." kind that the adapter does not know; that fails the
        // whole preparation.
        int const freeKind = freeEffectKind(kind);
        if (freeKind < 0)
            return fail(QStringLiteral("未知免费原生效果器：") + kind);
        // The delay's line lengths and structure are fixed when it is built.
        if (candidate && kind == u"free.voice_delay")
            for (char const *key : {"enabled", "leftMs", "rightMs", "mode", "feedback"})
                if (candidate && params.value(QLatin1String(key)) != candidate->parameters.value(QLatin1String(key)))
                    candidate = nullptr;
        // Serials count per instance here, unlike the shared counter of the open-source units. A
        // module fresh from construction has no events, so its first change gets 2, the next 3,
        // and so on. The 0 without a candidate goes unused, as no events are collected then.
        std::uint64_t const serial =
            candidate ? (candidate->events.empty() ? 2 : candidate->events.front().serial + 1) : 0;

        // Starts at zero, so a slot that no descriptor covers is sent as 0 in a new module's
        // state.
        freefx::ModuleAdapter::Values slotValues{};
        std::vector<modules::ParameterEvent> events;
        auto set = [&](qint64 slot, QJsonValue const &value) {
            double const x = eventValue(value);
            // The values are gathered in both cases: a new module needs them as state, and a
            // reused one needs them for the validity check. Events are collected for reuse alone.
            slotValues[std::size_t(slot)] = x;
            if (candidate)
                events.push_back({std::uint32_t(slot), 0, x, serial});
        };
        QJsonObject const descriptors = row.value(QLatin1String("parameters")).toObject();
        // Walks the catalogue, not the effect's parameters: a parameter missing from the effect
        // counts as 0, and one the catalogue does not list is ignored.
        for (auto it = descriptors.begin(); it != descriptors.end(); ++it) {
            QJsonObject const descriptor = it.value().toObject();
            QJsonValue const value = params.value(it.key());
            if (descriptor.contains(QLatin1String("eventId"))) {
                qint64 const slot = wholeNumber(descriptor.value(QLatin1String("eventId")), -1);
                // Checked before the slot indexes the fixed-size value array in set.
                if (slot < 0 || slot > kLastFreeSlot)
                    return fail(QStringLiteral("原生参数事件标识超出范围"));
                set(slot, value);
                continue;
            }
            qint64 const base = wholeNumber(descriptor.value(QLatin1String("eventIdBase")), -1);
            qint64 const stride = wholeNumber(descriptor.value(QLatin1String("eventStride")), -1);
            qint64 const length = wholeNumber(descriptor.value(QLatin1String("length")), 0);
            QJsonArray const elements = value.toArray();
            qint64 const n = elements.size();
            // Checking the last element is enough, since a stride of at least 1 makes it the
            // highest slot. Base 4, stride 3 and length 8 reach slot 4 + 7 * 3 = 25. The array
            // must have exactly the declared length; with length 0 the loop below does nothing.
            if (base < 0 || stride < 1 || n != length || base + (n - 1) * stride > kLastFreeSlot)
                return fail(QStringLiteral("原生数组事件映射无效"));
            for (qint64 i = 0; i < n; ++i)
                set(base + i * stride, elements.at(i));
        }
        // Too many events for one batch is no failure: the code goes on and builds a new module
        // from the same values.
        if (candidate && events.size() <= kMaxEvents) {
            // Checked here because the running module must not be called from this thread. Invalid
            // values fail the preparation; they do not lead to a rebuild.
            if (!freefx::ModuleAdapter::validValues(freefx::ModuleAdapter::Kind(freeKind), format_, slotValues))
                return fail(QStringLiteral("原生效果器参数无效"));
            record(id, kind, params, candidate->module, state, std::move(events));
            return true;
        }
        // The slot values travel as initial state, since the factory does not read a free kind's
        // parameters.
        auto module = build(kind, params, state, freeEffectState(kind, slotValues), QStringLiteral("原生效果器准备失败："));
        if (!module)
            return false;
        record(id, kind, params, std::move(module), {}, {});
        return true;
    }

    // The four references belong to the caller and must outlive this object.
    NativeModuleSources const &sources_;
    NativeInstanceMap const &previous_;
    // Filled step by step, so after a failure it can hold the records made up to that point.
    NativeInstanceMap &prepared_;
    QString &error_;
    modules::Format const format_;
    QHash<QString, QJsonObject> catalog_;               // by "typeId"; a later row replaces an earlier one
    std::map<QString, QJsonObject> natives_;            // native effects by instance id, visited in id order
    std::unordered_map<std::uint64_t, QString> graphIds_; // graph id -> instance id; the first entry stays
};

} // namespace

namespace {

bool prepareEffects(QJsonObject const &document, QJsonArray const &natives, NativeModuleSources const &sources,
                    session::Config &config, NativeInstanceMap const &previous, NativeInstanceMap &prepared,
                    QString &error, modules::Format format)
{
    Preparation preparation(sources, previous, prepared, error, format);
    preparation.collectDocumentEffects(natives);
    // Each step runs only if the one before succeeded. A false result can leave prepared_ and, if
    // attaching failed, the config partly filled, so the caller should not go on with either.
    return preparation.collectSlotCopies(config) && preparation.collectSlotZeroCopies(document, config)
        && preparation.prepareAll() && preparation.attach(config);
}

} // namespace

bool prepareNativeModuleGraph(QJsonObject const &document, NativeModuleSources const &sources,
                              session::Config &config, NativeInstanceMap const &previous,
                              NativeInstanceMap &prepared, QString &error, modules::Format format)
{
    // Works from a bare document, so the list of native effects is derived from it for this call;
    // the overload below takes the list from the model's own facts.
    return prepareEffects(document, documentEffectFacts(document).natives, sources, config, previous, prepared, error,
                          format);
}

bool prepareNativeModuleGraph(SessionModel const &model, NativeModuleSources const &sources, session::Config &config,
                              NativeInstanceMap const &previous, NativeInstanceMap &prepared, QString &error,
                              modules::Format format)
{
    return prepareEffects(model.document(), model.effectFacts()->natives, sources, config, previous, prepared, error,
                          format);
}

bool prepareNativeModuleGraph(SessionModel const &model, session::Config &config, NativeInstanceMap const &previous,
                              NativeInstanceMap &prepared, QString &error, modules::Format format)
{
    // The engine's own catalogue and factory. Callers that need other modules, such as test
    // doubles, pass their own sources to the overloads above.
    NativeModuleSources const sources{SessionModel::effectCatalog(), buildNativeModule};
    return prepareNativeModuleGraph(model, sources, config, previous, prepared, error, format);
}

} // namespace parv::engine
