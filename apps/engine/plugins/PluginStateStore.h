#pragma once

#include <QString>

namespace parv::plugins {

// The owner-only store of large plug-in states. Only its location exists so far.
class PluginStateStore
{
public:
    // "<generic data>/Parv/PluginState/v1", found through the storage helper so isolated runs stay inside their root.
    static QString defaultRoot();
};

} // namespace parv::plugins
