/*
 * Gives a class its reference count through a macro and its interface lookup through a recursive
 * template. The two meet in the lookup, which calls the object's addRef before it hands out a
 * pointer, so each successful query has to be balanced by one release.
 */
#pragma once

// Reference counting shared by the worker's own VST3 objects: created with one reference, deleted when
// the last one is released. Plug-ins may add and release references from any thread.

#include <pluginterfaces/base/funknown.h>

#include <atomic>

namespace parv::vst3 {

// Used inside a class body; it leaves the access level public for whatever follows. release()
// decides on the decrement's own result and does not read refs_ again: when two threads release
// from 2, one gets 1 and the other 0, so exactly one deletes. The object must have been created
// with new.
#define PARV_VST3_REFCOUNT                                                                                  \
public:                                                                                                      \
    ::Steinberg::uint32 PLUGIN_API addRef() override { return ++refs_; }                                     \
    ::Steinberg::uint32 PLUGIN_API release() override                                                        \
    {                                                                                                        \
        ::Steinberg::uint32 const left = --refs_;                                                            \
        if (left == 0)                                                                                       \
            delete this;                                                                                     \
        return left;                                                                                         \
    }                                                                                                        \
                                                                                                             \
private:                                                                                                     \
    std::atomic<::Steinberg::uint32> refs_{1};                                                               \
                                                                                                             \
public:

// Answers queryInterface for FUnknown and the listed interfaces of `self`.
template <class Self, class First, class... Rest>
::Steinberg::tresult queryInterfaces(Self *self, ::Steinberg::TUID const iid, void **object)
{
    // FUnknown already matches in the outermost call, so the first interface a caller lists
    // supplies the object's FUnknown pointer on each query.
    if (::Steinberg::FUnknownPrivate::iidEqual(iid, ::Steinberg::FUnknown::iid)
        || ::Steinberg::FUnknownPrivate::iidEqual(iid, First::iid)) {
        self->addRef();
        *object = static_cast<First *>(self);
        return ::Steinberg::kResultOk;
    }
    // Each step drops one interface from the list; once none is left, the out pointer is cleared
    // so that a failed query leaves no stale pointer behind.
    if constexpr (sizeof...(Rest) > 0) {
        return queryInterfaces<Self, Rest...>(self, iid, object);
    } else {
        *object = nullptr;
        return ::Steinberg::kNoInterface;
    }
}

} // namespace parv::vst3
