// Control side (prepare, destruction) and the denoise worker's thread (process). Loading runs the
// library's code, so the library file is checked like any code the engine loads: the descriptor that
// passed the checks is the one dlopen maps, through /proc/self/fd.
//
// The loader knows objects by the name they were opened under and hands back a loaded one when a name
// comes again. A descriptor's number is reused once it is closed, so the descriptor stays open while
// its library is loaded, and after loading the code's mapping must come from the checked file: a stale
// object under the same name (one that cannot be unloaded) is refused rather than used.

#include "effects/pro/NativeDenoise.h"

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace parv::pro {

namespace {

constexpr std::int32_t kAbiVersion = 1;
constexpr std::uint64_t kFrameLength = 480;
constexpr float kAttenuationDb = 24.0f;
constexpr float kMaxMagnitude = 64.0f;

using AbiVersionFn = std::int32_t (*)();
using CreateFn = void *(*)(const char *modelPath, float attenuationDb);
using FrameLengthFn = std::uint64_t (*)(void *model);
using ProcessFn = bool (*)(void *model, const float *input, float *output);
using FreeFn = void (*)(void *model);

bool absolute(const std::string &path) { return !path.empty() && path.front() == '/'; }

bool regularFile(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Code may come only from a regular file that no one but root and the engine's user can change.
bool trustedCode(const struct stat &st)
{
    const bool owner = st.st_uid == 0 || st.st_uid == ::geteuid();
    return S_ISREG(st.st_mode) && owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether the memory at `address` is mapped from the file `file` (device and inode).
bool mappedFrom(const void *address, const struct stat &file)
{
    FILE *maps = std::fopen("/proc/self/maps", "re");
    if (!maps)
        return false;
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    bool found = false;
    char line[4096];
    while (!found && std::fgets(line, sizeof line, maps)) {
        std::uintptr_t start = 0, end = 0;
        unsigned major = 0, minor = 0;
        std::uint64_t inode = 0;
        if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %*s %*x %x:%x %" SCNu64, &start, &end, &major, &minor,
                        &inode) == 5 &&
            at >= start && at < end)
            found = major == ::major(file.st_dev) && minor == ::minor(file.st_dev) && inode == file.st_ino;
    }
    std::fclose(maps);
    return found;
}

// Loads the open, checked file `fd` under its /proc name; when the loader hands back a stale object
// known under that name, tries again under another descriptor number. Null on failure; `fd` is the
// descriptor in use either way.
void *loadChecked(int &fd, const struct stat &file)
{
    constexpr int kAttempts = 8;
    for (int attempt = 0; attempt < kAttempts && fd >= 0; ++attempt) {
        const std::string name = "/proc/self/fd/" + std::to_string(fd);
        void *library = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return nullptr;
        struct link_map *map = nullptr;
        if (::dlinfo(library, RTLD_DI_LINKMAP, &map) == 0 && map && mappedFrom(map->l_ld, file))
            return library;
        ::dlclose(library);
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, fd + 1);
        ::close(fd);
        fd = moved;
    }
    return nullptr;
}

template <typename Fn> Fn lookup(void *library, const char *name)
{
    return reinterpret_cast<Fn>(::dlsym(library, name));
}

bool finiteWithin(const float *samples, std::size_t count, float limit)
{
    for (std::size_t i = 0; i < count; ++i)
        if (!(std::fabs(samples[i]) <= limit)) // also false for NaN
            return false;
    return true;
}

} // namespace

struct NativeDenoise::Impl {
    int descriptor = -1; // the checked library file, open while it is loaded
    void *library = nullptr;
    void *model = nullptr;
    FrameLengthFn frameLength = nullptr;
    ProcessFn process = nullptr;
    FreeFn free = nullptr;
    std::uint64_t frames = 0;

    ~Impl()
    {
        if (model && free)
            free(model);
        if (library)
            ::dlclose(library);
        if (descriptor >= 0)
            ::close(descriptor);
    }
};

std::unique_ptr<NativeDenoise> NativeDenoise::prepare(const std::string &libraryPath, const std::string &modelPath)
{
    if (!absolute(libraryPath) || !absolute(modelPath) || !regularFile(modelPath))
        return {};
    auto impl = std::make_unique<Impl>();
    impl->descriptor = ::open(libraryPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    struct stat file {};
    if (impl->descriptor < 0 || ::fstat(impl->descriptor, &file) != 0 || !trustedCode(file))
        return {};

    impl->library = loadChecked(impl->descriptor, file);
    if (!impl->library)
        return {};
    const auto abiVersion = lookup<AbiVersionFn>(impl->library, "parv_df_abi_version");
    if (!abiVersion || abiVersion() != kAbiVersion)
        return {};
    const auto create = lookup<CreateFn>(impl->library, "parv_df_create");
    impl->frameLength = lookup<FrameLengthFn>(impl->library, "parv_df_frame_length");
    impl->process = lookup<ProcessFn>(impl->library, "parv_df_process");
    impl->free = lookup<FreeFn>(impl->library, "parv_df_free");
    if (!create || !impl->frameLength || !impl->process || !impl->free)
        return {};
    impl->model = create(modelPath.c_str(), kAttenuationDb);
    if (!impl->model)
        return {};
    impl->frames = impl->frameLength(impl->model);
    if (impl->frames != kFrameLength)
        return {};
    return std::unique_ptr<NativeDenoise>(new NativeDenoise(std::move(impl)));
}

NativeDenoise::NativeDenoise(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NativeDenoise::~NativeDenoise() = default;

bool NativeDenoise::process(const float *input, float *output, std::size_t count)
{
    if (!input || !output || count != impl_->frames)
        return false;
    if (!finiteWithin(input, count, kMaxMagnitude))
        return false;
    if (!impl_->process(impl_->model, input, output))
        return false;
    for (std::size_t i = 0; i < count; ++i)
        if (!std::isfinite(output[i]))
            return false;
    return true;
}

std::uint64_t NativeDenoise::frameLength() const { return impl_->frames; }

} // namespace parv::pro
