#include "TestModule.h"

#include <QByteArray>

namespace parv::plugin::testing {

QString testModule(char const *name)
{
    return QStringLiteral(PARV_TEST_VST3_DIR "/%1.vst3").arg(QLatin1String(name));
}

QString testClass(int index, int shape)
{
    QByteArray id("ParvTestClassA");
    id.append(char(index));
    id.append(char(shape));
    return QString::fromLatin1(id.toHex().toUpper());
}

} // namespace parv::plugin::testing
