// Constructing the engine's native modules. Main thread (or the thread preparing a session).

#include "graph/NativeModuleFactory.h"

#include "effects/LspModule.h"
#include "effects/ReverbModule.h"
#include "effects/free/ModuleAdapter.h"
#include "effects/pro/RirezAvedeModule.h"

#include <QJsonValue>

#include <array>
#include <string>
#include <utility>

namespace parv::engine {

namespace {

// The position in this array is the kind number that buildNativeModule casts to
// ModuleAdapter::Kind, so reordering the entries would build a different effect for the same text.
constexpr std::array<char16_t const *, 4> kFreeKinds = {u"free.input", u"free.stereo_position", u"free.equalizer8",
                                                        u"free.voice_delay"};

} // namespace

int freeEffectKind(QString const &typeId)
{
    for (std::size_t kind = 0; kind < kFreeKinds.size(); ++kind)
        if (typeId == QStringView(kFreeKinds[kind]))
            return int(kind);
    return -1;
}

std::unique_ptr<modules::Processor> buildNativeModule(NativeModuleRecipe const &recipe)
{
    QString const &kind = recipe.typeId;
    // Tested before the "oss." prefix below, which would otherwise claim the reverb as an LSP
    // unit. The recipe's nativeState is not handed to the reverb.
    if (kind == u"oss.reverb") {
        // The reverb's parameters are all numbers; anything else counts as 0.
        std::vector<std::pair<std::string, double>> values;
        for (auto it = recipe.parameters.begin(); it != recipe.parameters.end(); ++it)
            values.emplace_back(it.key().toStdString(), it.value().isDouble() ? it.value().toDouble() : 0.0);
        return std::make_unique<opensource::ReverbModule>(std::move(values));
    }
    if (kind.startsWith(u"oss.")) {
        opensource::LspModule::Parameters values;
        for (auto it = recipe.parameters.begin(); it != recipe.parameters.end(); ++it) {
            QJsonValue const value = it.value();
            // LSP parameters are floats: true becomes 1, false 0, a number is narrowed to float,
            // and a string, array or null becomes 0.
            float const number = value.isBool() ? (value.toBool() ? 1.0f : 0.0f)
                : value.isDouble()              ? float(value.toDouble())
                                                : 0.0f;
            values.emplace_back(it.key().toStdString(), number);
        }
        std::vector<std::uint8_t> state(recipe.nativeState.begin(), recipe.nativeState.end());
        return std::make_unique<opensource::LspModule>(kind.toStdString(), std::move(values), std::move(state));
    }
    // The adapter gets just its kind here; the parameter values reach it later as the initial
    // state given when the instance is prepared.
    if (int const free = freeEffectKind(kind); free >= 0)
        return std::make_unique<freefx::ModuleAdapter>(freefx::ModuleAdapter::Kind(free));
    // Takes nothing from the recipe either: its parameters also arrive as initial state.
    if (kind == u"pro.rirezAvede")
        return std::make_unique<RirezAvedeModule>();
    // An unknown kind is no error at this point; the caller has to handle the null.
    return nullptr;
}

} // namespace parv::engine
