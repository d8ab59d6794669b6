#pragma once

#include <QJsonObject>
#include <QString>

class QJsonArray;
class QJsonValue;

// Factories and small helpers for the objects of a session document.
namespace parv::engine {

QJsonObject makeSource(const QString &id, const QString &name);
QJsonObject makeChannel(const QString &id, const QString &name);
QJsonObject makeSend(const QString &id);
QJsonObject makeMix(const QString &id, const QString &name);
// A new effect of any kind with its default parameters.
QJsonObject makeEffect(const QString &id, const QString &type);

// prefix + "-" + a random UUID in lower case without braces.
QString newId(const QString &prefix);
// Shallow: every key of the patch replaces the target's value whole.
void merge(QJsonObject &target, const QJsonObject &patch);
// Where a new effect of a kind lands in a chain, 0 to 13.
int defaultEffectStage(const QString &type);
// Moves the item at `at` to index, which must be an integer position within the array; on false the array is
// unchanged and error holds the number check's message.
bool moveItem(QJsonArray &array, qsizetype at, const QJsonValue &index, QString &error);

} // namespace parv::engine
