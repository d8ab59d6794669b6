#pragma once

// The thread-name call of macOS, which names the calling thread, so that `top -H`, a profiler and a crash
// report tell the threads apart. Linux keeps 15 bytes of a name and refuses a longer one: here a longer name
// is cut after its last whole UTF-8 character that fits. Inline, so that the host runtime, which the
// platform library links, names its threads through the same call.

#include <pthread.h>

#include <cerrno>
#include <cstddef>

namespace parv::platform {

inline constexpr std::size_t ThreadNameBytes = 15;

// The bytes of `name` that fit, without a cut character: a device's name may be any text.
constexpr std::size_t fittingNameBytes(const char *name) noexcept
{
    std::size_t length = 0;
    while (name[length] != '\0' && length <= ThreadNameBytes)
        ++length;
    if (length <= ThreadNameBytes)
        return length;
    length = ThreadNameBytes;
    while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80)
        --length; // name[length] continues a character that started before the cut
    return length;
}

} // namespace parv::platform

// 0 on success, else an error number. Real-time safe: no allocation, one system call.
inline int pthread_setname_np(const char *name) noexcept
{
    if (name == nullptr)
        return EINVAL;
    char fitted[parv::platform::ThreadNameBytes + 1];
    const std::size_t length = parv::platform::fittingNameBytes(name);
    for (std::size_t i = 0; i < length; ++i)
        fitted[i] = name[i];
    fitted[length] = '\0';
    return pthread_setname_np(pthread_self(), fitted);
}
