/*
 * Keeps the state of an OBS WebSocket session apart from any transport: connectLocal() validates
 * its arguments and then refuses, message() takes received text, and send() puts outgoing text in
 * a queue. A session goes from Hello through Identify to Identified, then asks for the version,
 * the input list and five facts about each watched input. Answers are matched to queries by id in
 * the pending map, and together with events they update the inputs that snapshot() turns into
 * JSON. disconnect() raises connectionGeneration, so a method that has just sent something can
 * tell that its session ended meanwhile.
 */
#include "services/ObsConnectionData.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QStringList>

#include <cmath>
#include <cstring>

namespace parv::engine {

namespace {

const QString NoTransport = QStringLiteral("此平台尚未提供 OBS WebSocket 传输后端");
const QString WatchedKind = QStringLiteral("wasapi_input_capture");
// The sum is 8 + 65536 + 131072. The two large bits are the high-volume events, which OBS sends
// only when they are asked for explicitly.
constexpr int Subscriptions = 196616; // Inputs | InputVolumeMeters | InputActiveStateChanged
// Applies both to the whole handshake and to each single query.
constexpr qint64 TimeoutMs = 6000;
constexpr qint64 MeterFreshMs = 2000;
// The two limits act differently: a full outgoing queue ends the session in send(), while a full
// pending map makes request() drop the new query without an error.
constexpr qsizetype MaxQueued = 1024;
constexpr qsizetype MaxPending = 1024;
constexpr qsizetype MaxInputs = 256;
constexpr qsizetype MaxChannels = 64;

// The queries made for each watched input. An input counts as completely checked when it has as
// many valid answers as this list has entries, so a new entry also needs a branch in applyCheck(),
// or no input could ever be verified.
const QStringList Checks = {QStringLiteral("GetInputSettings"), QStringLiteral("GetInputDefaultSettings"),
    QStringLiteral("GetInputMute"), QStringLiteral("GetInputAudioMonitorType"), QStringLiteral("GetInputAudioTracks")};

// Zeroes the buffer in place before emptying it. The caller keeps the buffer unshared: writing through a
// shared array would detach and zero only a copy.
void wipe(QByteArray &bytes)
{
    // explicit_bzero is needed because a plain memset just before the memory is released may be
    // optimised away.
    if (!bytes.isEmpty() && bytes.isDetached())
        explicit_bzero(bytes.data(), size_t(bytes.size()));
    bytes.clear();
}

// The limit counts UTF-16 units, not bytes. A missing value is not a string and fails, while an
// empty string passes.
bool bounded(const QJsonValue &value, qsizetype limit)
{
    if (!value.isString())
        return false;
    const QString text = value.toString();
    return text.size() <= limit && !text.contains(QChar(u'\0'));
}

bool wholeInRange(const QJsonValue &value, double low, double high)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    return std::isfinite(number) && std::floor(number) == number && number >= low && number <= high;
}

QJsonObject requestMessage(const QString &type, const QString &id, const QJsonObject &data)
{
    return {{QStringLiteral("op"), 6},
        {QStringLiteral("d"), QJsonObject{{QStringLiteral("requestType"), type}, {QStringLiteral("requestId"), id},
                                  {QStringLiteral("requestData"), data}}}};
}

// A per-input answer: whether it is valid, storing what it carries into the input.
bool applyCheck(ObsConnection::Data::Input &input, const QString &type, const QJsonObject &data)
{
    if (type == QLatin1String("GetInputSettings")) {
        // The kind must be the one the input list gave, otherwise the answer does not describe
        // this input.
        if (!data.value(QStringLiteral("inputSettings")).isObject()
            || data.value(QStringLiteral("inputKind")).toString() != input.kind)
            return false;
        input.settings = data.value(QStringLiteral("inputSettings")).toObject();
        return true;
    }
    if (type == QLatin1String("GetInputDefaultSettings")) {
        if (!data.value(QStringLiteral("defaultInputSettings")).isObject())
            return false;
        input.defaultSettings = data.value(QStringLiteral("defaultInputSettings")).toObject();
        return true;
    }
    if (type == QLatin1String("GetInputMute")) {
        if (!data.value(QStringLiteral("inputMuted")).isBool())
            return false;
        input.muted = data.value(QStringLiteral("inputMuted"));
        return true;
    }
    if (type == QLatin1String("GetInputAudioMonitorType")) {
        static const QStringList types = {QStringLiteral("OBS_MONITORING_TYPE_NONE"),
            QStringLiteral("OBS_MONITORING_TYPE_MONITOR_ONLY"), QStringLiteral("OBS_MONITORING_TYPE_MONITOR_AND_OUTPUT")};
        const QJsonValue value = data.value(QStringLiteral("monitorType"));
        if (!value.isString() || !types.contains(value.toString()))
            return false;
        input.monitorType = value.toString();
        return true;
    }
    if (type == QLatin1String("GetInputAudioTracks")) {
        const QJsonValue value = data.value(QStringLiteral("inputAudioTracks"));
        if (!value.isObject())
            return false;
        // Stored before the keys are checked: an incomplete answer still shows what OBS said.
        input.tracks = value.toObject();
        // Tracks are keyed by the strings "1" to "6", and each must be present as a boolean for
        // the answer to count.
        for (int track = 1; track <= 6; ++track)
            if (!input.tracks.value(QString::number(track)).isBool())
                return false;
        return true;
    }
    // A query type without a branch above counts as an invalid answer, which handleResponse()
    // reports as an error.
    return false;
}

QJsonObject inputJson(const ObsConnection::Data &d, const ObsConnection::Data::Input &input, qint64 now)
{
    // OBS reports only the settings that differ from the defaults, so the defaults go in first and
    // the input's own values replace them. An input left on its default device would otherwise
    // show no device_id at all.
    QJsonObject merged = input.defaultSettings;
    for (auto it = input.settings.begin(); it != input.settings.end(); ++it)
        merged.insert(it.key(), it.value());
    const QJsonValue device = merged.value(QStringLiteral("device_id"));
    const QString deviceId = device.isString() ? device.toString() : QString();
    // "default" follows whatever device the system currently uses, so it never counts as a match,
    // even if it is also the expected id.
    const bool deviceMatches = !d.expectedDeviceId.isEmpty() && deviceId != QLatin1String("default")
                               && deviceId == d.expectedDeviceId;
    const bool checksComplete = input.answered.size() == Checks.size();
    // A negative time means that no meter reading has arrived yet. A reading exactly 2000 ms old
    // is still fresh; after that the peak is reported as 0.
    const bool fresh = input.meterAtMs >= 0 && now - input.meterAtMs <= MeterFreshMs;
    const QJsonValue onTrack = input.tracks.value(QString::number(d.expectedTrack));
    // Comparing with QJsonValue(false) instead of calling toBool() matters: a mute state that is
    // no boolean would turn into false and pass as "not muted". The track comparison is strict in
    // the same way.
    const bool verified = deviceMatches && checksComplete && input.muted == QJsonValue(false)
                          && input.monitorType == QLatin1String("OBS_MONITORING_TYPE_NONE") && onTrack == QJsonValue(true);
    return {{QStringLiteral("uuid"), input.uuid}, {QStringLiteral("name"), input.name},
        {QStringLiteral("kind"), input.kind}, {QStringLiteral("deviceId"), deviceId},
        {QStringLiteral("deviceMatches"), deviceMatches}, {QStringLiteral("checksComplete"), checksComplete},
        {QStringLiteral("muted"), input.muted}, {QStringLiteral("monitorType"), input.monitorType},
        {QStringLiteral("tracks"), input.tracks}, {QStringLiteral("configurationVerified"), verified},
        {QStringLiteral("inputActivity"), fresh && input.peak > 0},
        {QStringLiteral("inputPeak"), fresh ? input.peak : 0.0}, {QStringLiteral("meterReceived"), fresh},
        {QStringLiteral("active"), input.active}};
}

} // namespace

