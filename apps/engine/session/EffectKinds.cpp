/*
 * Turns an effect's kind string into its numeric type, trying the "oss." set first and the table
 * of built-in kinds second. Both tables are built on first use and only read afterwards.
 */
#include "session/EffectKinds.h"

#include <QHash>
#include <QSet>
#include <QString>

namespace parv::engine {

using session::EffectType;

bool isOpenSourceEffect(QString const &kind)
{
    static QSet<QString> const kinds{"oss.denoise",  "oss.autogain", "oss.equalizer", "oss.compressor",
                                     "oss.deesser", "oss.reverb",   "oss.limiter",   "oss.matcher"};
    return kinds.contains(kind);
}

bool moduleType(QString const &kind, EffectType &type)
{
    if (isOpenSourceEffect(kind)) {
        // "oss.denoise" shares Denoise with the built-in "denoise". The other seven all become
        // NativeModule, so the number alone can't tell "oss.reverb" from "oss.limiter"; that takes
        // the kind string.
        type = kind == QLatin1String("oss.denoise") ? EffectType::Denoise : EffectType::NativeModule;
        return true;
    }
    static QHash<QString, EffectType> const builtIn{
        {"vst3", EffectType::Vst3},
        {"expander", EffectType::Expander},
        {"equalizer", EffectType::Equalizer},
        {"compressor", EffectType::Compressor},
        {"deesser", EffectType::Deesser},
        {"reverb", EffectType::Reverb},
        {"stereo", EffectType::Stereo},
        {"softclip", EffectType::SoftClip},
        {"adaptiveeq", EffectType::AdaptiveEq},
        {"voicechanger", EffectType::VoiceChanger},
        {"transform", EffectType::Transform},
        {"pitch", EffectType::Pitch},
        {"denoise", EffectType::Denoise},
        {"resonance", EffectType::Resonance},
    };
    auto const found = builtIn.constFind(kind);
    // Matching is exact and case-sensitive, so "Reverb" is refused. The output is written only
    // after a hit.
    if (found == builtIn.constEnd())
        return false;
    type = found.value();
    return true;
}

} // namespace parv::engine
