// Every per-frame effect processor accepts exactly the rates 8000..96000 and names the rule when not.

#include "effects/AdaptiveEqProcessor.h"
#include "effects/SoftClipProcessor.h"
#include "effects/StereoProcessor.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace {

// Gives the exception text, or an empty string when construction succeeds. Only invalid_argument
// is caught, so another exception type escapes and fails the test.
template <class P>
std::string constructionError(int rate)
{
    try {
        P p(rate);
        return "";
    } catch (const std::invalid_argument &e) {
        return e.what();
    }
}

TEST(EffectProcessorRates, OnlyEightToNinetySixKilohertz)
{
    // One signature for three unrelated types lets a single loop hold them all to the same limits.
    const std::function<std::string(int)> makers[] = {constructionError<parv::effects::StereoProcessor>,
                                                      constructionError<parv::effects::SoftClipProcessor>,
                                                      constructionError<parv::effects::AdaptiveEqProcessor>};
    for (const auto &make : makers) {
        for (int rate : {8000, 44100, 96000})
            EXPECT_EQ(make(rate), "") << rate;
        // 7999 and 96001 sit one step outside the limits. Comparing the full text makes the
        // wording part of the contract.
        for (int rate : {7999, 96001, 0, -48000})
            EXPECT_EQ(make(rate), "effect sample rate must be 8000..96000") << rate;
    }
}

} // namespace
