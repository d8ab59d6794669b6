#pragma once

// After the service starts listening, moves the macOS default output to the live device once system
// capture is ready, confirms the switch and rolls it back when capture never comes. Main thread; the
// capture thread only queues a run.

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>

#include <functional>

class QTimer;

namespace parv::engine {

class StartupOutputConfirmation : public QObject
{
    Q_OBJECT

public:
    // capturePhase: 0 none, 1 prepared and waiting, 2 admitted, 3 restart required, 4 failed or not prepared.
    StartupOutputConfirmation(std::function<int()> capturePhase, QByteArray startDefaultUid, QByteArray physicalUid,
                              QObject *parent = nullptr);

    void start();           // the 200 ms timer
    void stopTimer();
    void queueStep();       // safe from any thread: one run on this object's thread
    void step();            // one confirmation run
    bool active() const;
    bool selected() const { return selected_; }

private:
    void rollBack();

    std::function<int()> capturePhase_;
    QByteArray startDefaultUid_;
    QByteArray physicalUid_;
    QByteArray liveUid_;
    bool selected_ = false;
    QElapsedTimer selectionClock_;
    QElapsedTimer unpreparedClock_;
    QTimer *timer_;
};

} // namespace parv::engine
