// The engine IO self test: the engine's contracts without devices, and the other self tests in their fixed order.
// Contracts whose checks are not built yet are named and make the run fail rather than pass unchecked.

#include "selftest/SelfTestSupport.h"

#include "selftest/BindingRouteContracts.h"
#include "selftest/OutputMixerEffectContracts.h"
#include "selftest/SafetyTelemetryContracts.h"
#include "selftest/SessionSceneContracts.h"

#include "audio/AudioRateSelfTest.h"
#include "audio/WasapiAudio.h"
#include "control/RequestAdmission.h"
#include "runtime/Runtime.h"
#include "sources/ExternalMusic.h"

#include <QJsonValue>

#include <functional>
#include <memory>

namespace parv::engine {

namespace {

const char *const FailedLine = "engine panel contract failed at line %d\n";

// PARV_TEST_SKIP_UNIX_SOCKET holding the integer 1: the root's file system cannot hold local sockets.
bool socketsSkipped()
{
    return qgetenv("PARV_TEST_SKIP_UNIX_SOCKET") == "1";
}

// The engine store of the isolated root, cleared, with the legacy safety keys the first runtime migrates.
bool settingsStoreFixture()
{
    QSettings store(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Parv"), QStringLiteral("Engine"));
    if (store.format() != QSettings::IniFormat)
        return false;
    store.clear();
    store.setValue(QStringLiteral("safety/emergency"), true);
    store.setValue(QStringLiteral("safety/micMuted"), true);
    store.sync();
    return store.status() == QSettings::NoError;
}

bool requestIdRule()
{
    struct Case {
        QJsonValue id;
        double last;
        bool fresh;
    };
    const Case cases[] = {
        {1, 0, true},    {1, 1, false}, {0, 0, false}, {1.5, 0, false}, {9007199254740992.0, 0, false},
        {QStringLiteral("1"), 0, false},
    };
    for (const Case &c : cases)
        PARV_SELFTEST_CHECK(control::freshRequestId(c.id, c.last) == c.fresh, FailedLine);
    return true;
}

bool stateBroadcast()
{
    if (socketsSkipped()) {
        std::fputs("SKIP state-broadcast IPC: test root filesystem does not support Unix sockets\n", stderr);
        return true;
    }
    return Runtime::stateBroadcastSelfTest();
}

} // namespace

bool Runtime::selfTest()
{
    // Before anything else: outside isolation a later step would clear the real user's settings.
    PARV_SELFTEST_CHECK(selftest::isolated(), FailedLine);

    // The steps in their fixed order. A failing step ends the run with its line; a step whose checks are not
    // built yet is named and the run goes on, so the built ones still run, but the whole test cannot pass.
    struct Step {
        int line;
        const char *missing; // the contract not built yet, or null
        std::function<bool()> run;
    };
    // The runtime the later steps share, built on what the earlier runtimes left in the store; it goes with the
    // run, whichever way the run ends.
    std::unique_ptr<Runtime> longLived;
    const auto onLongLived = [&longLived](bool (*check)(Runtime &)) {
        return [&longLived, check] {
            if (!longLived)
                longLived = std::make_unique<Runtime>(nullptr, false);
            return check(*longLived);
        };
    };
    const Step steps[] = {
        {__LINE__, nullptr, &Runtime::tuningSelfTest},
        {__LINE__, nullptr, &settingsStoreFixture},
        {__LINE__, nullptr, &selftest::safetySwitchesAndWorkspace},
        {__LINE__, nullptr, &selftest::liveOutputStatus},
        {__LINE__, nullptr, &Runtime::routingSafetySelfTest},
        {__LINE__, nullptr, &audioRateSelfTest},
        {__LINE__, nullptr, &WasapiAudio::selfTest},
        {__LINE__, nullptr, &ExternalMusic::selfTest},
        {__LINE__, nullptr, &Runtime::voiceParametersSelfTest},
        {__LINE__, nullptr, &Runtime::sceneSettingsSelfTest},
        {__LINE__, nullptr, &stateBroadcast},
        {__LINE__, nullptr, &selftest::effectTelemetryContracts},
        {__LINE__, nullptr, &selftest::bindingsPreviewAndAudioMode},
        {__LINE__, nullptr, &selftest::effectRoutesAndVoices},
        {__LINE__, nullptr, &requestIdRule},
        {__LINE__, nullptr, onLongLived(&selftest::sessionPresetAndSceneContracts)},
        {__LINE__, nullptr, &selftest::outputFlushes},
        {__LINE__, nullptr, &selftest::fixedMixer},
        {__LINE__, nullptr, onLongLived(&selftest::levelsAndCaptureStarts)},
        {__LINE__, nullptr, onLongLived(&selftest::effectFiles)},
    };
    bool complete = true;
    for (const Step &step : steps) {
        if (step.missing) {
            selftest::notBuilt(step.missing);
            complete = false;
            continue;
        }
        if (!selftest::Checks::holds(step.run())) {
            std::fprintf(stderr, FailedLine, step.line);
            return false;
        }
    }
    // The control socket's admission and controller loss come last.
    PARV_SELFTEST_CHECK(onLongLived(&Runtime::controlSocketContract)(), FailedLine);
    return complete;
}

} // namespace parv::engine