ObsConnection::ObsConnection(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Data>())
{
    // The clock must run before tick() reads it, both in the call below and from the timer.
    d->clock.elapsed.start();
    // Timeouts are noticed only on a tick, so a limit of 6000 ms takes effect up to about a second
    // late.
    d->timer.setInterval(1000);
    connect(&d->timer, &QTimer::timeout, this, &ObsConnection::tick);
    d->timer.start();
    tick();
}

ObsConnection::~ObsConnection()
{
    d->timer.stop();
    ++d->connectionGeneration;
    // The array's own destructor would free the password without zeroing it.
    wipe(d->password);
}

// Checks unknown fields, numbers, texts and the boolean in that order and reports the first
// problem found. It changes nothing in the connection and returns false even for valid arguments,
// with the missing transport as the error.
bool ObsConnection::connectLocal(const QJsonObject &args, QString &error)
{
    static const QStringList accepted = {QStringLiteral("port"), QStringLiteral("password"),
        QStringLiteral("rememberPassword"), QStringLiteral("inputUuid"), QStringLiteral("expectedDeviceId"),
        QStringLiteral("expectedTrack")};
    error.clear();
    for (auto it = args.begin(); it != args.end(); ++it) {
        if (!accepted.contains(it.key())) {
            error = QStringLiteral("不支持的 OBS 连接字段：") + it.key();
            return false;
        }
    }
    // The default replaces only a missing field. An explicit null is kept and then refused,
    // because it is not a number.
    const QJsonValue port = args.contains(QStringLiteral("port")) ? args.value(QStringLiteral("port")) : QJsonValue(4455);
    const QJsonValue track =
        args.contains(QStringLiteral("expectedTrack")) ? args.value(QStringLiteral("expectedTrack")) : QJsonValue(1);
    if (!wholeInRange(port, 1, 65535) || !wholeInRange(track, 1, 6)) {
        error = QStringLiteral("OBS 端口或音轨无效");
        return false;
    }
    // The password is only looked at here, never kept: a copy would outlive every wipe.
    static const std::pair<const char *, qsizetype> texts[] = {
        {"password", 512}, {"inputUuid", 2048}, {"expectedDeviceId", 2048}};
    for (const auto &[key, limit] : texts) {
        const QString name = QString::fromLatin1(key);
        if (args.contains(name) && !bounded(args.value(name), limit)) {
            error = QStringLiteral("OBS 文字参数无效");
            return false;
        }
    }
    if (args.contains(QStringLiteral("rememberPassword")) && !args.value(QStringLiteral("rememberPassword")).isBool()) {
        error = QStringLiteral("记住密码必须为布尔值");
        return false;
    }
    error = NoTransport;
    return false;
}

