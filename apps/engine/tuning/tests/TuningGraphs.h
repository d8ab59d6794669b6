#pragma once

// Prefix graphs of the tuning tests: native effects built as scripted modules, so a test sets their timing.

#include "graph/NativeModuleGraph.h"
#include "session/SessionModel.h"

#include <parv/testing/ScriptedProcessor.h>

#include <map>
#include <memory>

namespace parv::tuningtest {

// Every native effect becomes a scripted module; the script of a kind is made on first use and kept.
struct ScriptedModules {
    std::shared_ptr<std::map<QString, std::shared_ptr<parv::testing::ProcessorScript>>> scripts =
        std::make_shared<std::map<QString, std::shared_ptr<parv::testing::ProcessorScript>>>();

    parv::testing::ProcessorScript &script(const QString &kind)
    {
        auto &s = (*scripts)[kind];
        if (!s)
            s = std::make_shared<parv::testing::ProcessorScript>();
        return *s;
    }

    engine::NativeModuleSources sources()
    {
        auto all = scripts;
        return {engine::SessionModel::effectCatalog(),
                [all](engine::NativeModuleRecipe const &recipe) -> std::unique_ptr<modules::Processor> {
                    auto &s = (*all)[recipe.typeId];
                    if (!s)
                        s = std::make_shared<parv::testing::ProcessorScript>();
                    return std::make_unique<parv::testing::ScriptedProcessor>(s);
                }};
    }
};

} // namespace parv::tuningtest
