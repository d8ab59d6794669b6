/*
 * Gives the tests a module whose output can be worked out by hand, and a handle that hosts it.
 * init() looks up and keeps the port pointers, updateSettings() caches the gain, and process()
 * works from that cache, so a moved gain is heard only after the next settings update. Public
 * flags make calls fail or throw on demand, while public counters and last-seen values show a test
 * what reached the module. TestHandle hands the module to the host and keeps only a bare pointer
 * to it.
 */
#pragma once

// A tiny module used only by the tests: out = in x "gain" (+ sidechain x "scmix"), a peak meter
// of the input, a plain meter of the gain, a curve it publishes on request and a file-path port.

#include "host/Headless.h"
#include "host/Mesh.h"
#include "host/PathRequest.h"
#include "host/ProfileStore.h"
#include "parv_lsp.h"
#include "ports/PortBuilders.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

namespace parv::lsp::test {

// The null entry marks the end, as no count travels with the list.
inline constexpr const char* kWaveItems[] = {"Sine", "Square", "Saw", nullptr};

// Only the pointer to the first entry goes into PluginMeta, so the closing ports::end() entry is
// what tells a reader where to stop. Order matters too, because of the two ports named "gain".
inline constexpr auto kTestPorts = std::to_array<PortMeta>({
    ports::audioIn("in_l", "Input L"),
    ports::audioIn("in_r", "Input R"),
    ports::audioOut("out_l", "Output L"),
    ports::audioOut("out_r", "Output R"),
    ports::audioIn("sc_l", "Sidechain L"),
    ports::audioIn("sc_r", "Sidechain R"),
    ports::bypass(),
    ports::gain("gain", "Gain", 0.0f, 4.0f, 1.0f),
    ports::gain("scmix", "Sidechain mix", 0.0f, 1.0f, 0.0f),
    ports::combo("wave", "Wave", 0.0f, kWaveItems),
    {"phase", "Phase", kUnitDegree, kRoleControl, kFlagUpper | kFlagLower | kFlagCyclic, 0.0f, 360.0f, 0.0f, 1.0f,
        nullptr},
    {"free", "Unlimited", kUnitNone, kRoleControl, 0, 0.0f, 1.0f, 0.5f, 0.0f, nullptr},
    ports::toggle("fault", "Write a NaN", 0.0f),
    ports::toggle("curve", "Publish a curve", 0.0f),
    ports::toggle("gaina", "Shares a prefix with gain", 0.0f),
    ports::peakMeter("ilm", "Input level", 4.0f),
    ports::meter("glm", "Gain meter", kUnitGainAmp, 0.0f, 4.0f, 1.0f),
    ports::mesh("graph", "Graph", 2, 8),
    ports::path("file", "File"),
    // A second port named "gain" of another role: lookups must find the first, the control.
    ports::meter("gain", "Duplicate", kUnitNone, 0.0f, 1.0f, 0.25f),
    ports::end(),
});

inline const PluginMeta kTestMeta = {"test_module", kTestPorts.data()};

class TestModule final : public Module, public ProfileStore {
public:
    // Looks up every port before returning initResult, so a forced failure still comes after the
    // pointers are set. The other methods use these pointers unchecked and need init() to have
    // run.
    bool init(ModuleHost& host, const PortList& ports, uint32_t maxBlock) override
    {
        host_ = &host;
        maxBlock_ = maxBlock;
        inL_ = ports.find("in_l");
        inR_ = ports.find("in_r");
        outL_ = ports.find("out_l");
        outR_ = ports.find("out_r");
        scL_ = ports.find("sc_l");
        scR_ = ports.find("sc_r");
        gain_ = ports.find("gain");
        scmix_ = ports.find("scmix");
        fault_ = ports.find("fault");
        curve_ = ports.find("curve");
        ilm_ = ports.find("ilm");
        glm_ = ports.find("glm");
        graph_ = ports.find("graph");
        file_ = ports.find("file");
        return initResult;
    }
    bool setSampleRate(uint32_t rate) override
    {
        rate_ = rate;
        return true;
    }
    void updateSettings() override
    {
        if (faulty)
            throw std::runtime_error("update");
        // Counted after the throw, so only updates that went through are included.
        ++updates;
        gainValue_ = gain_->value();
        // Ties the latency to the gain so a test can change it through a port: gain 1 gives 10,
        // gain 2.55 gives 25, as the fraction is dropped.
        setLatency(uint32_t(gainValue_ * 10.0f));
    }
    void process(uint32_t frames) override
    {
        ++blocks;
        lastFrames = frames;
        float* l = outL_->buffer();
        float* r = outR_->buffer();
        const float* il = inL_->buffer();
        const float* ir = inR_->buffer();
        // Read afresh for each block, unlike the gain, so it needs no settings update.
        const float mix = scmix_->value();
        // Restarts with each block and sums magnitudes of both channels, so silence gives exactly
        // 0 and opposite signs cannot cancel.
        lastSidechainSum = 0.0f;
        for (uint32_t i = 0; i < frames; ++i) {
            lastSidechainSum += std::fabs(scL_->buffer()[i]) + std::fabs(scR_->buffer()[i]);
            l[i] = il[i] * gainValue_ + mix * scL_->buffer()[i];
            r[i] = ir[i] * gainValue_ + mix * scR_->buffer()[i];
            // Hands over the magnitude of each sample, left then right, without taking a maximum
            // here; holding the peak is left to the port.
            ilm_->setValue(std::fabs(il[i]));
            ilm_->setValue(std::fabs(ir[i]));
        }
        lastInputFirst = il[0];
        glm_->setValue(gainValue_);
        // Written after the loop, so it replaces a finished sample: the last one of the right
        // channel only.
        if (fault_->value() > 0.5f)
            r[frames - 1] = std::numeric_limits<float>::quiet_NaN();
        // Fills the mesh only when it is empty, so a curve not yet collected is not overwritten.
        if (curve_->value() > 0.5f && graph_->mesh()->isEmpty()) {
            MeshRecord* m = graph_->mesh();
            // Always fills two rows of five points, whatever counts are published. With curveBase
            // 0 the rows are 0 to 4 and 100 to 104, which tells them apart.
            for (uint32_t b = 0; b < 2; ++b)
                for (uint32_t i = 0; i < 5; ++i)
                    m->data[b][i] = curveBase + float(b * 100 + i);
            m->publish(publishBuffers, publishItems);
        }
        if (file_->path()->pending()) {
            // The copy stops one byte short of the array, whose last byte stays zero from its
            // initialiser, so the path always ends in a null.
            std::strncpy(lastPath, file_->path()->path(), sizeof lastPath - 1);
            file_->path()->accept();
            // Accept and commit follow in the same block, after the copy, so the request is taken
            // and finished in one go.
            file_->path()->commit();
        }
    }
    bool resetProcessing() override
    {
        if (faulty)
            throw std::runtime_error("reset");
        ++resets;
        return canReset;
    }
    void destroy() override
    {
        if (faulty)
            throw std::runtime_error("destroy");
    }
    ProfileStore* profiles() override { return withProfiles ? this : nullptr; }