void ObsConnection::disconnect()
{
    // Raised before anything is cleared, so a caller further up the stack that saved the old
    // number knows that the state it was working on is gone.
    ++d->connectionGeneration;
    d->connecting = d->connected = d->identified = d->helloReceived = d->authenticationRequired = false;
    d->authState = QStringLiteral("disconnected");
    d->inputs.clear();
    d->pending.clear();
    d->availableRequests.clear();
    d->outgoing.clear();
    d->incoming.clear();
    d->obsVersion.clear();
    wipe(d->password);
    emit changed();
}

void ObsConnection::fail(const QString &text)
{
    // disconnect() has to come first because it sets authState to "disconnected"; the error and
    // "failed" are written over the emptied state. Listeners therefore get changed() twice, the
    // first time before the new error is in place.
    disconnect();
    d->error = text;
    d->authState = QStringLiteral("failed");
    emit changed();
}

void ObsConnection::refresh()
{
    if (!d->identified)
        return;
    // Everything known about the inputs is dropped and asked for again. The list of available
    // requests stays, since the session is the same, and late answers to the dropped queries find
    // no pending entry and are ignored.
    d->inputs.clear();
    d->pending.clear();
    d->outgoing.clear();
    const quint64 generation = d->connectionGeneration;
    request(QStringLiteral("GetInputList"), {}, {});
    if (generation == d->connectionGeneration)
        emit changed();
}

