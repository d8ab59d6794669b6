/*
 * Checks which pairs of category and sub-category text isVst3AudioEffect accepts. The tables pin
 * down both the token rules and the treatment of the texts as counted bytes.
 */
#include <gtest/gtest.h>

#include <parv/plugins/AudioEffectCategory.h>

#include <string>

using parv::plugin::isVst3AudioEffect;

TEST(AudioEffectCategory, SubCategoryTokens)
{
    struct Case {
        std::string subCategories;
        bool effect;
    };
    // An Fx token in either letter case is needed, and an Instrument token anywhere overrules it.
    // Outer spaces are tolerated, while an empty or blank token, a control character or a
    // non-ASCII byte refuses the whole text.
    Case const cases[] = {
        {"Fx", true},
        {"Fx|Delay", true},
        {" Fx", true},
        {"Fx ", true},
        {"EQ|fx", true},
        {"Fx|Dynamics|Mono", true},
        {"FX|Stereo", true},
        {"Instrument|Fx", false},
        {"Fx|Instrument", false},
        {"Fx|instrument", false},
        {"Fx|", false},
        {"|Fx", false},
        {"Fx||Delay", false},
        {"Fx|   ", false},
        {"Fx|D\xc3\xa9lay", false},
        {"Fx|De\tlay", false},
        {"Delay", false},
        {"Fxx", false},
        {"", false},
        {"Fx|" + std::string(125, 'a'), true},   // 128 bytes
        {"Fx|" + std::string(126, 'a'), false},  // 129 bytes
    };
    for (auto const &c : cases)
        EXPECT_EQ(isVst3AudioEffect("Audio Module Class", c.subCategories), c.effect) << '"' << c.subCategories << '"';
}

TEST(AudioEffectCategory, CategoryMustBeExact)
{
    EXPECT_FALSE(isVst3AudioEffect("audio module class", "Fx"));
    EXPECT_FALSE(isVst3AudioEffect("Component Controller Class", "Fx"));
    // The visible text has 18 bytes; the explicit length 19 takes in the NUL, which a plain
    // literal would drop.
    EXPECT_FALSE(isVst3AudioEffect(std::string_view("Audio Module Class\0", 19), "Fx"));
    // Byte strings, not C strings: an embedded NUL is an unprintable character.
    EXPECT_FALSE(isVst3AudioEffect("Audio Module Class", std::string_view("Fx\0", 3)));
}
