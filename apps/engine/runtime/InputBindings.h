#pragma once

// Input bindings as stored: an array of objects that name the device source they feed. Main thread.

#include "audio/WasapiAudio.h"

#include <vector>

class QJsonArray;
class QJsonObject;

namespace parv::engine {

// The audio host's records of the input bindings that apply (those of present sources on present devices).
struct InputRecords {
    std::vector<WasapiAudio::InputBinding> bindings;
};

// The bindings whose "sourceId" names a source of the document, in their order: those of removed sources go.
QJsonArray bindingsOfSources(const QJsonArray &bindings, const QJsonObject &document);

// Whether the document has a microphone source that none of the bindings feeds (it would stay silent).
bool microphoneUnbound(const QJsonArray &bindings, const QJsonObject &document);

} // namespace parv::engine