void ObsConnection::setEngineState(bool ready)
{
    if (ready == d->engineReady)
        return;
    d->engineReady = ready;
    emit changed();
}

void ObsConnection::tick()
{
    const qint64 now = d->clock.now();
    if (d->connecting && now - d->connectStartedMs > TimeoutMs) {
        // As in fail(), the state is cleared before the error is set. Returning here is fine
        // because disconnect() has already emptied the pending map that the loop below would
        // check.
        disconnect();
        d->error = QStringLiteral("OBS 连接或鉴权超时");
        d->authState = QStringLiteral("failed");
        emit changed();
        return;
    }
    for (auto it = d->pending.begin(); it != d->pending.end();) {
        // A query that gets no answer costs only itself, not the session: its entry goes and its
        // input stays incompletely checked. erase() gives the next entry, so the iterator advances
        // by hand only in the other branch.
        if (now - it->sentAtMs > TimeoutMs) {
            d->error = QStringLiteral("OBS 查询超时：") + it->requestType;
            it = d->pending.erase(it);
        } else {
            ++it;
        }
    }
    // Emitted even when nothing was received, because snapshot() depends on the time: a meter
    // reading goes stale without any message arriving.
    emit changed();
}

QJsonObject ObsConnection::snapshot() const
{
    const qint64 now = d->clock.now();
    QJsonArray inputs;
    QJsonObject selected;
    QString reportedUuid = d->inputUuid;
    int matching = 0;
    QJsonObject single;
    for (const Data::Input &input : d->inputs) {
        const QJsonObject json = inputJson(*d, input, now);
        inputs.append(json);
        // A configured UUID decides alone. If no listed input has it, the selection stays empty
        // and the flags read from it below are false.
        if (!d->inputUuid.isEmpty() && input.uuid == d->inputUuid)
            selected = json;
        if (json.value(QStringLiteral("deviceMatches")).toBool()) {
            ++matching;
            single = json;
        }
    }
    // Without a configured UUID, the input on the expected device is taken only if it is the sole
    // one. With two matches it would be unclear which is meant, so none is selected and the
    // reported UUID stays empty.
    if (d->inputUuid.isEmpty() && matching == 1) {
        selected = single;
        reportedUuid = single.value(QStringLiteral("uuid")).toString();
    }
    const auto flag = [&](const char *key) { return selected.value(QLatin1String(key)).toBool(); };
    // "available", "readOnly" and "error" are constants here, and d->error is not part of the
    // result. "authenticated" mirrors the identified state, so it is also true when OBS asked for
    // no password; authState tells the two apart.
    return {{QStringLiteral("available"), false}, {QStringLiteral("processDetected"), d->processDetected},
        {QStringLiteral("detectedClients"), d->detectedClients}, {QStringLiteral("connecting"), d->connecting},
        {QStringLiteral("connected"), d->connected}, {QStringLiteral("identified"), d->identified},
        {QStringLiteral("authenticated"), d->identified},
        {QStringLiteral("authenticationRequired"), d->authenticationRequired},
        {QStringLiteral("authState"), d->authState},
        {QStringLiteral("configurationVerified"), d->identified && flag("configurationVerified")},
        {QStringLiteral("engineReady"), d->engineReady},
        {QStringLiteral("inputActivity"), d->identified && flag("inputActivity")},
        {QStringLiteral("inputPeak"), selected.value(QStringLiteral("inputPeak")).toDouble(0)},
        {QStringLiteral("meterReceived"), flag("meterReceived")}, {QStringLiteral("inputUuid"), reportedUuid},
        {QStringLiteral("expectedDeviceId"), d->expectedDeviceId}, {QStringLiteral("expectedTrack"), d->expectedTrack},
        {QStringLiteral("port"), d->port}, {QStringLiteral("obsVersion"), d->obsVersion},
        {QStringLiteral("inputs"), inputs}, {QStringLiteral("readOnly"), true}, {QStringLiteral("error"), NoTransport}};
}

