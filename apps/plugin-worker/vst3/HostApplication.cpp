/*
 * Implements the host objects that a VST3 plug-in calls back into: it reports the host name and
 * hands out messages and attribute lists on request. A message owns one attribute list, created on
 * first use. The list maps string ids to typed values, and a getter succeeds only for the kind
 * last stored under its id. Data goes back through out parameters, and the result code tells
 * whether they were filled.
 */
#include "vst3/HostApplication.h"

#include <cstring>

namespace parv::vst3 {

using namespace Steinberg;

tresult PLUGIN_API HostApplication::getName(Vst::String128 name)
{
    static char16_t const text[] = u"Parv";
    // sizeof text includes the terminating zero, so five UTF-16 units (10 bytes) go into the
    // 128-unit array.
    std::memcpy(name, text, sizeof text);
    return kResultOk;
}

tresult PLUGIN_API HostApplication::createInstance(TUID cid, TUID iid, void **object)
{
    if (!object)
        return kInvalidArgument;
    *object = nullptr;
    // Both ids must name the same interface; any other pair leaves *object null and returns
    // kResultFalse.
    if (FUnknownPrivate::iidEqual(cid, Vst::IMessage::iid) && FUnknownPrivate::iidEqual(iid, Vst::IMessage::iid)) {
        *object = static_cast<Vst::IMessage *>(new HostMessage);
        return kResultOk;
    }
    if (FUnknownPrivate::iidEqual(cid, Vst::IAttributeList::iid)
        && FUnknownPrivate::iidEqual(iid, Vst::IAttributeList::iid)) {
        *object = static_cast<Vst::IAttributeList *>(new HostAttributeList);
        return kResultOk;
    }
    return kResultFalse;
}

tresult PLUGIN_API HostApplication::queryInterface(TUID const iid, void **object)
{
    return queryInterfaces<HostApplication, Vst::IHostApplication>(this, iid, object);
}

tresult PLUGIN_API HostAttributeList::setInt(AttrID id, int64 value)
{
    if (!id)
        return kInvalidArgument;
    Value v;
    v.kind = Value::Int;
    v.integer = value;
    // Replaces whatever the id held, whatever its kind: after a later setFloat on the same id,
    // getInt returns kResultFalse.
    values_[id] = std::move(v);
    return kResultOk;
}

tresult PLUGIN_API HostAttributeList::getInt(AttrID id, int64 &value)
{
    // A null id goes straight to the end iterator, because a std::string key cannot be built from
    // a null pointer.
    auto it = id ? values_.find(id) : values_.end();
    if (it == values_.end() || it->second.kind != Value::Int)
        return kResultFalse;
    value = it->second.integer;
    return kResultOk;
}

tresult PLUGIN_API HostAttributeList::setFloat(AttrID id, double value)
{
    if (!id)
        return kInvalidArgument;
    Value v;
    v.kind = Value::Float;
    v.number = value;
    values_[id] = std::move(v);
    return kResultOk;
}

tresult PLUGIN_API HostAttributeList::getFloat(AttrID id, double &value)
{
    auto it = id ? values_.find(id) : values_.end();
    if (it == values_.end() || it->second.kind != Value::Float)
        return kResultFalse;
    value = it->second.number;
    return kResultOk;
}

tresult PLUGIN_API HostAttributeList::setString(AttrID id, Vst::TChar const *string)
{
    if (!id || !string)
        return kInvalidArgument;
    std::size_t length = 0;
    while (string[length] != 0)
        ++length;
    Value v;
    v.kind = Value::String;
    // The range runs one unit past the text to take in the terminator, so an empty string still
    // stores one zero unit.
    v.bytes.assign(reinterpret_cast<char const *>(string), reinterpret_cast<char const *>(string + length + 1));
    values_[id] = std::move(v);
    return kResultOk;
}

tresult PLUGIN_API HostAttributeList::getString(AttrID id, Vst::TChar *string, uint32 sizeInBytes)
{
    auto it = id ? values_.find(id) : values_.end();
    if (it == values_.end() || it->second.kind != Value::String || !string || sizeInBytes < sizeof(Vst::TChar))
        return kResultFalse;
    // An odd byte count rounds down to whole units. With room for 8 bytes and "Parv" stored as 5
    // units, units and copy are both 4, so the last unit is overwritten with zero and the caller
    // gets "Par".
    std::size_t const units = sizeInBytes / sizeof(Vst::TChar);
    std::size_t const copy = std::min(units, it->second.bytes.size() / sizeof(Vst::TChar));
    std::memcpy(string, it->second.bytes.data(), copy * sizeof(Vst::TChar));
    if (copy == units)
        string[units - 1] = 0; // cut short: the stored terminator did not fit
    return kResultOk;
}

tresult PLUGIN_API HostAttributeList::setBinary(AttrID id, void const *data, uint32 sizeInBytes)
{
    // Null data is accepted when the size is zero and stores an empty value.
    if (!id || (!data && sizeInBytes))
        return kInvalidArgument;
    Value v;
    v.kind = Value::Binary;
    v.bytes.assign(static_cast<char const *>(data), static_cast<char const *>(data) + sizeInBytes);
    values_[id] = std::move(v);
    return kResultOk;
}

tresult PLUGIN_API HostAttributeList::getBinary(AttrID id, void const *&data, uint32 &sizeInBytes)
{
    auto it = id ? values_.find(id) : values_.end();
    if (it == values_.end() || it->second.kind != Value::Binary)
        return kResultFalse;
    // Lends a pointer into the stored vector instead of copying; it goes stale once the id is set
    // again or the list is destroyed.
    data = it->second.bytes.data();
    sizeInBytes = uint32(it->second.bytes.size());
    return kResultOk;
}

tresult PLUGIN_API HostAttributeList::queryInterface(TUID const iid, void **object)
{
    return queryInterfaces<HostAttributeList, Vst::IAttributeList>(this, iid, object);
}

HostMessage::HostMessage() = default;

HostMessage::~HostMessage()
{
    if (attributes_)
        attributes_->release();
}

FIDString PLUGIN_API HostMessage::getMessageID()
{
    // The pointer stays valid only until the next setMessageID or the end of the message.
    return id_.c_str();
}

void PLUGIN_API HostMessage::setMessageID(FIDString id)
{
    // A std::string cannot be assigned from null, so a null id becomes the empty one.
    id_ = id ? id : "";
}

Vst::IAttributeList *PLUGIN_API HostMessage::getAttributes()
{
    // Later calls return the same list. No reference is added for the caller, who must therefore
    // not release it without an addRef of its own.
    if (!attributes_)
        attributes_ = new HostAttributeList;
    return attributes_;
}

tresult PLUGIN_API HostMessage::queryInterface(TUID const iid, void **object)
{
    return queryInterfaces<HostMessage, Vst::IMessage>(this, iid, object);
}

PluginContextFactory &PluginContextFactory::instance()
{
    static PluginContextFactory factory;
    return factory;
}

} // namespace parv::vst3
