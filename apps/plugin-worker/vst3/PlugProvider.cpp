/*
 * Creates one plug-in's component and, where it is a separate class, its controller, then links
 * the two so they can exchange messages. initialize builds them in that order, and flags record
 * which objects were initialized and whether the controller is its own object. terminate reads
 * those flags to take down just what was set up. Between the two sides sit two proxies, one per
 * direction, each forwarding what its source sends to the other side.
 */
#include "vst3/PlugProvider.h"

#include "vst3/HostApplication.h"
#include "vst3/RefCounted.h"

#include <cstdio>

namespace parv::vst3 {

using namespace Steinberg;

// Forwards notifications from one side to the other while connected.
class ConnectionProxy : public Vst::IConnectionPoint {
    PARV_VST3_REFCOUNT
public:
    explicit ConnectionProxy(Vst::IConnectionPoint *source) : source_(source) {}
    virtual ~ConnectionProxy() = default;

    tresult PLUGIN_API connect(Vst::IConnectionPoint *other) override
    {
        if (!other)
            return kInvalidArgument;
        if (destination_)
            return kResultFalse;
        // Set before the source is told, so a message it sends from within its own connect is
        // already forwarded; a refusal clears it again.
        destination_ = other;
        tresult const result = source_->connect(this);
        if (result != kResultOk)
            destination_ = nullptr;
        return result;
    }
    tresult PLUGIN_API disconnect(Vst::IConnectionPoint *other) override
    {
        // Only the peer that connect stored is accepted.
        if (!other || other != destination_)
            return kInvalidArgument;
        source_->disconnect(this);
        destination_ = nullptr;
        return kResultOk;
    }
    tresult PLUGIN_API notify(Vst::IMessage *message) override
    {
        // The source sees this proxy as its peer, so its messages arrive here; with no destination
        // they are refused.
        return destination_ ? destination_->notify(message) : kResultFalse;
    }
    tresult PLUGIN_API queryInterface(TUID const iid, void **object) override
    {
        return queryInterfaces<ConnectionProxy, Vst::IConnectionPoint>(this, iid, object);
    }
    bool disconnectAll()
    {
        return destination_ && disconnect(destination_) == kResultOk;
    }

private:
    IPtr<Vst::IConnectionPoint> source_;
    IPtr<Vst::IConnectionPoint> destination_;
};

PlugProvider::PlugProvider(PluginFactory const &factory, ClassInfo info, bool)
    : factory_(factory), info_(std::move(info))
{
}

PlugProvider::~PlugProvider()
{
    terminate();
}

bool PlugProvider::initialize()
{
    // Read at this moment, so the context must be set in PluginContextFactory before initialize is
    // called.
    FUnknown *context = PluginContextFactory::instance().getPluginContext();
    Vst::IComponent *component = nullptr;
    // The class id is passed as its 16 raw bytes, not as hexadecimal text; the cast only fits the
    // parameter type.
    if (factory_.get()->createInstance(reinterpret_cast<FIDString>(info_.id.bytes.data()), Vst::IComponent::iid,
            reinterpret_cast<void **>(&component))
            != kResultOk
        || !component) {
        std::fprintf(stderr, "Vst3 plug-in provider: cannot create component of %s\n", info_.name.c_str());
        return false;
    }
    component_ = owned(component);
    if (component_->initialize(context) != kResultOk) {
        std::fprintf(stderr, "Vst3 plug-in provider: component of %s failed to initialize\n", info_.name.c_str());
        // componentInitialized_ is still false here, so terminate releases the component without
        // calling its terminate.
        return false;
    }
    componentInitialized_ = true;

    // A single-component plug-in is its own controller; otherwise the component names its controller class.
    FUnknownPtr<Vst::IEditController> single(component_);
    if (single) {
        // The controller flags stay false, since this is the same object as the component and must
        // not be terminated twice.
        controller_ = single;
        return true;
    }
    TUID controllerId{};
    // Having no controller is not a failure: initialize returns true and controller_ stays null,
    // as it does when creating one fails below.
    if (component_->getControllerClassId(controllerId) != kResultOk)
        return true;
    Vst::IEditController *controller = nullptr;
    if (factory_.get()->createInstance(controllerId, Vst::IEditController::iid, reinterpret_cast<void **>(&controller))
            != kResultOk
        || !controller) {
        std::fprintf(stderr, "Vst3 plug-in provider: cannot create controller of %s\n", info_.name.c_str());
        return true;
    }
    // Held locally until it initializes, so a failure releases it and controller_ stays null.
    IPtr<Vst::IEditController> created = owned(controller);
    if (created->initialize(context) != kResultOk) {
        std::fprintf(stderr, "Vst3 plug-in provider: controller of %s failed to initialize\n", info_.name.c_str());
        return false;
    }
    controller_ = created;
    controllerInitialized_ = true;
    separateController_ = true;

    FUnknownPtr<Vst::IConnectionPoint> componentPoint(component_);
    FUnknownPtr<Vst::IConnectionPoint> controllerPoint(controller_);
    if (componentPoint && controllerPoint) {
        // componentProxy_ listens to the component and forwards to the controller;
        // controllerProxy_ does the reverse. A refused connection is only logged, and the plug-in
        // stays usable without it.
        componentProxy_ = owned(new ConnectionProxy(componentPoint));
        controllerProxy_ = owned(new ConnectionProxy(controllerPoint));
        if (componentProxy_->connect(controllerPoint) != kResultOk)
            std::fprintf(stderr, "Vst3 plug-in provider: cannot connect component of %s\n", info_.name.c_str());
        if (controllerProxy_->connect(componentPoint) != kResultOk)
            std::fprintf(stderr, "Vst3 plug-in provider: cannot connect controller of %s\n", info_.name.c_str());
    }
    return true;
}

void PlugProvider::terminate()
{
    // The link is cut first, while both sides are still initialized, so neither can send to a peer
    // that has been terminated.
    if (componentProxy_)
        componentProxy_->disconnectAll();
    if (controllerProxy_)
        controllerProxy_->disconnectAll();
    componentProxy_ = nullptr;
    controllerProxy_ = nullptr;
    // Skipped for a single-component plug-in, whose one object is terminated through component_
    // below.
    if (controller_ && separateController_ && controllerInitialized_)
        controller_->terminate();
    controller_ = nullptr;
    if (component_ && componentInitialized_)
        component_->terminate();
    component_ = nullptr;
    // With pointers and flags cleared, a second call, such as the destructor's after an explicit
    // terminate, does nothing.
    componentInitialized_ = controllerInitialized_ = separateController_ = false;
}

} // namespace parv::vst3
