#pragma once

// The state object as its blocks. Each block fills a fixed set of top-level keys; a block whose owner keeps
// a change counter names it, so that an unforced broadcast skips the block while the counter stands still.
// Main thread.

#include <QtGlobal>

#include <span>

class QJsonObject;

namespace parv::engine {

class BlockInputs;
class ObjectText;
class Runtime;

struct StateBlock
{
    const char *name;
    void (*build)(const Runtime &runtime, QJsonObject &state);
    // Advanced by the block's owner whenever it changes what the block shows; null while the owner keeps
    // none, and the block is then built and compared on its own. A counter an audio thread advances is an
    // atomic read with acquire ordering, so the values it publishes are seen with it.
    quint64 (*changes)(const Runtime &runtime);
    // Without a counter: everything the block is built from, cheaper to gather and compare than the block
    // itself; the block is built again only when they differ. Null: built and compared every time.
    void (*inputs)(const Runtime &runtime, BlockInputs &inputs) = nullptr;
    // The same keys written straight as text, for the packet: the live blocks, which change at every poll.
    // Null: the packet writes what build made.
    void (*text)(const Runtime &runtime, ObjectText &state) = nullptr;
};

// Every block of the state object; the snapshot is these blocks built in order.
std::span<const StateBlock> stateBlocks();

} // namespace parv::engine
