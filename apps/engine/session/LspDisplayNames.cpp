/*
 * Turns LSP parameter keys and enumeration texts into Chinese display text by table lookup and,
 * failing that, by pattern. For a parameter, whole-key tables come first, then keys made of a
 * prefix and a suffix, then the peak filter keys, and at last the library's own name. For an item,
 * whole-text tables come first, and only a text they don't know goes through a chain of substring
 * replacements. The tables are function-local statics, built on first use and only read
 * afterwards, so calls share no changing state.
 */
#include "session/LspDisplayNames.h"

#include <QMap>

#include <utility>

namespace parv::engine {
namespace {

using NameMap = QMap<QString, QString>;

// Builds a lookup table from UTF-16 literals. QMap::insert overwrites, so if a key is listed twice
// in one table the later row wins.
NameMap makeMap(std::initializer_list<std::pair<const char16_t *, const char16_t *>> rows)
{
    NameMap map;
    for (const auto &[key, name] : rows)
        map.insert(QString::fromUtf16(key), QString::fromUtf16(name));
    return map;
}

} // namespace

QString openSourceParameterName(const QString &key, const QString &libraryName)
{
    // Whole keys are matched case-sensitively. This table is asked before the next one, so a key
    // present in both would take its name from here.
    static const NameMap names = makeMap({
        {u"bypass", u"旁通"},       {u"g_in", u"输入增益"},        {u"g_out", u"输出增益"},
        {u"al", u"压缩阈值"},       {u"cr", u"压缩比"},            {u"at", u"启动时间"},
        {u"rt", u"释放时间"},       {u"kn", u"软拐点"},            {u"mk", u"补偿增益"},
        {u"hold", u"保持时间"},     {u"th", u"限幅阈值"},          {u"lk", u"预读时间"},
        {u"ovs", u"过采样"},        {u"level", u"目标响度"},       {u"drift", u"允许波动"},
        {u"silence", u"静音阈值"},  {u"max_on", u"限制最大增益"},  {u"max_amp", u"最大增益"},
        {u"lperiod", u"长期测量窗口"}, {u"speriod", u"短期测量窗口"}, {u"thresh", u"去齿音阈值"},
        {u"att", u"启动时间"},      {u"rel", u"释放时间"},         {u"ratio", u"压缩比"},
        {u"split", u"分频频率"},    {u"fft_sz", u"FFT 大小"},      {u"blend", u"匹配比例"},
    });
    if (const auto it = names.constFind(key); it != names.constEnd())
        return *it;

    // Holds full keys too, including some with an underscore such as "hpf_f" or "alr_at"; these
    // are settled here and never reach the splitting below.
    static const NameMap extra = makeMap({
        {u"preamp", u"侧链前置增益"},   {u"lkahead", u"侧链预读"},       {u"scmode", u"侧链模式"},
        {u"weight", u"响度计权"},       {u"qamp", u"快速增益调整"},      {u"insp_id", u"检查频段"},
        {u"insp_r", u"检查频率范围"},   {u"insp_on", u"编辑时自动检查"}, {u"mode", u"处理模式"},
        {u"decramp", u"高频校正"},      {u"react", u"频谱响应速度"},     {u"shift", u"频谱显示增益"},
        {u"fsel", u"频段选择"},         {u"quant", u"吸附音符频率"},     {u"bal", u"输出平衡"},
        {u"frqs", u"频率偏移"},         {u"in2lk", u"输入至链接混合"},   {u"lk2in", u"链接至输入混合"},
        {u"lk2sc", u"链接至侧链混合"},  {u"ssplit", u"独立左右声道"},    {u"sscs", u"分离侧链来源"},
        {u"sct", u"侧链类型"},          {u"scm", u"侧链检测模式"},       {u"sla", u"侧链预读"},
        {u"scl", u"侧链监听"},          {u"scs", u"侧链来源"},           {u"scsl", u"左侧链来源"},
        {u"scsr", u"右侧链来源"},       {u"scr", u"侧链响应时间"},       {u"scp", u"侧链前置增益"},
        {u"shpm", u"高通模式"},         {u"shpf", u"高通频率"},          {u"slpm", u"低通模式"},
        {u"slpf", u"低通频率"},         {u"cm", u"压缩模式"},            {u"rrl", u"释放阈值"},
        {u"bth", u"提升阈值"},          {u"bsa", u"信号提升量"},         {u"cdr", u"干声增益"},
        {u"cwt", u"效果增益"},          {u"cdw", u"干湿平衡"},           {u"slink", u"立体声联动"},
        {u"xsplit", u"分频模式"},       {u"slope", u"分频斜率"},         {u"xlink", u"分频段联动"},
        {u"hpf_s", u"高通斜率"},        {u"hpf_f", u"高通频率"},         {u"hpf_q", u"高通品质"},
        {u"lpf_s", u"低通斜率"},        {u"lpf_f", u"低通频率"},         {u"lpf_q", u"低通品质"},
        {u"knee", u"软拐点"},           {u"alr", u"自动电平控制"},       {u"alr_at", u"自动电平启动时间"},
        {u"alr_rt", u"自动电平释放时间"}, {u"smooth", u"拐点平滑度"},    {u"boost", u"增益提升"},
        {u"dith", u"抖动位深"},         {u"extsc", u"侧链类型"},         {u"e_sc_l", u"长期侧链电平显示"},
        {u"e_sc_s", u"短期侧链电平显示"}, {u"e_in_l", u"长期输入电平显示"}, {u"e_in_s", u"短期输入电平显示"},
        {u"e_out_l", u"长期输出电平显示"}, {u"e_out_s", u"短期输出电平显示"}, {u"e_g", u"增益校正显示"},
        {u"vgrow_l", u"长期增益上升量"}, {u"tgrow_l", u"长期增益上升时间"}, {u"vfall_l", u"长期增益下降量"},
        {u"tfall_l", u"长期增益下降时间"}, {u"vgrow_s", u"短期增益上升量"}, {u"tgrow_s", u"短期增益上升时间"},
        {u"vfall_s", u"短期增益下降量"}, {u"tfall_s", u"短期增益下降时间"},
    });
    if (const auto it = extra.constFind(key); it != extra.constEnd())
        return *it;

    // Splits at the last underscore, so the prefix may itself contain one. A key without an
    // underscore, or with its only one in front, gives a split of -1 or 0 and skips this block.
    const qsizetype split = key.lastIndexOf(u'_');
    if (split > 0) {
        const QString prefix = key.left(split);
        const QString suffix = key.mid(split + 1);
        static const NameMap bands = makeMap({
            {u"ft", u"类型"}, {u"fm", u"滤波模型"}, {u"s", u"斜率"}, {u"xs", u"独听"}, {u"xm", u"静音"},
            {u"f", u"频率"},  {u"w", u"宽度"},      {u"g", u"增益"}, {u"q", u"品质"},  {u"hue", u"颜色"},
        });
        // toInt also clears the flag for text that is not a number or does not fit an int, so such
        // suffixes go on to the next pattern instead of being read as band 0.
        bool isNumber = false;
        const int band = suffix.toInt(&isNumber, 10);
        // Bands count from 0 in the key and from 1 on screen: "f_10" gives prefix "f" and band 10,
        // shown as "频段 11 · 频率". Widening to 64 bits before adding 1 keeps the largest int from
        // overflowing.
        if (isNumber && bands.contains(prefix))
            return QStringLiteral("频段 %1 · %2").arg(qint64(band) + 1).arg(bands.value(prefix));

        static const NameMap analyzer = makeMap({
            {u"ife", u"输入频谱"}, {u"sfe", u"侧链频谱"}, {u"ofe", u"输出频谱"},  {u"rfe", u"返回频谱"},
            {u"igv", u"输入曲线"}, {u"ogv", u"输出曲线"}, {u"scgv", u"侧链曲线"}, {u"grgv", u"增益曲线"},
        });
        // Analyzer keys carry a channel letter: "ife_l" becomes "输入频谱 · 左". Only the suffix "l"
        // reads as left; with a known prefix, any other suffix reads as right.
        if (const auto it = analyzer.constFind(prefix); it != analyzer.constEnd())
            return *it + (suffix == u"l" ? QStringLiteral(" · 左") : QStringLiteral(" · 右"));
    }

    // The digit at position 2 is the filter number and the text from position 4 is the field, so
    // "pk2_q" gives "峰值滤波 2 · 品质". A field absent from the small table leaves the part after the
    // dot empty, so a new field needs a row there.
    if (key.startsWith(u"pk1_") || key.startsWith(u"pk2_")) {
        static const NameMap peak = makeMap({{u"on", u"启用"}, {u"f", u"频率"}, {u"g", u"增益"}, {u"q", u"品质"}});
        return QStringLiteral("峰值滤波 %1 · %2").arg(key.at(2)).arg(peak.value(key.mid(4)));
    }
    return libraryName;
}

QString openSourceItemName(QString item)
{
    // These must match the whole item, parentheses included. "RLC (BT)" is found here, while a
    // longer text containing it goes on to the replacements.
    static const NameMap algorithms = makeMap({
        {u"IIR", u"最小相位滤波"},           {u"FIR", u"线性相位滤波"},
        {u"FFT", u"频域卷积"},               {u"SPM", u"频谱处理"},
        {u"RLC (BT)", u"谐振 · 双线性"},     {u"RLC (MT)", u"谐振 · 匹配变换"},
        {u"BWC (BT)", u"巴特／切比 · 双线性"}, {u"BWC (MT)", u"巴特／切比 · 匹配变换"},
        {u"LRX (BT)", u"林克维茨 · 双线性"}, {u"LRX (MT)", u"林克维茨 · 匹配变换"},
        {u"APO (DR)", u"直接设计"},
    });
    if (const auto it = algorithms.constFind(item); it != algorithms.constEnd())
        return *it;

    // Whole-item matching keeps short words such as "Up", "Link" or "Peak" from being replaced
    // inside longer texts; partial matches belong in the list below.
    static const NameMap words = makeMap({
        {u"Off", u"关闭"},           {u"off", u"关闭"},           {u"None", u"无"},
        {u"Bell", u"钟形"},          {u"Hi-pass", u"低切"},       {u"Hi-shelf", u"高架"},
        {u"Lo-pass", u"高切"},       {u"Lo-shelf", u"低架"},      {u"Notch", u"陷波"},
        {u"Resonance", u"共振"},     {u"Allpass", u"全通"},       {u"Bandpass", u"带通"},
        {u"Ladder-pass", u"阶梯带通"}, {u"Ladder-rej", u"阶梯带阻"}, {u"Internal", u"内部"},
        {u"Control Link", u"控制链接"}, {u"Match Link", u"匹配链接"}, {u"Link", u"链接"},
        {u"Feed-forward", u"前馈"},  {u"Feed-back", u"反馈"},     {u"Peak", u"峰值"},
        {u"RMS", u"均方根"},         {u"LPF", u"低通"},           {u"SMA", u"移动平均"},
        {u"Down", u"向下压缩"},      {u"Up", u"向上压缩"},        {u"Boot", u"提升压缩"},
        {u"Middle", u"中间"},        {u"Side", u"侧边"},          {u"Left", u"左"},
        {u"Right", u"右"},           {u"Min", u"最小值"},         {u"Max", u"最大值"},
        {u"Left/Right", u"左 / 右"}, {u"Right/Left", u"右 / 左"}, {u"Mid/Side", u"中 / 侧"},
        {u"Side/Mid", u"侧 / 中"},   {u"Classic", u"经典"},       {u"Modern", u"现代"},
        {u"Linear Phase", u"线性相位"}, {u"Filters 0-7", u"频段 1–8"},
    });
    if (const auto it = words.constFind(item); it != words.constEnd())
        return *it;

    // Order matters: " bit" must go before "bit", and each step works on the result of the one before.
    static constexpr std::pair<const char16_t *, const char16_t *> replacements[] = {
        {u"-Weighted", u" 计权"}, {u"Herm ", u"埃尔米特 · "}, {u"Exp ", u"指数 · "}, {u"Line ", u"线性 · "},
        {u"Thin", u"窄"},         {u"Wide", u"宽"},           {u"Tail", u"尾部"},     {u"Duck", u"闪避"},
        {u"Half ", u"半带 "},     {u"Full ", u"全带 "},       {u"True Peak/", u"真峰值 / "},
        {u" bit", u" 位"},        {u"bit", u" 位"},           {u"/oct", u"/倍频程"},
    };
    // Every pair is applied, not just the first that fits. "Half x2/16 bit" becomes "半带 x2/16 位"
    // here. Were "bit" replaced first, the space before it would stay and "16 bit" would get two
    // spaces.
    for (const auto &[find, replace] : replacements)
        item.replace(QString::fromUtf16(find), QString::fromUtf16(replace));
    // Turns the factor round to suit Chinese word order: the "x2" left in "半带 x2/16 位" becomes "2
    // 倍", giving "半带 2 倍/16 位".
    for (const int factor : {1, 2, 3, 4, 6, 8})
        item.replace(QStringLiteral("x%1").arg(factor), QStringLiteral("%1 倍").arg(factor));
    // Filter orders are replaced as substrings, so they are also translated inside a longer item.
    // A text that nothing matched is returned unchanged.
    item.replace(QStringLiteral("LR2"), QStringLiteral("林克维茨二阶"));
    item.replace(QStringLiteral("LR4"), QStringLiteral("林克维茨四阶"));
    item.replace(QStringLiteral("LR8"), QStringLiteral("林克维茨八阶"));
    return item;
}

} // namespace parv::engine
