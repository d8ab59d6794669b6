#pragma once

#include <array>

namespace parv::opensource {

// One parameter of the reverb module: its key (also the reverb's own parameter name), Chinese label,
// unit ("gain" marks a linear amplitude factor; empty when it has none), range and default.
struct ReverbParameter {
    const char *key;
    const char *label; // UTF-8; the minus sign of "rt20" is U+2212
    const char *unit;
    double minimum;
    double maximum;
    double defaultValue;
};

// The reverb's parameter table; a parameter event's id is the row index.
inline constexpr std::array<ReverbParameter, 10> ReverbParameters{{
    {"dry", "干声", "gain", 0.0, 4.0, 1.0},
    {"wet", "混响", "gain", 0.0, 4.0, 0.5},
    {"roomMs", "空间大小", "ms", 10.0, 200.0, 80.0},
    {"rt20", "衰减至 −20 dB", "s", 0.01, 30.0, 1.0},
    {"early", "早期反射", "", 0.0, 2.5, 1.5},
    {"detune", "调制速率", "", 0.0, 50.0, 2.0},
    {"lowCutHz", "低切", "Hz", 10.0, 500.0, 80.0},
    {"highCutHz", "高切", "Hz", 1000.0, 20000.0, 12000.0},
    {"lowDampRate", "低频衰减", "", 1.0, 10.0, 1.5},
    {"highDampRate", "高频衰减", "", 1.0, 10.0, 2.5},
}};

} // namespace parv::opensource
