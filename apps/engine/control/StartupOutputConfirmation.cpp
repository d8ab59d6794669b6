/*
 * Switches the default output once and polls until that switch is confirmed, given up or undone.
 * No output is selected until the phase reads 1 or 2. Later runs first compare the current default
 * with the remembered uid, then let phase 2 confirm, phase 1 wait, and phase 4 wait for a bounded
 * time before a rollback. Each decision stops the timer, and step() does nothing without it, so
 * queued runs count only between start() and the decision.
 */
#include "control/StartupOutputConfirmation.h"

#include "audio/DefaultOutput.h"
#include "base/LiveDevice.h"

#include <QMetaObject>
#include <QTimer>

namespace parv::engine {

namespace {

// Limit for one stretch of phase 4; at the 200 ms interval that is about 25 timer runs.
constexpr qint64 UnpreparedLimitMs = 5000;

} // namespace

StartupOutputConfirmation::StartupOutputConfirmation(std::function<int()> capturePhase, QByteArray startDefaultUid,
                                                     QByteArray physicalUid, QObject *parent)
    : QObject(parent), capturePhase_(std::move(capturePhase)), startDefaultUid_(std::move(startDefaultUid)),
      physicalUid_(std::move(physicalUid)), timer_(new QTimer(this))
{
    timer_->setInterval(200);
    connect(timer_, &QTimer::timeout, this, &StartupOutputConfirmation::step);
}

void StartupOutputConfirmation::start()
{
    timer_->start();
}

void StartupOutputConfirmation::stopTimer()
{
    timer_->stop();
}

bool StartupOutputConfirmation::active() const
{
    return timer_->isActive();
}

void StartupOutputConfirmation::queueStep()
{
    QMetaObject::invokeMethod(this, &StartupOutputConfirmation::step, Qt::QueuedConnection);
}

void StartupOutputConfirmation::rollBack()
{
    QString error;
    if (!platform::mac::restorePhysicalDefaultPlaybackOutput(physicalUid_, error))
        qWarning("Parv startup output rollback: %s", qUtf8Printable(error));
}

void StartupOutputConfirmation::step()
{
    // The first decision stops the timer for good; later queued runs do nothing.
    if (!timer_->isActive())
        return;
    const int phase = capturePhase_();

    if (selected_) {
        if (platform::mac::defaultOutputUid() != liveUid_) {
            timer_->stop(); // the user chose another output: nothing to restore
            return;
        }
    } else {
        // Phases 0, 3 and 4 wait here without a limit, since nothing has been switched that would
        // need undoing.
        if (phase != 1 && phase != 2)
            return;
        QString error;
        if (!platform::mac::selectParvDefaultOutput(startDefaultUid_, error)) {
            timer_->stop();
            qWarning("Parv startup output selection: %s", qUtf8Printable(error));
            rollBack();
            return;
        }
        liveUid_ = platform::mac::usableLiveDeviceUid(platform::mac::inspectLiveDevice());
        if (platform::mac::defaultOutputUid() != liveUid_) {
            timer_->stop();
            return;
        }
        selected_ = true;
        selectionClock_.start();
        qInfo("Parv startup output selected; confirming capture");
    }

    switch (phase) {
    case 1:
        // Phase 1 restarts the count: after 3 s in phase 4 and one run in phase 1, phase 4 gets
        // its full 5 s again.
        unpreparedClock_.invalidate();
        return;
    case 2:
        qInfo("Parv startup output confirmed after %lld ms", selectionClock_.elapsed());
        timer_->stop();
        return;
    case 4:
        if (!unpreparedClock_.isValid())
            unpreparedClock_.start();
        if (unpreparedClock_.elapsed() < UnpreparedLimitMs)
            return;
        break;
    // After the switch, phases 0 and 3 roll back at once.
    default:
        break;
    }
    timer_->stop();
    qWarning("Parv startup output confirmation ended: phase=%d elapsed=%lld ms", phase, selectionClock_.elapsed());
    rollBack();
}

} // namespace parv::engine
