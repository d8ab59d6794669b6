#pragma once

// What the hosted plug-in calls back: component handler, plug frame and the Linux run loop of its editor.
// Parameter and restart callbacks belong to the main thread; a plug-in calling from elsewhere (from inside
// process) gets kResultFalse, except a restart of I/O or latency, which is recorded at once.

#include "host/WorkerPluginImpl.h"
#include "vst3/RefCounted.h"

#include <pluginterfaces/gui/iplugview.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>

#include <memory>
#include <vector>

class QTimer;
class QSocketNotifier;

namespace parv::plugin {

class WorkerPlugin::Impl::Handler : public Steinberg::Vst::IComponentHandler,
                                    public Steinberg::Vst::IComponentHandler2,
                                    public Steinberg::IPlugFrame,
                                    public Steinberg::Linux::IRunLoop {
    PARV_VST3_REFCOUNT
public:
    explicit Handler(Impl *impl) : impl_(impl) {}
    virtual ~Handler();

    Steinberg::tresult PLUGIN_API queryInterface(Steinberg::TUID const iid, void **object) override;
    Steinberg::tresult PLUGIN_API beginEdit(Steinberg::Vst::ParamID id) override;
    Steinberg::tresult PLUGIN_API performEdit(Steinberg::Vst::ParamID id, Steinberg::Vst::ParamValue value) override;
    Steinberg::tresult PLUGIN_API endEdit(Steinberg::Vst::ParamID id) override;
    Steinberg::tresult PLUGIN_API restartComponent(Steinberg::int32 flags) override;
    Steinberg::tresult PLUGIN_API setDirty(Steinberg::TBool state) override;
    Steinberg::tresult PLUGIN_API requestOpenEditor(Steinberg::FIDString name) override;
    Steinberg::tresult PLUGIN_API startGroupEdit() override;
    Steinberg::tresult PLUGIN_API finishGroupEdit() override;
    Steinberg::tresult PLUGIN_API resizeView(Steinberg::IPlugView *view, Steinberg::ViewRect *newSize) override;

    Steinberg::tresult PLUGIN_API registerEventHandler(Steinberg::Linux::IEventHandler *handler,
        Steinberg::Linux::FileDescriptor fd) override;
    Steinberg::tresult PLUGIN_API unregisterEventHandler(Steinberg::Linux::IEventHandler *handler) override;
    Steinberg::tresult PLUGIN_API registerTimer(Steinberg::Linux::ITimerHandler *handler,
        Steinberg::Linux::TimerInterval milliseconds) override;
    Steinberg::tresult PLUGIN_API unregisterTimer(Steinberg::Linux::ITimerHandler *handler) override;
    // Drops every run-loop registration (the editor is gone).
    void clearRunLoop();

    Impl *impl_;

private:
    bool onMainThread() const;
    // Plain pointers: editors own their handlers and may free them with the view, whatever the count.
    struct EventRegistration {
        Steinberg::Linux::IEventHandler *handler;
        QSocketNotifier *notifier;
    };
    struct TimerRegistration {
        Steinberg::Linux::ITimerHandler *handler;
        QTimer *timer;
    };
    std::vector<EventRegistration> events_;
    std::vector<TimerRegistration> timers_;
};

} // namespace parv::plugin
