// The executable headers a module's admission reads: Mach-O fat and thin, PE and ELF.

#include "FuzzSupport.h"

#include "plugins/scan/ExecutableHeaders.h"

#include <QFile>
#include <QTemporaryDir>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QTemporaryDir folder;
    const QString path = folder.path() + "/image";
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    file.write(parv::fuzz::bytesOf(data, size));
    file.close();
    parv::engine::scan::machArchitectures(path);
    parv::engine::scan::peArchitecture(path);
    parv::engine::scan::elfArchitecture(path);
    return 0;
}
