#include <QCoreApplication>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Parv.Engine"));
    QCoreApplication::setOrganizationName(QStringLiteral("Parv"));
    return 0;
}
