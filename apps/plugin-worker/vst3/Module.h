#pragma once

// Loading one VST3 module on Linux and reading its factory: the worker's own hosting helpers over the
// SDK's interfaces. A bundle "X.vst3" loads Contents/x86_64-linux/X.so; a plain file loads as it is.

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/base/smartpointer.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace parv::vst3 {

// 16 bytes of a class id, in storage order.
struct UID {
    std::array<unsigned char, 16> bytes{};
    // 32 upper-case hexadecimal digits, without the COM form.
    std::string toString() const;
    Steinberg::TUID const &data() const { return *reinterpret_cast<Steinberg::TUID const *>(bytes.data()); }
};

struct ClassInfo {
    UID id;
    std::string category;      // UTF-8
    std::string name;
    std::string vendor;
    std::string version;
    std::string subCategories; // "|"-separated
    std::string sdkVersion;
    Steinberg::int32 cardinality = 0;
    Steinberg::uint32 classFlags = 0;
};

class PluginFactory {
public:
    explicit PluginFactory(Steinberg::IPtr<Steinberg::IPluginFactory> factory) : factory_(std::move(factory)) {}
    Steinberg::int32 classCount() const;
    // The class list in factory order, with the second-generation information where the factory has it.
    std::vector<ClassInfo> classInfos() const;
    // Gives the factory its host context (IPluginFactory3); false when it has none.
    bool setHostContext(Steinberg::FUnknown *context) const;
    Steinberg::IPluginFactory *get() const { return factory_.get(); }

private:
    Steinberg::IPtr<Steinberg::IPluginFactory> factory_;
};

class Module {
public:
    // Null with the loader's text in `error`.
    static std::shared_ptr<Module> create(std::string const &path, std::string &error);
    ~Module();
    Module(Module const &) = delete;
    Module &operator=(Module const &) = delete;

    PluginFactory const &factory() const { return *factory_; }

private:
    Module() = default;
    void *handle_ = nullptr;
    bool entered_ = false;
    std::unique_ptr<PluginFactory> factory_;
};

// The shared object that a module path names: the bundle's Linux binary, or the path itself.
std::string moduleBinaryPath(std::string const &path);
// True for a regular file holding an ELF64 little-endian x86-64 shared object; a FIFO or device is never
// opened for reading in a way that could block.
bool isLoadableSharedObject(std::string const &path, std::string &error);

} // namespace parv::vst3
