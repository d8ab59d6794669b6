#pragma once

// The one VST3 plug-in instance a serving worker hosts. Everything runs on the worker's main thread except
// process, flushParameters, restartFlags and tailFrames, which the audio thread calls.

#include <parv/plugins/Protocol.h>

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <memory>

namespace parv::plugin {

namespace protocol = ::parv::plugins::protocol;

class WorkerPlugin {
public:
    WorkerPlugin();
    ~WorkerPlugin();
    WorkerPlugin(WorkerPlugin const &) = delete;
    WorkerPlugin &operator=(WorkerPlugin const &) = delete;

    // Opens the class of the module; a failed open leaves the object as it was.
    bool open(QString const &modulePath, QString const &classId, int sampleRate, int maxFrames, bool sidechain,
        QString &error);
    // Does not clear `error` first.
    bool activate(bool active, QString &error);
    bool reconfigure(QString &error);
    QJsonObject info();
    std::uint32_t restartFlags() const;
    std::uint32_t tailFrames() const;
    std::uint64_t parameterRevision() const;
    // The plug-in broke a processing rule; cleared only by a successful set-up.
    bool faulted() const noexcept;

    // Audio thread. Interleaved stereo in, sidechain and out; false (silent output) when the block was
    // not processed.
    bool process(float const *input, float const *sidechain, float *output, int frames) noexcept;
    bool parameter(std::uint32_t id, double value, std::int32_t offset, QString &error);
    // Audio thread while the stream is held: delivers pending requests in zero-frame calls.
    bool flushParameters() noexcept;

    QJsonObject saveState(QString &error);
    QJsonObject snapshotActiveState(protocol::ActiveStateHeader &header, QString &error);
    bool restoreState(QJsonObject const &state, QString &error);

    bool openEditor(std::uint64_t parentWindow, QString &error);
    void closeEditor();
    void pollController();

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

} // namespace parv::plugin
