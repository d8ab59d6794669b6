#pragma once

// The internal interface of a processing module behind the library's C interface.
//
// Writing a module:
//  - Derive from parv::lsp::Module. The host calls, in this order and once each, on the creating
//    thread: init(host, ports, maxBlock) to bind the ports (look them up by identifier with
//    PortList::find and keep the Port pointers), setSampleRate(rate) to allocate everything the
//    rate decides, then activate(). Both init and setSampleRate may allocate and may fail
//    (return false); the handle is then refused and the module destroyed.
//  - Everything after that runs on the processing thread and must not allocate, lock or wait:
//    updateSettings() reads the control ports' value() when the host saw a change (or the module
//    asked for one with requestSettingsUpdate()); process(frames) reads the audio inputs'
//    buffer(), writes the outputs' buffer() and publishes meters with setValue();
//    resetProcessing() clears all history (delay lines, envelopes, meters, smoothing) while
//    keeping settings and loaded files, and returns true.
//  - Report latency and tail with setLatency() and setTail() (a negative tail is endless).
//  - Background work (file loading, analysis) goes to host.executor() as Task objects the module
//    owns; submit() never waits. The executor runs only for the matcher's type.
//
// Port identifiers and metadata of each type are in ports/<Type>Ports.cpp (one table per type).
//
// Registering a module: add one row to the table in host/ModuleFactory.cpp that maps the module's
// identifier (PluginMeta::uid, e.g. "limiter_stereo") to a function creating it. Types without a
// row are refused by parv_lsp_create, while their static descriptors stay available.

#include "host/Port.h"

#include <cstdint>

namespace parv::lsp {

// Transport position offered to the module before each block.
struct Position {
    double sampleRate = 48000.0;
    double speed = 1.0;
    uint64_t frame = 0;
    double numerator = 4.0;
    double denominator = 4.0;
    double beatsPerMinute = 120.0;
    double tick = 0.0;
    double ticksPerBeat = 1920.0;
};

class TaskExecutor;

// What a module may ask of its host.
class ModuleHost {
public:
    // Any thread: the next block starts with updateSettings().
    virtual void requestSettingsUpdate() = 0;
    // The handle's background task thread; running only for types that need one (the matcher),
    // otherwise its submit() refuses.
    virtual TaskExecutor& executor() = 0;

protected:
    ~ModuleHost() = default;
};

class ProfileStore;

class Module {
public:
    virtual ~Module() = default;

    // Creating thread.
    virtual bool init(ModuleHost& host, const PortList& ports, uint32_t maxBlock) = 0;
    virtual bool setSampleRate(uint32_t rate) = 0;
    virtual void activate() {}
    virtual void destroy() {} // also called when init or setSampleRate failed or never ran

    // Processing thread: no allocation, no lock, no wait.
    virtual void updateSettings() = 0;
    virtual bool setPosition(const Position&) { return false; } // true when the module must update
    virtual void process(uint32_t frames) = 0;
    virtual bool resetProcessing() { return false; }           // false: this module cannot reset

    // Modules with learned profiles (the matcher) return their store; others null.
    virtual ProfileStore* profiles() { return nullptr; }
    const ProfileStore* profiles() const { return const_cast<Module*>(this)->profiles(); }

    uint32_t latency() const { return latency_; }
    int32_t tail() const { return tail_; }

protected:
    void setLatency(uint32_t frames) { latency_ = frames; }
    void setTail(int32_t frames) { tail_ = frames; }

private:
    uint32_t latency_ = 0;
    int32_t tail_ = 0;
};

} // namespace parv::lsp
