/*
 * Builds bundle paths and class ids for the test module and models its delay, so that tests can
 * compute the output they expect.
 */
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

// At latency 32 the shift is 64 samples, so sample 0 comes from previous[size - 64]; previous
// needs at least 64 samples.
std::vector<float> heardLate(std::vector<float> const &previous, std::vector<float> const &current)
{
    std::size_t const shift = 2 * std::size_t(kTestModuleLatency);
    std::vector<float> heard(current.size());
    for (std::size_t i = 0; i < current.size(); ++i)
        heard[i] = i >= shift ? current[i - shift] : previous[previous.size() + i - shift];
    return heard;
}

} // namespace parv::plugin::testing
