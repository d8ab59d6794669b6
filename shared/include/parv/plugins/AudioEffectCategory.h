#pragma once

// Whether a VST3 class is an audio effect, judged by its category strings. The engine's scanner and the
// plug-in worker compile this one function so that both sides keep and refuse the same classes.

#include <cstddef>
#include <string_view>

namespace parv::plugin {

namespace detail {

inline bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

} // namespace detail

// True for category "Audio Module Class" with a sub-category list of 1 to 128 bytes whose "|"-separated
// tokens are all non-blank printable ASCII (spaces trimmed), with a token "Fx" and none "Instrument"
// (any case). Tokens are judged left to right: a bad token refuses even after an "Fx".
inline bool isVst3AudioEffect(std::string_view category, std::string_view subCategories)
{
    if (category != std::string_view("Audio Module Class"))
        return false;
    if (subCategories.empty() || subCategories.size() > 128)
        return false;
    bool effect = false;
    std::size_t start = 0;
    while (true) {
        std::size_t const bar = subCategories.find('|', start);
        std::string_view token = subCategories.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
        while (!token.empty() && token.front() == ' ')
            token.remove_prefix(1);
        while (!token.empty() && token.back() == ' ')
            token.remove_suffix(1);
        if (token.empty())
            return false;
        for (char c : token) {
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
                return false;
        }
        if (detail::equalsIgnoringAsciiCase(token, "Instrument"))
            return false;
        if (detail::equalsIgnoringAsciiCase(token, "Fx"))
            effect = true;
        if (bar == std::string_view::npos)
            break;
        start = bar + 1;
    }
    return effect;
}

} // namespace parv::plugin
