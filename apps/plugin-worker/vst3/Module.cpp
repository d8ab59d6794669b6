/*
 * Finds, checks and loads a VST3 module, then reads the classes its factory offers. Module::create
 * resolves the path to a binary, tests its ELF header, opens it with dlopen, runs ModuleEntry if
 * exported, and wraps the factory. Each step needs the one before it, and the destructor undoes
 * them in reverse. An early return from create relies on that same destructor, which looks at
 * handle_ and entered_ to see how far loading got.
 */
#include "vst3/Module.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace parv::vst3 {

namespace {

using ModuleEntryFunction = bool (*)(void *);
using ModuleExitFunction = bool (*)();
using GetFactoryFunction = Steinberg::IPluginFactory *(PLUGIN_API *)();

// Copies a fixed-size field that may fill its array without a terminator; strnlen stops at the
// capacity in that case.
std::string fixedText(char const *text, std::size_t capacity)
{
    return std::string(text, strnlen(text, capacity));
}

} // namespace

std::string UID::toString() const
{
    static char const digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(32);
    for (unsigned char byte : bytes) {
        // High half first, then the low half: byte 0xA7 gives "A7", so 16 bytes make 32 digits.
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 15]);
    }
    return text;
}

Steinberg::int32 PluginFactory::classCount() const
{
    return factory_ ? factory_->countClasses() : 0;
}

std::vector<ClassInfo> PluginFactory::classInfos() const
{
    std::vector<ClassInfo> infos;
    if (!factory_)
        return infos;
    // Null when the factory lacks IPluginFactory2; each class then goes through the older query
    // below.
    Steinberg::IPtr<Steinberg::IPluginFactory2> factory2 = Steinberg::FUnknownPtr<Steinberg::IPluginFactory2>(factory_);
    Steinberg::int32 const count = factory_->countClasses();
    for (Steinberg::int32 i = 0; i < count; ++i) {
        ClassInfo info;
        Steinberg::PClassInfo2 info2{};
        if (factory2 && factory2->getClassInfo2(i, &info2) == Steinberg::kResultOk) {
            std::memcpy(info.id.bytes.data(), info2.cid, 16);
            info.category = fixedText(info2.category, sizeof info2.category);
            info.name = fixedText(info2.name, sizeof info2.name);
            info.vendor = fixedText(info2.vendor, sizeof info2.vendor);
            info.version = fixedText(info2.version, sizeof info2.version);
            info.subCategories = fixedText(info2.subCategories, sizeof info2.subCategories);
            info.sdkVersion = fixedText(info2.sdkVersion, sizeof info2.sdkVersion);
            info.cardinality = info2.cardinality;
            info.classFlags = info2.classFlags;
        } else {
            // The fallback also serves a single class whose getClassInfo2 failed. Vendor, version,
            // subcategories and SDK version stay empty and classFlags stays 0.
            Steinberg::PClassInfo info1{};
            // A class that answers neither query is skipped, so the list can be shorter than
            // classCount and a position in it need not be the factory's index.
            if (factory_->getClassInfo(i, &info1) != Steinberg::kResultOk)
                continue;
            std::memcpy(info.id.bytes.data(), info1.cid, 16);
            info.category = fixedText(info1.category, sizeof info1.category);
            info.name = fixedText(info1.name, sizeof info1.name);
            info.cardinality = info1.cardinality;
        }
        infos.push_back(std::move(info));
    }
    return infos;
}

bool PluginFactory::setHostContext(Steinberg::FUnknown *context) const
{
    Steinberg::FUnknownPtr<Steinberg::IPluginFactory3> factory3(factory_);
    return factory3 && factory3->setHostContext(context) == Steinberg::kResultOk;
}

std::string moduleBinaryPath(std::string const &path)
{
    struct stat info{};
    // A path that cannot be examined is returned unchanged, which leaves the error to the later
    // open.
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return path;
    std::string bundle = path;
    // Trailing slashes would make the name empty. "/p/Foo.vst3/" becomes "/p/Foo.vst3", then the
    // name "Foo", and the result is "/p/Foo.vst3/Contents/x86_64-linux/Foo.so".
    while (bundle.size() > 1 && bundle.back() == '/')
        bundle.pop_back();
    std::string name = bundle.substr(bundle.rfind('/') + 1);
    // The size must exceed 5, so a directory called just ".vst3" keeps its name instead of ending
    // up with an empty one.
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".vst3") == 0)
        name.resize(name.size() - 5);
    return bundle + "/Contents/x86_64-linux/" + name + ".so";
}

bool isLoadableSharedObject(std::string const &path, std::string &error)
{
    // Non-blocking so that a FIFO planted as a module cannot stall the open.
    int const fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat info{};
    Elf64_Ehdr header{};
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    // A file shorter than the ELF header gives a short read and is refused here, before any header
    // field is compared.
    ok = ok && ::pread(fd, &header, sizeof header, 0) == ssize_t(sizeof header);
    ::close(fd);
    // The first bytes and the class are tested along with byte order, file type and machine;
    // ET_DYN is the type that shared objects carry.
    ok = ok && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64
        && header.e_ident[EI_DATA] == ELFDATA2LSB && header.e_type == ET_DYN && header.e_machine == EM_X86_64;
    if (!ok)
        error = path + ": not a 64-bit x86-64 shared object";
    return ok;
}

std::shared_ptr<Module> Module::create(std::string const &path, std::string &error)
{
    error.clear();
    std::string const binary = moduleBinaryPath(path);
    if (!isLoadableSharedObject(binary, error))
        return nullptr;
    std::shared_ptr<Module> module(new Module);
    // RTLD_LOCAL keeps the module's symbols out of the global scope, as every module exports the
    // same entry names.
    module->handle_ = ::dlopen(binary.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!module->handle_) {
        char const *text = ::dlerror();
        error = text ? text : "cannot load module";
        return nullptr;
    }
    auto entry = reinterpret_cast<ModuleEntryFunction>(::dlsym(module->handle_, "ModuleEntry"));
    auto getFactory = reinterpret_cast<GetFactoryFunction>(::dlsym(module->handle_, "GetPluginFactory"));
    if (!getFactory) {
        error = "The shared library does not export the required 'GetPluginFactory' function";
        return nullptr;
    }
    // ModuleEntry is optional here, but when present it must succeed before the factory is
    // requested.
    if (entry) {
        if (!entry(module->handle_)) {
            error = "Calling 'ModuleEntry' failed";
            return nullptr;
        }
        // Set only after success, so that ModuleExit is never called for an entry that failed or
        // was absent.
        module->entered_ = true;
    }
    // owned takes over the reference that GetPluginFactory returned, without adding another.
    Steinberg::IPtr<Steinberg::IPluginFactory> factory = Steinberg::owned(getFactory());
    if (!factory) {
        error = "Calling 'GetPluginFactory' returned nullptr";
        return nullptr;
    }
    module->factory_ = std::make_unique<PluginFactory>(std::move(factory));
    return module;
}

Module::~Module()
{
    // The factory's code lives in the module, so its reference must go before ModuleExit and
    // dlclose.
    factory_.reset();
    if (handle_) {
        if (entered_) {
            if (auto exit = reinterpret_cast<ModuleExitFunction>(::dlsym(handle_, "ModuleExit")))
                exit();
        }
        ::dlclose(handle_);
    }
}

} // namespace parv::vst3
