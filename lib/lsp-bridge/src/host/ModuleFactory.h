#pragma once

// Maps a module identifier to the function that creates its module (rows in ModuleFactory.cpp).

#include <memory>

namespace parv::lsp {

class Module;
struct PluginMeta;

using ModuleCreate = std::unique_ptr<Module> (*)(const PluginMeta& meta);

// Null when no module of that identifier is built. May throw std::bad_alloc.
std::unique_ptr<Module> createModule(const PluginMeta& meta);

} // namespace parv::lsp
