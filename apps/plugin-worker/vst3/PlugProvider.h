#pragma once

// Creates one plug-in class's component and edit controller, initialises both with the host context and
// connects them through proxies, so that either side can be disconnected before it is terminated.

#include "vst3/Module.h"

#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstmessage.h>

namespace parv::vst3 {

class ConnectionProxy;

class PlugProvider {
public:
    PlugProvider(PluginFactory const &factory, ClassInfo info, bool plugIsGlobal = true);
    ~PlugProvider();
    PlugProvider(PlugProvider const &) = delete;
    PlugProvider &operator=(PlugProvider const &) = delete;

    // Creates and initialises component and controller (the controller may be absent) with the current
    // plug-in context; false when the component cannot be created or initialised.
    bool initialize();
    Steinberg::IPtr<Steinberg::Vst::IComponent> getComponent() const { return component_; }
    Steinberg::IPtr<Steinberg::Vst::IEditController> getController() const { return controller_; }

private:
    void terminate();

    PluginFactory const &factory_;
    ClassInfo info_;
    Steinberg::IPtr<Steinberg::Vst::IComponent> component_;
    Steinberg::IPtr<Steinberg::Vst::IEditController> controller_;
    bool componentInitialized_ = false;
    bool controllerInitialized_ = false;
    bool separateController_ = false;
    Steinberg::IPtr<ConnectionProxy> componentProxy_;
    Steinberg::IPtr<ConnectionProxy> controllerProxy_;
};

} // namespace parv::vst3
