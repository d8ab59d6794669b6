/*
 * Sets up one process-wide QCoreApplication whose settings go to a temporary folder, and turns raw
 * fuzzer bytes into a QByteArray or a JSON object.
 */
#include "FuzzSupport.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace parv::fuzz {

void initialiseApplication()
{
    // QCoreApplication keeps references to argc and argv, so they are static and live as long as
    // it does.
    static int argc = 1;
    static char name[] = "ParvFuzz";
    static char *argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
    static QTemporaryDir settings;
    // A static initialiser runs on the first call alone, so later inputs reuse the same settings
    // folder.
    static const bool once = [] {
        QCoreApplication::setApplicationName(QStringLiteral("Parv.Engine"));
        QCoreApplication::setOrganizationName(QStringLiteral("Parv"));
        QStandardPaths::setTestModeEnabled(true);
        QSettings::setDefaultFormat(QSettings::IniFormat);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, settings.path());
        return true;
    }();
    (void)once;
}

QByteArray bytesOf(const uint8_t *data, size_t size)
{
    // Makes a deep copy, so the result does not depend on the fuzzer's buffer.
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
}

QJsonObject objectOf(const uint8_t *data, size_t size)
{
    return QJsonDocument::fromJson(bytesOf(data, size)).object();
}

} // namespace parv::fuzz
