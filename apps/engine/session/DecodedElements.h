#pragma once

// What decoding kept of each channel, send and mix of the document it last took: the element, the bound of
// its compact text, the ids it claimed and its compilation. Decoding an edit of that document repeats for an
// element it finds unchanged only the checks that look at other elements: the effect chains, which are most
// of a large document, are not decoded again, nor are their facts gathered again. A value built once and then
// only read.

#include "session/DocumentEffectFacts.h"
#include "session/SessionConfig.h"

#include <QJsonObject>
#include <QStringList>

#include <memory>
#include <vector>

namespace parv::engine {

template <typename Compiled> struct DecodedElement
{
    QJsonObject object;
    qsizetype bound = 0; // compactJsonBound of the object
    QStringList ids;     // its own id, then its effects' ids, in the order decoding claims them
    std::shared_ptr<const Compiled> compiled;
    EffectFacts facts; // of its effect chain
};

struct DecodedDocument
{
    std::vector<DecodedElement<session::Channel>> channels;
    std::vector<DecodedElement<session::Send>> sends;
    std::vector<DecodedElement<session::Mix>> mixes;
};

} // namespace parv::engine
