/*
 * Declares the reference-counted objects that the host exposes through VST3 interfaces, plus a
 * process-wide slot for the context pointer. HostApplication creates HostMessage and
 * HostAttributeList objects on a plug-in's request, and a message in turn creates its own list
 * when first asked for attributes. The context slot is separate from these: it has to be set
 * before anything that reads it initializes a plug-in.
 */
#pragma once

// The host context handed to factories and plug-ins: names the host and creates the messages and
// attribute lists that plug-ins exchange between component and controller.

#include "vst3/RefCounted.h"

#include <pluginterfaces/vst/ivstattributes.h>
#include <pluginterfaces/vst/ivsthostapplication.h>
#include <pluginterfaces/vst/ivstmessage.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace parv::vst3 {

class HostApplication : public Steinberg::Vst::IHostApplication {
    PARV_VST3_REFCOUNT
public:
    virtual ~HostApplication() = default;
    Steinberg::tresult PLUGIN_API getName(Steinberg::Vst::String128 name) override;
    Steinberg::tresult PLUGIN_API createInstance(Steinberg::TUID cid, Steinberg::TUID iid, void **object) override;
    Steinberg::tresult PLUGIN_API queryInterface(Steinberg::TUID const iid, void **object) override;
};

class HostAttributeList : public Steinberg::Vst::IAttributeList {
    PARV_VST3_REFCOUNT
public:
    virtual ~HostAttributeList() = default;
    Steinberg::tresult PLUGIN_API setInt(AttrID id, Steinberg::int64 value) override;
    Steinberg::tresult PLUGIN_API getInt(AttrID id, Steinberg::int64 &value) override;
    Steinberg::tresult PLUGIN_API setFloat(AttrID id, double value) override;
    Steinberg::tresult PLUGIN_API getFloat(AttrID id, double &value) override;
    Steinberg::tresult PLUGIN_API setString(AttrID id, Steinberg::Vst::TChar const *string) override;
    Steinberg::tresult PLUGIN_API getString(AttrID id, Steinberg::Vst::TChar *string, Steinberg::uint32 sizeInBytes) override;
    Steinberg::tresult PLUGIN_API setBinary(AttrID id, void const *data, Steinberg::uint32 sizeInBytes) override;
    Steinberg::tresult PLUGIN_API getBinary(AttrID id, void const *&data, Steinberg::uint32 &sizeInBytes) override;
    Steinberg::tresult PLUGIN_API queryInterface(Steinberg::TUID const iid, void **object) override;

private:
    // One stored value. kind tells which of the other members counts; the setters start from a
    // fresh Value, so the unused ones keep their defaults.
    struct Value {
        enum Kind { Int, Float, String, Binary } kind = Int;
        Steinberg::int64 integer = 0;
        double number = 0;
        // Binary values use the same bytes but get no terminator, so their size is exactly what
        // the caller passed.
        std::vector<char> bytes; // strings keep their UTF-16 units and a terminating zero
    };
    // The key is a copy of the id text, so the caller's id need not outlive the call.
    std::map<std::string, Value> values_;
};

class HostMessage : public Steinberg::Vst::IMessage {
    PARV_VST3_REFCOUNT
public:
    HostMessage();
    virtual ~HostMessage();
    Steinberg::FIDString PLUGIN_API getMessageID() override;
    void PLUGIN_API setMessageID(Steinberg::FIDString id) override;
    Steinberg::Vst::IAttributeList *PLUGIN_API getAttributes() override;
    Steinberg::tresult PLUGIN_API queryInterface(Steinberg::TUID const iid, void **object) override;

private:
    std::string id_;
    // Null until getAttributes is first called; from then on it holds one reference, which the
    // destructor releases.
    HostAttributeList *attributes_ = nullptr;
};

// The process-wide plug-in context that plug-ins created outside a factory call see.
class PluginContextFactory {
public:
    static PluginContextFactory &instance();
    // Takes no reference, so the caller must keep the context alive for as long as it is set here
    // and may be read.
    void setPluginContext(Steinberg::FUnknown *context) { context_ = context; }
    Steinberg::FUnknown *getPluginContext() const { return context_; }

private:
    // Null until set, and readers get that null as it is.
    Steinberg::FUnknown *context_ = nullptr;
};

} // namespace parv::vst3
