#pragma once

// Input bindings as stored: an array of objects that name the device source they feed. Main thread.

class QJsonArray;
class QJsonObject;

namespace parv::engine {

// The bindings whose "sourceId" names a source of the document, in their order: those of removed sources go.
QJsonArray bindingsOfSources(const QJsonArray &bindings, const QJsonObject &document);

} // namespace parv::engine
