#include "session/ObjectText.h"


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
    // Insertion: the objects are small and often nearly in order, and it keeps equal names in their order.
    std::vector<std::size_t> order;
    order.reserve(members_.size());
    for (std::size_t i = 0; i < members_.size(); ++i) {
        std::size_t at = order.size();
        while (at > 0 && members_[i].name < members_[order[at - 1]].name)
            --at;
        // Of one name the last written stands.
        if (at > 0 && members_[order[at - 1]].name == members_[i].name)
            order[at - 1] = i;
        else
            order.insert(order.begin() + std::ptrdiff_t(at), i);
    }
    return order;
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