// Computes the answer to the OBS challenge in two SHA-256 rounds: password and salt are hashed,
// the Base64 text of that digest is joined with the challenge, and the result is hashed again. The
// returned text is 44 characters long, the Base64 form of 32 bytes.
QByteArray ObsConnection::authentication(const QByteArray &password, const QByteArray &salt, const QByteArray &challenge)
{
    // Every buffer that holds the secret or its ingredients is built here, never shared, and wiped.
    QByteArray salted;
    // Reserving the full size keeps the appends from reallocating, which would leave an unwiped
    // piece of the password in freed memory. The same holds for the second buffer below.
    salted.reserve(password.size() + salt.size());
    salted.append(password).append(salt);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(salted);
    wipe(salted);
    QByteArray digest = hash.result();
    // The second round must start from an empty hash state.
    hash.reset();
    QByteArray secret = digest.toBase64();
    wipe(digest);
    QByteArray answered;
    answered.reserve(secret.size() + challenge.size());
    answered.append(secret).append(challenge);
    wipe(secret);
    hash.addData(answered);
    wipe(answered);
    QByteArray answerDigest = hash.result();
    hash.reset();
    const QByteArray answer = answerDigest.toBase64();
    wipe(answerDigest);
    return answer;
}

// Both tests must hold. The file name is compared whole and without regard to case, while the path
// only has to contain the text, with exact case.
bool ObsConnection::isDouyinLiveClient(const QString &name, const QString &path)
{
    const bool known = name.compare(QStringLiteral("直播伴侣.exe"), Qt::CaseInsensitive) == 0
                       || name.compare(QStringLiteral("抖音直播伴侣.exe"), Qt::CaseInsensitive) == 0;
    return known && path.contains(QStringLiteral("直播伴侣"));
}

void ObsConnection::request(const QString &type, const QJsonObject &data, const QString &context)
{
    if (!d->identified || d->pending.size() >= MaxPending)
        return;
    // GetVersion is exempt because its answer is what fills availableRequests; without the
    // exception no query could ever be sent.
    if (type != QLatin1String("GetVersion") && !d->availableRequests.contains(type)) {
        d->error = QStringLiteral("OBS 不支持所需查询：") + type;
        return;
    }
    // Neither disconnect() nor refresh() resets the counter, so a late answer to a dropped query
    // cannot be taken for the answer to a newer one.
    const QString id = QString::number(++d->requestCounter);
    // Recorded before sending: if send() fails the connection, disconnect() clears this entry with
    // the others. In the reverse order it would be added to the map just emptied.
    d->pending.insert(id, Data::Pending{type, context, d->clock.now()});
    send(requestMessage(type, id, data));
}

// With 1024 messages already queued, the next one is dropped and the whole connection fails. A
// caller that goes on using the session state afterwards must first compare connectionGeneration.
void ObsConnection::send(const QJsonObject &message)
{
    if (d->outgoing.size() >= MaxQueued) {
        fail(QStringLiteral("OBS 请求队列超限"));
        return;
    }
    d->outgoing.append(QJsonDocument(message).toJson(QJsonDocument::Compact));
}

