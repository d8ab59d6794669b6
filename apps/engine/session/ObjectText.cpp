#include "session/ObjectText.h"

namespace parv::engine {

QByteArray &ObjectText::open(const QString &name)
{
    if (text_.capacity() == 0)
        text_.reserve(256);
    // Kept in order as they come: the objects are small, and their members often come nearly in order.
    std::size_t at = members_.size();
    while (at > 0 && name < members_[at - 1].name)
        --at;
    const Member member{name, text_.size(), 0};
    if (at > 0 && members_[at - 1].name == name) {
        open_ = at - 1; // of one name the last written stands
        members_[open_] = member;
    } else {
        open_ = at;
        members_.insert(members_.begin() + std::ptrdiff_t(at), member);
    }
    appendCompactJsonString(text_, name);
    text_.append(':');
    return text_;
}

void ObjectText::insert(const QString &name, const QJsonValue &value)
{
    appendCompactJsonValue(open(name), value);
    close();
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
