// A request line as the control socket reads it: framing, JSON, admission, then the dispatcher with the
// engine's own instance and owner generation filled in, so that every operation's argument checks are
// reached. One in-process runtime serves every input.

#include "FuzzSupport.h"

#include "control/ControlFraming.h"
#include "control/ControlState.h"
#include "control/RequestAdmission.h"
#include "runtime/Runtime.h"

#include <QJsonDocument>

#include <memory>

using namespace parv::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    parv::fuzz::initialiseApplication();
    static auto runtime = std::make_unique<Runtime>(nullptr, false);

    QByteArray buffer = parv::fuzz::bytesOf(data, size);
    QByteArray line;
    if (control::cutLine(buffer, line) != control::Cut::Line)
        return 0;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return 0;

    QJsonObject request = document.object();
    const ControlState &control = runtime->controlState();
    control::Request admitted;
    control::admitRequest(request, control.engineInstance, 1, 0, admitted);

    request.insert(QStringLiteral("engineInstance"), control.engineInstance);
    request.insert(QStringLiteral("ownerGeneration"), QStringLiteral("1"));
    if (!control::admitRequest(request, control.engineInstance, 1, 0, admitted).isEmpty())
        return 0;
    if (admitted.op == QLatin1String("shutdown"))
        return 0; // it only schedules the end of an event loop this harness never runs
    const QJsonObject reply = runtime->command(admitted.op, admitted.args);
    control::packet(control::ack(reply, request.value(QStringLiteral("id")), control.engineInstance, 1, 0));
    return 0;
}
