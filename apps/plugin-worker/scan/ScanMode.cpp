/*
 * Runs one module scan from the command line and leaves its outcome as a JSON file. runScanMode
 * checks the arguments, calls scanModule and hands the object to writeScanResult. An exception
 * from the scan becomes an ordinary result with "ok" false, so the exit status speaks only of the
 * command line and the writing.
 */
#include "scan/ScanMode.h"

#include "scan/ModuleScan.h"

#include <parv/plugins/Protocol.h>

#include <QApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <exception>

namespace parv::plugin {

namespace protocol = ::parv::plugins::protocol;

namespace {

constexpr qsizetype MaxResultBytes = 16777216;

} // namespace

int writeScanResult(QJsonObject result, QString const &resultPath)
{
    result.insert("protocol", 1);
    QByteArray const text = QJsonDocument(result).toJson(QJsonDocument::Compact);
    if (text.size() > MaxResultBytes)
        return protocol::ExitTransport;
    // QSaveFile writes to a temporary file and replaces the target only in commit(), so a reader
    // of resultPath does not see half a result.
    QSaveFile file(resultPath);
    if (!file.open(QIODevice::WriteOnly))
        return protocol::ExitResultNotWritten;
    if (file.write(text) != text.size()) {
        file.cancelWriting();
        return protocol::ExitResultNotWritten;
    }
    return file.commit() ? protocol::ExitDone : protocol::ExitResultNotWritten;
}

int runScanMode(int argc, char **argv)
{
    // A scan never shows a window, whatever display the environment offers.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QStringList const arguments = QCoreApplication::arguments();
    // Five arguments or seven are accepted; with seven, the last two are not looked at here.
    if ((arguments.size() != 5 && arguments.size() != 7) || arguments.at(1) != QLatin1String("--scan")
        || arguments.at(3) != QLatin1String("--result"))
        return protocol::ExitCommandLine;
    QString const modulePath = QFileInfo(arguments.at(2)).absoluteFilePath();
    QJsonObject result;
    try {
        result = scanModule(modulePath);
    } catch (std::exception const &e) {
        result = QJsonObject{{"ok", false}, {"reason", "exception"}, {"error", QString::fromUtf8(e.what())}};
    } catch (...) {
        result = QJsonObject{{"ok", false}, {"reason", "exception"}, {"error", "unknown C++ exception"}};
    }
    return writeScanResult(result, arguments.at(4));
}

} // namespace parv::plugin