void ObsConnection::message(const QByteArray &text)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    // Text that cannot be parsed ends the session instead of being skipped, as do the other format
    // errors in this method.
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        fail(QStringLiteral("OBS 返回无效 JSON"));
        return;
    }
    const QJsonObject root = document.object();
    const QJsonValue opValue = root.value(QStringLiteral("op"));
    if (!wholeInRange(opValue, 0, 9) || !root.value(QStringLiteral("d")).isObject()) {
        fail(QStringLiteral("OBS 消息格式无效"));
        return;
    }
    const int op = opValue.toInt();
    const QJsonObject body = root.value(QStringLiteral("d")).toObject();
    // Hello and Identified are the only messages accepted before identification, and their
    // handlers check the order themselves. Events and responses pass only once the session is
    // identified.
    if (op == 0)
        return handleHello(body);
    if (op == 2)
        return handleIdentified(body);
    if (!d->identified)
        return fail(QStringLiteral("OBS 在完成鉴权前发送了业务消息"));
    if (op == 5)
        return handleEvent(body);
    if (op == 7)
        return handleResponse(body);
    // Within the range checked above, this leaves the codes 1, 3, 4, 6, 8 and 9.
    fail(QStringLiteral("OBS 返回了不支持的消息操作码"));
}

void ObsConnection::handleHello(const QJsonObject &body)
{
    // A second Hello fails the session, so the password is used for at most one challenge per
    // connection.
    if (d->helloReceived || d->identified || body.value(QStringLiteral("rpcVersion")) != QJsonValue(1))
        return fail(QStringLiteral("OBS 握手版本或顺序无效"));
    d->helloReceived = true;
    d->obsVersion = body.value(QStringLiteral("obsStudioVersion")).toString();
    QJsonObject identify{{QStringLiteral("rpcVersion"), 1}, {QStringLiteral("eventSubscriptions"), Subscriptions}};
    if (body.contains(QStringLiteral("authentication"))) {
        // If "authentication" is not an object, this is empty, so salt and challenge are missing
        // and the check below fails the handshake.
        const QJsonObject challenge = body.value(QStringLiteral("authentication")).toObject();
        const QJsonValue salt = challenge.value(QStringLiteral("salt"));
        const QJsonValue nonce = challenge.value(QStringLiteral("challenge"));
        if (!bounded(salt, 1024) || !bounded(nonce, 1024))
            return fail(QStringLiteral("OBS 鉴权挑战无效"));
        d->authenticationRequired = true;
        identify.insert(QStringLiteral("authentication"),
            QString::fromLatin1(authentication(d->password, salt.toString().toUtf8(), nonce.toString().toUtf8())));
    }
    d->authState = d->authenticationRequired ? QStringLiteral("authenticating") : QStringLiteral("identifying");
    // send() may fail the connection, and fail() has then already emitted changed(), so a second
    // signal is sent only if the generation is unchanged.
    const quint64 generation = d->connectionGeneration;
    send({{QStringLiteral("op"), 1}, {QStringLiteral("d"), identify}});
    if (generation == d->connectionGeneration)
        emit changed();
}

void ObsConnection::handleIdentified(const QJsonObject &body)
{
    if (!d->helloReceived || d->identified || body.value(QStringLiteral("negotiatedRpcVersion")) != QJsonValue(1))
        return fail(QStringLiteral("OBS 鉴权响应顺序或版本无效"));
    d->identified = true;
    d->connecting = false;
    d->authState = d->authenticationRequired ? QStringLiteral("authenticated") : QStringLiteral("notRequired");
    // The password served only to answer the challenge, so it is not kept for the rest of the
    // session.
    wipe(d->password);
    const quint64 generation = d->connectionGeneration;
    // Starts the chain: the answer to this query triggers GetInputList, whose answer triggers the
    // queries for each input.
    request(QStringLiteral("GetVersion"), {}, {});
    if (generation == d->connectionGeneration)
        emit changed();
}

