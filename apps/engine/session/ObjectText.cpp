#include "session/ObjectText.h"

#include <algorithm>
#include <numeric>

namespace parv::engine {

QByteArray &ObjectText::open(const QString &name)
{
    members_.push_back({name, text_.size(), 0});
    appendCompactJsonString(text_, name);
    text_.append(':');
    return text_;
}

void ObjectText::insert(const QString &name, const QJsonValue &value)
{
    appendCompactJsonValue(open(name), value);
    close();
}

std::vector<std::size_t> ObjectText::sorted() const
{
    std::vector<std::size_t> order(members_.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::stable_sort(order.begin(), order.end(),
                     [this](std::size_t a, std::size_t b) { return members_[a].name < members_[b].name; });
    // Of one name the last written stands.
    std::vector<std::size_t> kept;
    kept.reserve(order.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        if (i + 1 == order.size() || members_[order[i + 1]].name != members_[order[i]].name)
            kept.push_back(order[i]);
    return kept;
}

void ObjectText::write(QByteArray &text) const
{
    text.reserve(text.size() + text_.size() + qsizetype(members_.size()) + 2);
    text.append('{');
    bool first = true;
    forEachMember([&](const QString &, QByteArrayView member) {
        if (!first)
            text.append(',');
        first = false;
        text.append(member);
    });
    text.append('}');
}

} // namespace parv::engine
