// Input bindings: which channels of a physical input feed a device source; a scene's bindings and
// application selections read back with the migrations of older layouts; the start-up restore of both.
// Main thread. While audio runs the bindings are planned against the devices present and installed in the host.

#include "runtime/Runtime.h"

#include "devices/StartupRouting.h"
#include "runtime/CoreState.h"
#include "runtime/InputBindings.h"
#include "runtime/RoutingSettingsWrite.h"
#include "runtime/SessionState.h"
#include "runtime/StoredJson.h"
#include "session/SessionModel.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QSettings>

#include <algorithm>
#include <cmath>

namespace parv::engine {

namespace {

// In bytes. restoreSceneRouting ignores a longer value, while readSceneSources hands the limit to
// readStoredJson and treats a failed read as an error.
constexpr qsizetype maxStoredJson = 65536;

// The scenes that may own the global input bindings. Any other stored owner makes the restore fail
// instead of assigning the bindings to a guess.
const QStringList ownerScenes{QStringLiteral("workspace"), QStringLiteral("custom"), QStringLiteral("singing"),
                              QStringLiteral("chat"),      QStringLiteral("gaming"), QStringLiteral("sales"),
                              QStringLiteral("radio")};

bool channelNumber(const QJsonValue &value)
{
    const double number = value.toDouble();
    return value.isDouble() && number >= 0 && number < 32 && number == std::floor(number);
}

// An unknown id gives an empty object, which callers test with isEmpty or read as having no
// fields.
QJsonObject sourceWithId(const QJsonObject &document, const QString &id)
{
    for (const QJsonValue &source : document.value(QLatin1String("sources")).toArray())
        if (source.toObject().value(QLatin1String("id")).toString() == id)
            return source.toObject();
    return {};
}

QByteArray compact(const QJsonArray &array)
{
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

} // namespace

// Drops the bindings whose source is no longer in the document and keeps the order of the rest.
QJsonArray bindingsOfSources(const QJsonArray &bindings, const QJsonObject &document)
{
    QSet<QString> sources;
    for (const QJsonValue &source : document.value(QLatin1String("sources")).toArray())
        sources.insert(source.toObject().value(QLatin1String("id")).toString());
    QJsonArray kept;
    for (const QJsonValue &binding : bindings)
        if (sources.contains(binding.toObject().value(QLatin1String("sourceId")).toString()))
            kept.append(binding);
    return kept;
}

// False as well when the document has no primary microphone, since there is then nothing to bind.
bool microphoneUnbound(const QJsonArray &bindings, const QJsonObject &document)
{
    const QString microphone = macPrimaryMicrophoneSource(document);
    return !microphone.isEmpty()
        && std::none_of(bindings.begin(), bindings.end(), [&](const QJsonValue &binding) {
               return binding.toObject().value(QLatin1String("sourceId")).toString() == microphone;
           });
}

// For callers that only need the verdict, such as readSceneSources; the records are discarded.
bool Runtime::prepareInputBindings(const QJsonArray &inputs, const SessionModel &model, QString &error) const
{
    InputRecords records;
    return prepareInputBindings(inputs, model, records, error);
}

// Checks the bindings in order and builds the host's records on the way. After a failure, records
// may still hold the bindings that passed before it, so use them only when this returns true.
// Success does not mean one record per binding, because some valid bindings are skipped.
bool Runtime::prepareInputBindings(const QJsonArray &inputs, const SessionModel &model, InputRecords &records,
                                   QString &error) const
{
    records.bindings.clear();
    if (inputs.size() > 64) {
        error = QStringLiteral("输入绑定数量超限");
        return false;
    }
    QSet<QString> sources;
    QSet<QString> channels;
    for (const QJsonValue &value : inputs) {
        const QJsonObject binding = value.toObject();
        // keys() returns the names sorted, so this list has to stay in alphabetical order. The
        // exact comparison refuses missing and additional fields alike.
        if (!value.isObject()
            || binding.keys() != QStringList{QStringLiteral("endpointId"), QStringLiteral("left"), QStringLiteral("right"),
                                             QStringLiteral("sourceId")}
            || !binding.value(QLatin1String("sourceId")).isString() || !binding.value(QLatin1String("endpointId")).isString()) {
            error = QStringLiteral("输入绑定字段无效");
            return false;
        }
        const QString sourceId = binding.value(QLatin1String("sourceId")).toString();
        const QString endpoint = binding.value(QLatin1String("endpointId")).toString();
        // A source may be bound once. The id is remembered below even if the document lacks that
        // source, so a repeated id is refused in either case.
        if (sourceId.isEmpty() || sourceId.size() > 128 || endpoint.isEmpty() || endpoint.size() > 2048
            || sources.contains(sourceId) || !channelNumber(binding.value(QLatin1String("left")))
            || !channelNumber(binding.value(QLatin1String("right")))) {
            error = QStringLiteral("输入身份或声道选择无效");
            return false;
        }
        sources.insert(sourceId);
        const QJsonObject source = sourceWithId(model.document(), sourceId);
        // A binding whose source is not in the document is tolerated, but it gets no record and
        // claims no channels.
        if (source.isEmpty())
            continue;
        if (source.value(QLatin1String("kind")).toString() != QLatin1String("device")) {
            error = QStringLiteral("只有物理音源能绑定输入设备");
            return false;
        }
        const int left = binding.value(QLatin1String("left")).toInt();
        const int right = binding.value(QLatin1String("right")).toInt();
        // Each channel of an endpoint belongs to one source. Both keys are tested before either is
        // inserted, so a mono binding with left 0 and right 0 does not collide with itself, while
        // a second source using 0 and 1 of the same endpoint is refused for channel 0.
        const QString leftKey = endpoint + QLatin1Char(':') + QString::number(left);
        const QString rightKey = endpoint + QLatin1Char(':') + QString::number(right);
        if (channels.contains(leftKey) || channels.contains(rightKey)) {
            error = QStringLiteral("输入声道已由其他音源采集，请复用该音源或选择不同声道");
            return false;
        }
        channels.insert(leftKey);
        channels.insert(rightKey);
        // With a count of 0 there is no range to check against. The binding stays valid without a
        // record, and its channels remain claimed against later bindings.
        const int count = deviceChannels(endpoint, true);
        if (count == 0)
            continue;
        // Channels are zero-based: a count of 2 admits 0 and 1.
        if (left >= count || right >= count) {
            error = QStringLiteral("所选输入没有该声道");
            return false;
        }
        records.bindings.push_back({SessionModel::graphId(sourceId), endpoint, left, right});
    }
    return true;
}

// Keeps the requested bindings apart from the ones in force: inputs is saved as given, while the
// planned version goes to the host. Every step that can fail comes before the first change to the
// saved state, so a refusal leaves the earlier configuration standing.
bool Runtime::configureInputs(const QJsonArray &inputs, QString &error, const QJsonArray *planned)
{
    CoreState &core = *core_;
    // Null while audio is stopped. The request is then checked against the saved outputs and
    // preview and only stored.
    const std::shared_ptr<WasapiAudio> host = core.running ? core.audioHost : nullptr;
    QJsonArray apply = inputs;
    QJsonArray outputs = core.savedOutputBindings;
    QJsonObject preview = core.savedPreviewOutput;
    // A caller that has already planned passes its result, which is checked against the outputs
    // and preview now applied instead of being planned again.
    if (host && planned) {
        apply = *planned;
        outputs = core.appliedOutputBindings;
        preview = core.appliedPreview;
    } else if (host) {
        // While audio runs the planner resolves the bindings against the devices present.
        StartupRoutingState state = startupRoutingState();
        // Only the inputs differ from the current routing state. The plan's outputs and preview
        // serve the feedback check below; this method does not install them.
        state.inputs = inputs;
        StartupRoutingPlan plan;
        if (!planStartupRouting(state, QJsonObject(), core.deviceCache, plan, error))
            return false;
        apply = plan.inputs;
        outputs = plan.outputs;
        preview = plan.preview;
    }
    InputRecords records;
    // The feedback check must see the same bindings the host will receive, hence apply and not
    // inputs.
    if (!validateEndpointFeedback(apply, outputs, session_->model, error, &preview)
        || !prepareInputBindings(apply, session_->model, records, error))
        return false;
    // The last step that can fail. If the host refuses, neither the saved nor the applied bindings
    // change.
    if (host && !host->setInputBindings(records.bindings, error))
        return false;
    // Setting the same bindings again does not advance the revision, though the host still
    // receives them.
    if (inputs != core.savedInputBindings) {
        advanceRoutingRevision();
        core.routingInitialized = true;
    }
    core.savedInputBindings = inputs;
    if (host)
        core.appliedInputBindings = apply;
    return true;
}

// Reads a scene's bindings and application selections, converts older layouts and validates the
// result without installing it. The store is written only at the end, and only after a microphone
// migration. inputs and selections are overwritten even on failure, while routingFound is only
// ever raised to true.
bool Runtime::readSceneSources(const QString &scene, const SessionModel &model, QJsonArray &inputs,
                               QJsonObject &selections, bool &routingFound, QString &error, bool restoring)
{
    QSettings &store = *core_->store;
    const QJsonObject &document = model.document();
    const QString globalKey = QStringLiteral("devices/inputBindingsV1");
    QString sceneKey = QStringLiteral("panelScenes/inputBindingsV1/") + scene;
    bool globalOwned = false;
    inputs = QJsonArray();
    selections = QJsonObject();
    // The scene the global bindings belong to; stores that never named one gave them to the active scene.
    const QString owner = store
                              .value(QStringLiteral("devices/inputBindingsSceneV1"),
                                     store.value(QStringLiteral("panelScenes/active"), QStringLiteral("workspace")))
                              .toString();

    // Only the start-up restore looks at the global bindings. They must parse even when they
    // belong to another scene, because ownership is checked after the content.
    if (restoring && store.contains(globalKey)) {
        routingFound = true;
        QJsonDocument json;
        if (!readStoredJson(store, globalKey, maxStoredJson, json) || !json.isArray()) {
            error = QStringLiteral("保存的全局输入绑定无效，未覆盖原配置");
            return false;
        }
        if (!ownerScenes.contains(owner)) {
            error = QStringLiteral("保存的输入绑定场景归属不明");
            return false;
        }
        // Pointing sceneKey at the global entry makes the read below use it in place of the
        // scene's own entry, and a migration write back to it.
        if (owner == scene) {
            sceneKey = globalKey;
            globalOwned = true;
        }
    }
    // A stored array wins even when it is empty, so a scene whose bindings were all removed does
    // not fall back to the old device identities.
    if (store.contains(sceneKey)) {
        routingFound = true;
        QJsonDocument json;
        if (!readStoredJson(store, sceneKey, maxStoredJson, json) || !json.isArray()) {
            error = QStringLiteral("保存的场景输入绑定无效");
            return false;
        }
        inputs = json.array();
    } else {
        // Older layouts kept the channel choice in the device identity: "<endpoint>#channels=<l>,<r>".
        for (const QJsonValue &value : document.value(QLatin1String("sources")).toArray()) {
            const QJsonObject source = value.toObject();
            const QString identity = source.value(QLatin1String("identity")).toString();
            if (source.value(QLatin1String("kind")).toString() != QLatin1String("device") || identity.isEmpty())
                continue;
            routingFound = true;
            // The marker is 10 characters long, hence the offset. For "abc#channels=0,1" it is
            // found at 3, so the endpoint is "abc" and the text from 13 on is "0,1". Searching
            // from the end leaves an earlier marker inside the endpoint alone, and a marker at 0
            // is refused because the endpoint would be empty.
            const qsizetype marker = identity.lastIndexOf(QLatin1String("#channels="));
            const QStringList parts = marker > 0 ? identity.mid(marker + 10).split(QLatin1Char(',')) : QStringList();
            if (parts.size() != 2) {
                error = QStringLiteral("旧版输入设备身份或声道映射无效");
                return false;
            }
            bool leftOk = false;
            bool rightOk = false;
            const int left = parts.at(0).toInt(&leftOk);
            const int right = parts.at(1).toInt(&rightOk);
            // This only proves that both parts are integers. The range is checked by
            // prepareInputBindings below.
            if (!leftOk || !rightOk) {
                error = QStringLiteral("旧版输入声道映射无效");
                return false;
            }
            inputs.append(QJsonObject{{QStringLiteral("sourceId"), source.value(QLatin1String("id"))},
                                      {QStringLiteral("endpointId"), identity.left(marker)},
                                      {QStringLiteral("left"), left},
                                      {QStringLiteral("right"), right}});
        }
    }

    QJsonObject stored;
    const QString selectionKey = QStringLiteral("panelScenes/applicationSelectionsV1/") + scene;
    if (store.contains(selectionKey)) {
        QJsonDocument json;
        if (!readStoredJson(store, selectionKey, maxStoredJson, json) || !json.isObject()) {
            error = QStringLiteral("保存的场景应用音源无效");
            return false;
        }
        stored = json.object();
        // One value that is not a string refuses the whole object; nothing is taken over in part.
        for (auto it = stored.begin(); it != stored.end(); ++it)
            if (!it.value().isString()) {
                error = QStringLiteral("保存的场景应用音源身份无效");
                return false;
            }
    } else {
        // Without a stored entry, the identities in the document itself serve as the selections.
        for (const QJsonValue &value : document.value(QLatin1String("sources")).toArray()) {
            const QJsonObject source = value.toObject();
            const QString identity = source.value(QLatin1String("identity")).toString();
            if (source.value(QLatin1String("kind")).toString() == QLatin1String("application") && !identity.isEmpty())
                stored.insert(source.value(QLatin1String("id")).toString(), identity);
        }
    }
    // A selection survives only if its source is still an application and its identity equals the
    // document's. One stored for an application since exchanged is dropped without an error.
    for (const QJsonValue &value : document.value(QLatin1String("sources")).toArray()) {
        const QJsonObject source = value.toObject();
        const QString id = source.value(QLatin1String("id")).toString();
        const QString identity = source.value(QLatin1String("identity")).toString();
        if (source.value(QLatin1String("kind")).toString() == QLatin1String("application") && !identity.isEmpty()
            && stored.value(id).toString() == identity)
            selections.insert(id, identity);
    }

    // Microphone mono migration: a two-channel interface's first input on both sides, once per scene.
    const QJsonArray before = inputs;
    bool migrated = false;
    // The mark is written only together with an actual migration. A scene with nothing to change
    // stays unmarked and is looked at again on the next read.
    if (store.value(QStringLiteral("routing/micMonoV39/") + scene).toString() != QLatin1String("true")) {
        for (qsizetype i = 0; i < inputs.size(); ++i) {
            // The endpoint id is decoded from base64 before the device text is searched in it.
            // Only the exact pair left 0 and right 1 on the microphone source is changed, so
            // another choice such as 1 and 1 is kept.
            QJsonObject binding = inputs.at(i).toObject();
            QByteArray uid = QByteArray::fromBase64(binding.value(QLatin1String("endpointId")).toString().toLatin1());
            if (binding.value(QLatin1String("sourceId")).toString() == QLatin1String("source-mic")
                && sourceWithId(document, QStringLiteral("source-mic")).value(QLatin1String("microphone")).toBool()
                && QString::fromUtf8(uid).contains(QLatin1String("AG06/AG03"))
                && binding.value(QLatin1String("left")) == QJsonValue(0) && binding.value(QLatin1String("right")) == QJsonValue(1)) {
                // Left 0 and right 1 become 0 and 0, which prepareInputBindings accepts because a
                // source may use one channel for both sides.
                binding.insert(QStringLiteral("right"), 0);
                inputs.replace(i, binding);
                migrated = true;
            }
        }
    }
    // Validation comes before the write, so a migrated layout that would be refused never replaces
    // the stored one.
    if (!validateEndpointFeedback(inputs, core_->savedOutputBindings, model, error, &core_->savedPreviewOutput)
        || !prepareInputBindings(inputs, model, error))
        return false;
    if (!migrated)
        return true;
    // The mark, the bindings as they were and the new ones go into one write. If sceneKey is the
    // global entry, the scene's own entry receives the same text, so a later read outside the
    // start-up restore finds the migrated bindings too.
    SettingsValues values{
        {QStringLiteral("routing/micMonoV39/") + scene, true},
        {QStringLiteral("routing/beforeMicMonoV39/") + scene, compact(before)},
        {sceneKey, compact(inputs)},
        {QStringLiteral("panelScenes/inputBindingsV1/") + scene, compact(inputs)},
    };
    // At start-up the global entry takes precedence for its owner scene. Left with the old pair,
    // it would bring that pair back, and the mark would keep it from being migrated again.
    if (globalOwned || (store.contains(globalKey) && owner == scene))
        values.insert(globalKey, compact(inputs));
    return writeRoutingSettings(values, error);
}

// Installs what readSceneSources returns. The application selections are replaced last, so they
// change only once the input bindings have been accepted.
bool Runtime::restoreSceneSources(const QString &scene, QString &error, bool restoring)
{
    CoreState &core = *core_;
    QJsonArray inputs;
    QJsonObject selections;
    bool routingFound = core.routingInitialized;
    const bool read = readSceneSources(scene, session_->model, inputs, selections, routingFound, error, restoring);
    // Stored even when the read failed, since finding an entry, though invalid, shows that routing
    // had been set up. It starts from the current value and therefore never falls back to false.
    core.routingInitialized = routingFound;
    if (!read || !configureInputs(inputs, error))
        return false;
    core.applicationSelections = selections;
    return true;
}

// Runs in two steps whose order matters: the selections without a scene are loaded first, and a
// successful scene restore then replaces them as a whole. They remain in effect only if that
// restore fails.
void Runtime::restoreSceneRouting()
{
    CoreState &core = *core_;
    QSettings &store = *core.store;
    // 17. Application selections that still match a source of the document.
    const QByteArray bytes = store.value(QStringLiteral("devices/applicationSelectionsV1")).toByteArray();
    // An oversized or malformed value yields no selections and no error, unlike the scene's entry,
    // whose failure is reported.
    if (bytes.size() <= maxStoredJson) {
        const QJsonObject stored = QJsonDocument::fromJson(bytes).object();
        for (const QJsonValue &value : session_->model.document().value(QLatin1String("sources")).toArray()) {
            const QJsonObject source = value.toObject();
            const QString id = source.value(QLatin1String("id")).toString();
            const QString identity = stored.value(id).toString();
            if (source.value(QLatin1String("kind")).toString() == QLatin1String("application") && !identity.isEmpty()
                && identity == source.value(QLatin1String("identity")).toString())
                core.applicationSelections.insert(id, identity);
        }
    }
    // 18. The active scene's input bindings and application sources.
    QString error;
    // The true lets the global bindings take part. A failure is not returned to the caller; it
    // invalidates the routing with the reason attached.
    if (!restoreSceneSources(core.activeScene, error, true))
        invalidateRouting(QStringLiteral("混合区音源恢复失败，原配置未覆盖：") + error);
}

} // namespace parv::engine
