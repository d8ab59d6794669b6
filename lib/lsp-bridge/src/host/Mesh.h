#pragma once

// A curve a module publishes for display (a graph of gain or level over time). The module fills
// the buffers and calls publish(); after each block the host takes a published curve, handing back
// in its place buffers of the same shape that hold an older curve, and marks the record empty again.
// So a module writes every row it publishes, and reads data's pointers afresh each time. Both sides
// run on the processing thread.

#include <cstdint>

namespace parv::lsp {

struct MeshRecord {
    static constexpr int32_t kEmpty = 1;
    static constexpr int32_t kData = 2;

    int32_t state = kEmpty;
    uint64_t buffers = 0;  // published buffer count
    uint64_t items = 0;    // published item count
    float** data = nullptr; // capacity() buffers of maxItems() floats each

    uint32_t capacity = 0;  // buffer count the record was made for
    uint32_t maxItems = 0;  // item count each buffer holds

    bool isEmpty() const { return state == kEmpty; }
    void publish(uint32_t bufferCount, uint32_t itemCount)
    {
        buffers = bufferCount;
        items = itemCount;
        state = kData;
    }
    void markEmpty()
    {
        buffers = 0;
        items = 0;
        state = kEmpty;
    }
};

// One allocation: the record, its buffer pointers and its buffers, each part 64-byte aligned.
// Returns null when the allocation fails.
MeshRecord* allocateMesh(uint32_t bufferCount, uint32_t itemCount);
void freeMesh(MeshRecord* mesh);

} // namespace parv::lsp
