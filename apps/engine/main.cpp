#include "control/EngineMain.h"
#include "media/MediaBackend.h"

#include <QCoreApplication>

int main(int argc, char **argv)
{
    parv::platform::selectMediaBackend();
    QCoreApplication app(argc, argv);
    // Both names come before the options: isolation requires them.
    QCoreApplication::setApplicationName(QStringLiteral("Parv.Engine"));
    QCoreApplication::setOrganizationName(QStringLiteral("Parv"));
    return parv::engine::runEngine(app);
}
