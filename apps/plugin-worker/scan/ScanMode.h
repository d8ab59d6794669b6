#pragma once

class QJsonObject;
class QString;

namespace parv::plugin {

// Scan mode after mode selection: checks the command line, scans and writes the result file; returns
// the exit status (0 written, 2 command line, 3 result too large, 4 not written).
int runScanMode(int argc, char **argv);
// Writes the compact result with "protocol" 1 through a save file; the exit status as above.
int writeScanResult(QJsonObject result, QString const &resultPath);

} // namespace parv::plugin
