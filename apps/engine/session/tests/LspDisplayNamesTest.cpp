/*
 * Checks the Chinese display names given to the parameters and list items of the LSP modules.
 * openSourceParameterName takes a key and the library's own name, and returns that name when
 * neither table nor pattern knows the key. openSourceItemName takes just the item text, translates
 * it whole or piece by piece, and returns it unchanged when nothing applies. Both tests walk a
 * table of input and expected text.
 */
#include "session/LspDisplayNames.h"
#include "session/tests/QtPrinters.h"

#include <gtest/gtest.h>

using parv::engine::openSourceItemName;
using parv::engine::openSourceParameterName;

TEST(LspDisplayNames, ParametersByTablePatternOrLibraryName)
{
    const struct {
        const char *key;
        const char *expected;
    } cases[] = {
        {"rt", "释放时间"}, {"at", "启动时间"}, {"kn", "软拐点"}, {"g_in", "输入增益"}, {"bypass", "旁通"},
        {"blend", "匹配比例"}, {"fft_sz", "FFT 大小"}, {"tfall_s", "短期增益下降时间"}, {"e_g", "增益校正显示"},
        // Table keys with "_" take the table name, not a pattern.
        {"max_on", "限制最大增益"}, {"e_sc_l", "长期侧链电平显示"}, {"hpf_f", "高通频率"},
        // Band patterns count from 1.
        {"g_3", "频段 4 · 增益"}, {"q_0", "频段 1 · 品质"}, {"fm_5", "频段 6 · 滤波模型"}, {"ft_0", "频段 1 · 类型"},
        {"hue_7", "频段 8 · 颜色"}, {"xs_15", "频段 16 · 独听"},
        // Analyzer switches: "l" is left, any other suffix right.
        {"ofe_r", "输出频谱 · 右"}, {"scgv_l", "侧链曲线 · 左"}, {"ife_l", "输入频谱 · 左"}, {"grgv_x", "增益曲线 · 右"},
        {"pk2_on", "峰值滤波 2 · 启用"}, {"pk1_g", "峰值滤波 1 · 增益"}, {"pk1_f", "峰值滤波 1 · 频率"},
        {"pk1_zz", "峰值滤波 1 · "},
        // Unknown prefixes keep the library's name, even with a numeric suffix.
        {"rct_in", "LIB"}, {"zz_3", "LIB"}, {"_3", "LIB"}, {"g_x", "LIB"}, {"", "LIB"},
    };
    // "LIB" cannot be mistaken for a translated name, so it shows exactly when the fallback was
    // used. A known prefix needs a numeric suffix to count as a band: g_3 becomes band 4, while
    // g_x falls back.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(openSourceParameterName(QString::fromUtf8(c.key), QStringLiteral("LIB")), QString::fromUtf8(c.expected));
    }
}

// A whole-item match comes out as a fixed name, and other items have known parts replaced, as in
// "Half x2/16 bit". Filter ranges move up by one to match the band numbers shown for parameters,
// so 0-7 becomes 1–8. Plain numbers, dB values and unknown words such as "Dynamic" stay as they
// are.
TEST(LspDisplayNames, ItemsByTableOrReplacements)
{
    const struct {
        const char *item;
        const char *expected;
    } cases[] = {
        {"IIR", "最小相位滤波"}, {"FFT", "频域卷积"}, {"BWC (MT)", "巴特／切比 · 匹配变换"}, {"APO (DR)", "直接设计"},
        {"Off", "关闭"}, {"off", "关闭"}, {"Hi-pass", "低切"}, {"Lo-pass", "高切"}, {"Bell", "钟形"},
        {"Filters 0-7", "频段 1–8"}, {"Classic", "经典"}, {"Mid/Side", "中 / 侧"},
        {"Half x2/16 bit", "半带 2 倍/16 位"}, {"24bit", "24 位"}, {"K-Weighted", "K 计权"},
        {"Herm Thin", "埃尔米特 · 窄"}, {"True Peak/24 bit", "真峰值 / 24 位"},
        {"LR4 (24 dB/oct)", "林克维茨四阶 (24 dB/倍频程)"}, {"12 dB/oct", "12 dB/倍频程"}, {"x2", "2 倍"},
        {"Full x8/24 bit", "全带 8 倍/24 位"}, {"Exp Wide", "指数 · 宽"}, {"Duck Tail", "闪避 尾部"},
        {"1 dB", "1 dB"}, {"256", "256"}, {"Dynamic", "Dynamic"}, {"0.5 dB", "0.5 dB"}, {"1024", "1024"},
        {"x5", "x5"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.item);
        EXPECT_EQ(openSourceItemName(QString::fromUtf8(c.item)), QString::fromUtf8(c.expected));
    }
}
