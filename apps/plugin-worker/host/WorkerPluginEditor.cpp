// Main thread (the Qt GUI thread): the plug-in's native editor in a window the worker owns, its deferred
// teardown, the Linux run loop the editor asks for, and the periodic controller poll. Callbacks from the
// plug-in or Qt may arrive in the middle of any of these; the lifecycle record makes that safe.

#include "host/WorkerPluginHandler.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QPlatformSurfaceEvent>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include <cstdio>

namespace parv::plugin {

using namespace Steinberg;

namespace {

// Both limits are inclusive, so 32 x 32 and 8192 x 8192 pass while an empty 0 x 0 view is refused.
bool validEditorSize(int width, int height)
{
    return width >= 32 && width <= 8192 && height >= 32 && height <= 8192;
}

// Marks a stretch in which plug-in or Qt code may call back. While any scope is open,
// drainEditorClose returns at once, so the editor and its view cannot be deleted under a caller
// further up the stack. Scopes nest, hence a depth and not a flag.
struct BusyScope {
    EditorLifecycle &lifecycle;
    explicit BusyScope(EditorLifecycle &l) : lifecycle(l) { ++lifecycle.busyDepth; }
    ~BusyScope() { --lifecycle.busyDepth; }
};

} // namespace

class Editor : public QWidget {
public:
    Editor(EditorLifecycle *lifecycle, std::shared_ptr<EditorOwner> owner)
        : QWidget(nullptr, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
          lifecycle_(lifecycle), owner_(std::move(owner))
    {
        setWindowTitle(QStringLiteral("Parv · VST3"));
        // The view is attached by window id, so the widget needs a native window of its own.
        setAttribute(Qt::WA_NativeWindow);
    }
    ~Editor() override
    {
        view = nullptr;
        owner_.reset();
    }

    // True while this window belongs to the current generation and no close is pending. Ask again
    // after each call into the plug-in or Qt, since a callback may have requested a close
    // meanwhile.
    bool usable() const
    {
        return owner_ && owner_->alive && owner_->generation == lifecycle_->generation && !lifecycle_->closeRequested
            && !lifecycle_->closing;
    }
    void viewSize(int width, int height)
    {
        BusyScope busy(*lifecycle_);
        if (!usable() || !view)
            return;
        // canResize is plug-in code and may call back, which is why usable() is checked a second
        // time before the widget is resized.
        bool const resizable = view->canResize() == kResultOk;
        if (!usable())
            return;
        if (resizable)
            resize(width, height);
        else
            setFixedSize(width, height);
    }
    std::shared_ptr<EditorOwner> const &owner() const { return owner_; }

    IPtr<IPlugView> view;
    WId nativeHandle = 0;
    bool resizing = false;
    bool attached = false;
    bool frameSet = false;

protected:
    bool event(QEvent *e) override
    {
        BusyScope busy(*lifecycle_);
        // Events for a window of an older generation must not close the editor that replaced it.
        bool const current = owner_ && owner_->generation == lifecycle_->generation;
        // Losing the native surface takes away the window the view is embedded in, so the editor
        // is marked for closing. The event itself still goes on to QWidget.
        if (e->type() == QEvent::PlatformSurface && nativeHandle != 0 && current
            && static_cast<QPlatformSurfaceEvent *>(e)->surfaceEventType()
                == QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed) {
            lifecycle_->closeRequested = true;
        } else if (e->type() == QEvent::Close && current) {
            // The user's close button: torn down by the next poll, never inside Qt's own event.
            lifecycle_->closeRequested = true;
            e->ignore();
            return true;
        }
        return QWidget::event(e);
    }
    // Passes a new window size to the plug-in, which may first adjust it through
    // checkSizeConstraint. If the adjusted size is out of range, the view is not told.
    void resizeEvent(QResizeEvent *e) override
    {
        BusyScope busy(*lifecycle_);
        QWidget::resizeEvent(e);
        if (!usable() || !view || resizing)
            return;
        // Holds a reference of its own, so the view survives the calls below whatever happens to
        // the member.
        IPtr<IPlugView> held = view;
        // viewSize can resize the widget again and re-enter this method; the flag stops that inner
        // call, so onSize runs once with the final rectangle.
        resizing = true;
        ViewRect rect{0, 0, width(), height()};
        held->checkSizeConstraint(&rect);
        if (usable() && validEditorSize(rect.getWidth(), rect.getHeight())) {
            viewSize(rect.getWidth(), rect.getHeight());
            if (usable())
                held->onSize(&rect);
        }
        resizing = false;
    }

private:
    EditorLifecycle *lifecycle_;
    std::shared_ptr<EditorOwner> owner_;
};

// Only requests a close, when the owner is no longer alive or Qt has given the window another
// native handle than the one recorded at opening. drainEditorClose does the teardown.
void WorkerPlugin::Impl::windowCheck()
{
    if (!editorOwner || editorOwner->generation != editorLifecycle.generation)
        return;
    if (!editorOwner->alive || (editor && editor->nativeHandle != 0 && editor->nativeHandle != editor->effectiveWinId()))
        editorLifecycle.closeRequested = true;
}

// Carries out a requested close once nothing is in progress; otherwise the request stays set for a
// later call. The order matters: the view is detached and loses its frame while the window still
// exists, then the window is deleted, then the run-loop registrations go.
void WorkerPlugin::Impl::drainEditorClose()
{
    EditorLifecycle &l = editorLifecycle;
    if (!l.closeRequested || l.busyDepth != 0 || l.opening || l.closing)
        return;
    // Blocks re-entry, and the editor and owner are taken out of the shared state first, so
    // callbacks raised by the teardown find no editor to act on.
    l.closing = true;
    Editor *window = editor;
    editor = nullptr;
    std::shared_ptr<EditorOwner> owner = std::move(editorOwner);
    if (owner)
        owner->alive = false;
    if (window && window->view) {
        IPtr<IPlugView> view = window->view;
        window->view = nullptr;
        // Each call has its own try block, so an exception from removed() does not skip clearing
        // the frame or deleting the window.
        try {
            if (window->attached)
                view->removed();
        } catch (...) {
            std::fprintf(stderr, "Plugin editor removal threw an exception\n");
        }
        try {
            if (window->frameSet)
                view->setFrame(nullptr);
        } catch (...) {
            std::fprintf(stderr, "Plugin editor frame cleanup threw an exception\n");
        }
    }
    delete window;
    if (handler)
        handler->clearRunLoop();
    // Cleared only now, so a close requested by the teardown itself is dropped with it and does
    // not hit the next editor.
    l.closeRequested = false;
    owner.reset();
    l.closing = false;
}

bool WorkerPlugin::openEditor(std::uint64_t parentWindow, QString &error)
{
    error.clear();
    Impl &p = *d;
    EditorLifecycle &l = p.editorLifecycle;
    // A call made from inside a plug-in or Qt callback is refused, since the teardown below could
    // not run at that point.
    if (l.opening || l.closing || l.busyDepth != 0) {
        error = QStringLiteral("插件原生编辑器正在处理其他操作，请稍后重试");
        return false;
    }
    if (parentWindow != 0) {
        error = QStringLiteral("macOS editor requires a Worker-owned window");
        return false;
    }
    // Finishes a pending close first, so that an editor already marked for closing is not shown
    // again.
    p.windowCheck();
    p.drainEditorClose();
    ++l.busyDepth;
    l.opening = true;
    // Every exit past this point goes through here. The depth and the opening flag are lowered
    // before the drain, which would otherwise return early, so a failed open is torn down before
    // the caller gets its answer.
    auto finish = [&](bool ok) {
        if (!ok)
            l.closeRequested = true;
        --l.busyDepth;
        l.opening = false;
        p.drainEditorClose();
        return ok;
    };
    // Asked after calls that can run foreign code, because a close request or a replaced window
    // may have come in during them.
    auto cancelled = [&] {
        p.windowCheck();
        if (l.closeRequested) {
            error = QStringLiteral("插件原生编辑器打开已取消或所属窗口不可用");
            return true;
        }
        return false;
    };
    auto changed = [&] {
        error = QStringLiteral("插件原生编辑器窗口已改变，请重新打开");
        return finish(false);
    };

    // Skipped when an editor already exists; the call then only shows and raises its window.
    if (!p.editor) {
        if (!p.controller) {
            error = QStringLiteral("插件未提供编辑器控制器，可使用参数界面");
            return finish(false);
        }
        // The new number makes owners from earlier openings stale, so their windows no longer
        // count as current.
        ++l.generation;
        p.editorOwner = std::make_shared<EditorOwner>(EditorOwner{l.generation, true});
        // owned takes over the reference createView returned, without adding another.
        IPtr<IPlugView> view = owned(p.controller->createView(Vst::ViewType::kEditor));
        if (cancelled())
            return finish(false);
        // Editors embed only into X11 windows; the offscreen platform has none to give.
        bool const x11 = QGuiApplication::platformName() == QLatin1String("xcb");
        if (!view || !x11 || view->isPlatformTypeSupported(kPlatformTypeX11EmbedWindowID) != kResultOk) {
            error = QStringLiteral("插件未提供受支持的原生编辑器，可使用参数界面");
            return finish(false);
        }
        if (cancelled())
            return finish(false);
        // DPF views answer 0 x 0 until they have a frame: frame first, then ask the size.
        view->setFrame(p.handler.get());
        ViewRect size{};
        bool const sized = view->getSize(&size) == kResultOk && validEditorSize(size.getWidth(), size.getHeight());
        if (cancelled()) {
            // No Editor holds the view yet, so the teardown would not find it; the frame has to be
            // cleared by hand here.
            view->setFrame(nullptr);
            return finish(false);
        }
        if (!sized) {
            view->setFrame(nullptr);
            error = QStringLiteral("插件原生编辑器尺寸无效，已拒绝打开");
            return finish(false);
        }
        p.editor = new Editor(&l, p.editorOwner);
        // From here on drainEditorClose clears the frame, as this flag tells it to.
        p.editor->frameSet = true;
        p.editor->nativeHandle = p.editor->winId();
        p.editor->view = view;
        // Keeps the resize events of the first sizing and showing from reaching onSize before the
        // view is attached.
        p.editor->resizing = true;
        p.editor->viewSize(size.getWidth(), size.getHeight());
        p.editor->show();
        p.editor->resizing = false;
        // Showing may have made Qt recreate the native window. The view must not be attached to
        // the old id.
        if (p.editor->effectiveWinId() != p.editor->nativeHandle)
            return changed();
        if (cancelled())
            return finish(false);
        // Recorded so that the teardown calls removed() only on a view that was really attached.
        p.editor->attached = view->attached(reinterpret_cast<void *>(p.editor->nativeHandle),
                                 kPlatformTypeX11EmbedWindowID)
            == kResultOk;
        if (!p.editor->attached) {
            error = QStringLiteral("插件原生编辑器附着失败，已拒绝打开");
            return finish(false);
        }
    }
    p.editor->show();
    if (cancelled())
        return finish(false);
    if (p.editor->effectiveWinId() != p.editor->nativeHandle)
        return changed();
    p.editor->raise();
    p.editor->activateWindow();
    if (cancelled())
        return finish(false);
    if (!p.editor->isVisible()) {
        error = QStringLiteral("插件原生编辑器未能显示，请重新打开");
        return finish(false);
    }
    return finish(true);
}

// If a callback is running further up the stack, the drain does nothing and the request waits for
// the next poll.
void WorkerPlugin::closeEditor()
{
    d->requestEditorClose();
    d->drainEditorClose();
}

// Does the periodic upkeep between two close checks. The second check runs after the scope has
// ended, so a close requested by the plug-in during the upkeep is normally carried out in the same
// poll.
void WorkerPlugin::pollController()
{
    Impl &p = *d;
    p.windowCheck();
    p.drainEditorClose();
    {
        BusyScope busy(p.editorLifecycle);
        // Restarts a plug-in raised from inside process are resolved here, on the main thread.
        if (std::uint32_t const deferred = p.deferredRestartFlags.exchange(0, std::memory_order_acq_rel))
            p.restartOnMainThread(deferred);
        p.drainReturned();
        if (p.processor) {
            // With a stored latency of 64 and a plug-in now answering 128, the bit is added to
            // those already waiting. The stored value is not updated here, so the bit is raised
            // again on each poll while the two differ.
            if (p.processor->getLatencySamples() != p.latency)
                p.restartFlags.fetch_or(LatencyChanged, std::memory_order_acq_rel);
            p.tailFrames.store(p.processor->getTailSamples(), std::memory_order_relaxed);
        }
    }
    p.windowCheck();
    p.drainEditorClose();
}

// Handles a resize asked for by the plug-in. The size is checked before the window changes, and a
// request made during another resize gets kResultFalse.
tresult PLUGIN_API WorkerPlugin::Impl::Handler::resizeView(IPlugView *view, ViewRect *newSize)
{
    if (!onMainThread())
        return kResultFalse;
    Impl &p = *impl_;
    BusyScope busy(p.editorLifecycle);
    if (!p.editor || !newSize || !p.editor->usable() || view != p.editor->view.get())
        return kInvalidArgument;
    if (!validEditorSize(newSize->getWidth(), newSize->getHeight()))
        return kInvalidArgument;
    if (p.editor->resizing)
        return kResultFalse;
    // The window's own resizeEvent sees this flag and stays out, so the view gets its onSize from
    // here and not twice.
    p.editor->resizing = true;
    p.editor->viewSize(newSize->getWidth(), newSize->getHeight());
    tresult const result = p.editor && p.editor->usable() ? view->onSize(newSize) : kResultFalse;
    if (p.editor)
        p.editor->resizing = false;
    return result;
}

// Linux run loop: file descriptors and timers of the editor, served on the main thread.

tresult PLUGIN_API WorkerPlugin::Impl::Handler::registerEventHandler(Linux::IEventHandler *handler,
    Linux::FileDescriptor fd)
{
    if (!handler || fd < 0 || !onMainThread())
        return kInvalidArgument;
    // The notifier has no parent; it lives until the handler is unregistered or clearRunLoop drops
    // it.
    auto *notifier = new QSocketNotifier(fd, QSocketNotifier::Read);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [handler, fd] { handler->onFDIsSet(fd); });
    events_.push_back({handler, notifier});
    return kResultOk;
}

// Removes all descriptors registered for this handler, not just the first.
tresult PLUGIN_API WorkerPlugin::Impl::Handler::unregisterEventHandler(Linux::IEventHandler *handler)
{
    bool found = false;
    for (auto it = events_.begin(); it != events_.end();) {
        if (it->handler == handler) {
            it->notifier->setEnabled(false);
            // The plug-in may unregister from inside onFDIsSet, while this notifier is still
            // emitting, so it is disabled now and deleted later.
            it->notifier->deleteLater();
            it = events_.erase(it);
            found = true;
        } else {
            ++it;
        }
    }
    return found ? kResultOk : kInvalidArgument;
}

tresult PLUGIN_API WorkerPlugin::Impl::Handler::registerTimer(Linux::ITimerHandler *handler,
    Linux::TimerInterval milliseconds)
{
    if (!handler || milliseconds == 0 || !onMainThread())
        return kInvalidArgument;
    auto *timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, timer, [handler] { handler->onTimer(); });
    // QTimer takes an int, so the interval is capped at 1073741824 ms, about 12 days, to fit.
    timer->start(int(std::min<Linux::TimerInterval>(milliseconds, 1u << 30)));
    timers_.push_back({handler, timer});
    return kResultOk;
}

tresult PLUGIN_API WorkerPlugin::Impl::Handler::unregisterTimer(Linux::ITimerHandler *handler)
{
    bool found = false;
    for (auto it = timers_.begin(); it != timers_.end();) {
        if (it->handler == handler) {
            it->timer->stop();
            // Deferred because the call may come from inside this timer's own onTimer.
            it->timer->deleteLater();
            it = timers_.erase(it);
            found = true;
        } else {
            ++it;
        }
    }
    return found ? kResultOk : kInvalidArgument;
}

// Touches only the Qt objects and never the handler pointers, which may already be dangling once
// the view is gone.
void WorkerPlugin::Impl::Handler::clearRunLoop()
{
    for (auto &event : events_) {
        event.notifier->setEnabled(false);
        event.notifier->deleteLater();
    }
    events_.clear();
    for (auto &timer : timers_) {
        timer.timer->stop();
        timer.timer->deleteLater();
    }
    timers_.clear();
}

} // namespace parv::plugin
