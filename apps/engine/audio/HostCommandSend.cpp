// Control thread: queueing a command for the producer and waiting for it to be applied.

#include "audio/realtime/WasapiAudioData.h"

namespace parv::engine {

bool WasapiAudio::Data::send(Command, QString &error, bool *queued)
{
    if (queued)
        *queued = false;
    error = QStringLiteral("原生音频线程未运行");
    return false;
}

void WasapiAudio::Data::signalCommand()
{
    wake.release();
}

} // namespace parv::engine