void ObsConnection::handleEvent(const QJsonObject &body)
{
    const QString type = body.value(QStringLiteral("eventType")).toString();
    const QJsonObject data = body.value(QStringLiteral("eventData")).toObject();
    if (type == QLatin1String("InputVolumeMeters")) {
        const QJsonValue list = data.value(QStringLiteral("inputs"));
        // An unusable meter event is skipped without ending the session, since the next one
        // replaces it anyway.
        if (!list.isArray() || list.toArray().size() > MaxInputs)
            return;
        const qint64 now = d->clock.now();
        for (const QJsonValue &entry : list.toArray()) {
            const QJsonObject meter = entry.toObject();
            const auto input = d->inputs.find(meter.value(QStringLiteral("inputUuid")).toString());
            // Only watched inputs are in the map, so levels of other kinds of input are passed
            // over here.
            if (input == d->inputs.end())
                continue;
            const QJsonValue levels = meter.value(QStringLiteral("inputLevelsMul"));
            const QJsonArray channels = levels.toArray();
            if (!levels.isArray() || channels.isEmpty() || channels.size() > MaxChannels)
                continue;
            double peak = 0;
            bool valid = true;
            for (const QJsonValue &channel : channels) {
                const QJsonArray values = channel.toArray();
                // Each channel carries three levels and the middle one, the peak, is used.
                // Channels of [0.1, 0.4, 0.5] and [0.1, 0.6, 0.7] give an input peak of 0.6.
                const QJsonValue level = values.size() == 3 ? values.at(1) : QJsonValue();
                if (!channel.isArray() || !level.isDouble() || !std::isfinite(level.toDouble()) || level.toDouble() < 0) {
                    valid = false;
                    break;
                }
                peak = std::max(peak, level.toDouble());
            }
            // One bad channel rejects the whole reading. The previous peak then keeps its old time
            // and goes stale, rather than a partial value looking fresh.
            if (valid) {
                input->peak = peak;
                input->meterAtMs = now;
            }
        }
        emit changed();
        return;
    }
    static const QStringList structural = {QStringLiteral("InputCreated"), QStringLiteral("InputRemoved"),
        QStringLiteral("InputNameChanged"), QStringLiteral("InputSettingsChanged")};
    // These events can change which inputs exist or what they capture, so the list is built anew
    // instead of being patched.
    if (structural.contains(type))
        return refresh();
    const auto input = d->inputs.find(data.value(QStringLiteral("inputUuid")).toString());
    if (input != d->inputs.end()) {
        if (type == QLatin1String("InputMuteStateChanged")) {
            if (data.value(QStringLiteral("inputMuted")).isBool())
                input->muted = data.value(QStringLiteral("inputMuted"));
        } else if (type == QLatin1String("InputAudioMonitorTypeChanged")) {
            // A missing type becomes an empty string, which inputJson() does not accept as
            // verified. The same goes for missing tracks below.
            input->monitorType = data.value(QStringLiteral("monitorType")).toString();
        } else if (type == QLatin1String("InputAudioTracksChanged")) {
            input->tracks = data.value(QStringLiteral("inputAudioTracks")).toObject();
        } else if (type == QLatin1String("InputActiveStateChanged")) {
            if (data.value(QStringLiteral("videoActive")).isBool())
                input->active = data.value(QStringLiteral("videoActive")).toBool();
        }
    }
    emit changed();
}