    // Returns the number of floats for a stored slot, or 0 for an empty one. The count comes back
    // even when data is null or too small, so a caller can ask for the size first. Rank 3 gives 2
    // * (4 + 1) = 10.
    uint32_t exportProfile(uint32_t slot, parv_lsp_profile_header& header, float* data,
        uint32_t capacity) const override
    {
        if (faulty)
            throw std::runtime_error("export");
        if (!stored[slot])
            return 0;
        header = storedHeader[slot];
        const uint32_t count = 2 * ((1u << (header.rank - 1)) + 1);
        if (data && capacity >= count)
            std::memset(data, 0, count * sizeof(float));
        return count;
    }
    // Keeps only the header and ignores the samples, which is why an export writes zeros.
    bool importProfile(uint32_t slot, const parv_lsp_profile_header& header, const float*) override
    {
        if (faulty)
            throw std::runtime_error("import");
        stored[slot] = true;
        storedHeader[slot] = header;
        return true;
    }

    // Needs a completed init(), which sets the host pointer.
    void askForUpdate() { host_->requestSettingsUpdate(); }

    bool initResult = true;
    bool canReset = true;
    bool withProfiles = false;
    bool faulty = false; // every later call into the module throws; the library must not let it out
    // The counts passed to publish(); they do not change how many points are filled in.
    uint32_t publishBuffers = 2;
    uint32_t publishItems = 5;
    float curveBase = 0.0f; // added to every published point
    int updates = 0;
    int blocks = 0;
    int resets = 0;
    uint32_t lastFrames = 0;
    float lastInputFirst = 0.0f;
    float lastSidechainSum = 0.0f;
    char lastPath[PathRequest::kMaxPath] = {};
    bool stored[ProfileStore::kSlots] = {};
    parv_lsp_profile_header storedHeader[ProfileStore::kSlots] = {};
    uint32_t rate_ = 0;
    uint32_t maxBlock_ = 0;

private:
    ModuleHost* host_ = nullptr;
    Port *inL_{}, *inR_{}, *outL_{}, *outR_{}, *scL_{}, *scR_{}, *gain_{}, *scmix_{}, *fault_{}, *curve_{};
    Port *ilm_{}, *glm_{}, *graph_{}, *file_{};
    float gainValue_ = 1.0f;
};

// A handle around a TestModule; the module stays reachable through `module`.
struct TestHandle {
    parv_lsp_handle* handle = nullptr;
    // Not owned: the host owns the module, so this is valid only while the handle lives.
    TestModule* module = nullptr;

    explicit TestHandle(uint32_t maxBlock = 256, uint32_t rate = 48000)
    {
        auto m = std::make_unique<TestModule>();
        // Taken before the move, which leaves m empty.
        module = m.get();
        handle = Headless::create(kTestMeta, std::move(m), rate, maxBlock).release();
        // A failed create has already destroyed the module it was given, so the pointer must not
        // be kept.
        if (!handle)
            module = nullptr;
    }
    ~TestHandle() { parv_lsp_destroy(handle); }
    // A copy would destroy the same handle a second time.
    TestHandle(const TestHandle&) = delete;
    TestHandle& operator=(const TestHandle&) = delete;
};

} // namespace parv::lsp::test
