#pragma once

// The "ParvAudioCounters" record for support logs: a bounded, anonymised summary of the audio counters of one
// state object. Only whitelisted keys are copied, only numbers, booleans, unsigned decimals and fixed
// vocabularies; a source id is written as its hash. Main thread, inside the broadcast.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QtGlobal>

#include <initializer_list>

namespace parv::engine {

class AudioControlDiagnostic
{
public:
    static constexpr qint64 kBudgetBytes = 32700;
    static constexpr quint64 kIntervalNs = 15000000000ull;

    // The record as compact JSON, or empty when none is made: without force, within 15 s of the last one.
    QByteArray sample(const QJsonObject &state, qint64 pid, qint64 wallTimeMs, quint64 monotonicNs, bool force);

    using Keys = std::initializer_list<const char *>;
    static void numbers(QJsonObject &target, const QJsonObject &source, Keys keys);
    static void booleans(QJsonObject &target, const QJsonObject &source, Keys keys);
    static void decimals(QJsonObject &target, const QJsonObject &source, Keys keys);
    static void enumeration(QJsonObject &target, const QJsonObject &source, const char *key, Keys allowed);
    // Appends the record while it fits in the budget, charging it one separator; else only sets truncated.
    static void append(QJsonArray &array, const QJsonObject &record, qint64 &budget, bool &truncated);
    static QJsonObject input(const QJsonObject &entry, int index);
    static QJsonObject output(const QJsonObject &entry, int index);
    // The decimal FNV-1a hash of the id's UTF-8 bytes: a log never names a source.
    static QString sourceId(const QString &id);

    bool sampled = false;
    quint64 lastMonotonicNs = 0;
};

// PARV_AUDIO_CONTROL_DIAGNOSTICS is exactly "1"; read once, at the first call.
bool audioControlDiagnosticsEnabled();
// Writes "ParvAudioCounters <record>" to standard error for a state object the broadcast built.
void writeAudioControlDiagnostic(const QJsonObject &state);

} // namespace parv::engine
