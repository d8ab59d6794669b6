// The engine's command-line self tests. Contracts whose checks are not built yet fail rather than pass
// without having checked anything.

#include "audio/AudioRateSelfTest.h"
#include "runtime/Runtime.h"

#include <QSettings>
#include <QStandardPaths>

#include <cstdio>

namespace parv::engine {

namespace {

bool notBuilt(const char *name)
{
    std::fprintf(stderr, "%s: its contract checks are not built yet\n", name);
    return false;
}

// The isolated regression environment must be in force: nothing may touch the real user's settings.
bool isolated()
{
    return QSettings::defaultFormat() == QSettings::IniFormat && QStandardPaths::isTestModeEnabled();
}

} // namespace

bool Runtime::selfTest()
{
    // Its steps in their fixed order. A failing step ends the run with its line; a step whose checks are not
    // built yet is named and the run goes on, so the built ones still run, but the whole test cannot pass.
    struct Step {
        int line;
        const char *missing; // the contract not built yet, or null
        bool (*run)();
    };
    const Step steps[] = {
        {__LINE__, nullptr, &isolated},
        {__LINE__, "Smart tuning transaction self-test", nullptr},
        {__LINE__, "Settings store fixture and safety switches", nullptr},
        {__LINE__, "Routing safety self-test", nullptr},
        {__LINE__, nullptr, &audioRateSelfTest},
        {__LINE__, "Audio host self-test", nullptr},
        {__LINE__, "External music self-test", nullptr},
        {__LINE__, "Voice parameters self-test", nullptr},
        {__LINE__, "Scene settings self-test", nullptr},
        {__LINE__, "State broadcast self-test", nullptr},
        {__LINE__, "Engine panel contracts", nullptr},
    };
    bool complete = true;
    for (const Step &step : steps) {
        if (step.missing) {
            notBuilt(step.missing);
            complete = false;
            continue;
        }
        if (!step.run()) {
            std::fprintf(stderr, "engine panel contract failed at line %d\n", step.line);
            return false;
        }
    }
    return complete;
}

bool Runtime::sceneSettingsSelfTest()
{
    return notBuilt("Scene settings self-test");
}

bool Runtime::tuningSelfTest()
{
    return notBuilt("Smart tuning transaction self-test");
}

bool Runtime::routingSafetySelfTest()
{
    return notBuilt("Routing safety self-test");
}

} // namespace parv::engine