void ObsConnection::handleResponse(const QJsonObject &body)
{
    const auto found = d->pending.find(body.value(QStringLiteral("requestId")).toString());
    if (found == d->pending.end())
        return;
    // Copied because erase() invalidates the iterator, and the pending entry is still needed for
    // the rest of the method.
    const Data::Pending pending = *found;
    d->pending.erase(found);
    const QJsonValue status = body.value(QStringLiteral("requestStatus"));
    // An unknown id is ignored above, but a known id with the wrong type means that the two sides
    // disagree, so the session ends.
    if (body.value(QStringLiteral("requestType")).toString() != pending.requestType || !status.isObject())
        return fail(QStringLiteral("OBS 查询响应不匹配"));
    const QJsonObject statusObject = status.toObject();
    // Success needs both the flag and status code 100. A refused query leaves the session open,
    // but for GetVersion or GetInputList it also stops the chain that would follow.
    if (statusObject.value(QStringLiteral("result")) != QJsonValue(true)
        || statusObject.value(QStringLiteral("code")) != QJsonValue(100)) {
        d->error = QStringLiteral("OBS 查询失败：%1（%2）")
                       .arg(pending.requestType)
                       .arg(qint64(statusObject.value(QStringLiteral("code")).toDouble(0)));
        emit changed();
        return;
    }
    const QJsonObject data = body.value(QStringLiteral("responseData")).toObject();
    const quint64 generation = d->connectionGeneration;
    if (pending.requestType == QLatin1String("GetVersion")) {
        const QJsonValue available = data.value(QStringLiteral("availableRequests"));
        if (!available.isArray())
            return fail(QStringLiteral("OBS 未返回查询能力列表"));
        for (const QJsonValue &type : available.toArray())
            if (type.isString())
                d->availableRequests.insert(type.toString());
        if (data.value(QStringLiteral("obsVersion")).isString())
            d->obsVersion = data.value(QStringLiteral("obsVersion")).toString();
        request(QStringLiteral("GetInputList"), {}, {});
    } else if (pending.requestType == QLatin1String("GetInputList")) {
        const QJsonValue inputs = data.value(QStringLiteral("inputs"));
        if (!inputs.isArray() || inputs.toArray().size() > MaxInputs)
            return fail(QStringLiteral("OBS 输入列表无效或超过 256 个上限"));
        handleInputList(inputs.toArray());
    } else {
        // The context is the UUID of the input the query was made for. If that input is no longer
        // listed, the answer is dropped.
        const auto input = d->inputs.find(pending.context);
        if (!pending.context.isEmpty() && input != d->inputs.end()) {
            // Only a valid answer counts towards the completed checks, so one malformed answer
            // keeps the input from being verified.
            if (applyCheck(*input, pending.requestType, data))
                input->answered.insert(pending.requestType);
            else
                d->error = QStringLiteral("OBS 查询字段无效：") + pending.requestType;
        }
    }
    // A failed send ended the connection and already reported it.
    if (generation == d->connectionGeneration)
        emit changed();
}

// Expects an empty input map, as refresh() leaves it, because a UUID already present is treated as
// a duplicate. Two watched inputs lead to ten queries, whose answers may come back in any order.
void ObsConnection::handleInputList(const QJsonArray &inputs)
{
    const quint64 generation = d->connectionGeneration;
    for (const QJsonValue &entry : inputs) {
        const QJsonObject object = entry.toObject();
        const QString uuid = object.value(QStringLiteral("inputUuid")).toString();
        const QString kind = object.value(QStringLiteral("inputKind")).toString();
        if (kind != WatchedKind)
            continue;
        // The UUID is the key for answers and events, so an input without one, or with one already
        // taken, cannot be tracked. The first holder of a duplicate stays.
        if (uuid.isEmpty() || d->inputs.contains(uuid)) {
            d->error = QStringLiteral("OBS 未返回唯一输入 UUID，无法核对持久来源");
            continue;
        }
        Data::Input input;
        input.uuid = uuid;
        input.name = object.value(QStringLiteral("inputName")).toString();
        input.kind = kind;
        d->inputs.insert(uuid, input);
        for (const QString &check : Checks) {
            // Default settings are asked for by kind, so the request itself does not name the
            // input. The UUID passed as context is what leads the answer back to it.
            const QJsonObject data = check == QLatin1String("GetInputDefaultSettings")
                                         ? QJsonObject{{QStringLiteral("inputKind"), kind}}
                                         : QJsonObject{{QStringLiteral("inputUuid"), uuid}};
            request(check, data, uuid);
            // A full queue failed the link: the state it left must stay empty.
            if (generation != d->connectionGeneration)
                return;
        }
    }
}

} // namespace parv::engine
