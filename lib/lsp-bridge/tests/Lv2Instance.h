/*
 * Loads a plug-in by URI, connects its control and atom ports once to storage owned by the object,
 * and runs it block by block on the caller's audio buffers. A failed lookup or instantiation
 * leaves construction early, so ready() must be true before process(). Between blocks, set() and
 * value() work directly on the floats the plug-in is connected to. The plug-in and the URID map
 * hold pointers into the object, so it must stay where it was constructed.
 */
#pragma once

// One instance of an LV2 plug-in hosted through lilv, with its control ports set by symbol: the
// Debian LSP plug-ins our modules are measured against, in tests and benchmarks.

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/urid/urid.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace parv::lsp::test {

class Lv2Instance {
public:
    Lv2Instance(const char* uri, double rate)
    {
        world_ = lilv_world_new();
        lilv_world_load_all(world_);
        LilvNode* node = lilv_new_uri(world_, uri);
        plugin_ = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), node);
        lilv_node_free(node);
        if (!plugin_)
            return;
        map_.handle = this;
        // Without a capture the lambda converts to the C function pointer LV2 expects; the object
        // comes back through the handle.
        map_.map = [](LV2_URID_Map_Handle h, const char* u) -> LV2_URID {
            auto* self = static_cast<Lv2Instance*>(h);
            // The size is read before insertion, so the first URI gets 1, the second 2, and a
            // known URI keeps its number. Zero is never given out, as LV2 reserves it for failure.
            auto [it, added] = self->urids_.try_emplace(u, LV2_URID(self->urids_.size() + 1));
            return it->second;
        };
        // A member, like map_, because the plug-in may go on mapping URIs after instantiation.
        mapFeature_ = {LV2_URID__map, &map_};
        const LV2_Feature* features[] = {&mapFeature_, nullptr};
        instance_ = lilv_plugin_instantiate(plugin_, rate, features);
        if (!instance_)
            return;

        const uint32_t n = lilv_plugin_get_num_ports(plugin_);
        // Sized once, before any port is connected: a later resize could move the floats and leave
        // the plug-in with dangling pointers.
        controls_.assign(n, 0.0f);
        std::vector<float> mins(n), maxs(n), defs(n);
        lilv_plugin_get_port_ranges_float(plugin_, mins.data(), maxs.data(), defs.data());
        LilvNode* audio = lilv_new_uri(world_, LV2_CORE__AudioPort);
        LilvNode* control = lilv_new_uri(world_, LV2_CORE__ControlPort);
        LilvNode* input = lilv_new_uri(world_, LV2_CORE__InputPort);
        LilvNode* atom = lilv_new_uri(world_, LV2_ATOM__AtomPort);
        const LV2_URID sequence = map_.map(this, LV2_ATOM__Sequence);
        const LV2_URID chunk = map_.map(this, LV2_ATOM__Chunk);
        for (uint32_t i = 0; i < n; ++i) {
            const LilvPort* port = lilv_plugin_get_port_by_index(plugin_, i);
            const std::string symbol = lilv_node_as_string(lilv_port_get_symbol(plugin_, port));
            const bool in = lilv_port_is_a(plugin_, port, input);
            if (lilv_port_is_a(plugin_, port, audio)) {
                (in ? audioIns_ : audioOuts_).push_back(i);
            } else if (lilv_port_is_a(plugin_, port, control)) {
                // lilv reports NaN for a port that declares no default.
                controls_[i] = std::isnan(defs[i]) ? 0.0f : defs[i];
                // Output controls are entered too, so value() can also read what the plug-in
                // reports, such as meters.
                symbols_[symbol] = i;
                lilv_instance_connect_port(instance_, i, &controls_[i]);
            } else if (lilv_port_is_a(plugin_, port, atom)) {
                atoms_.emplace_back(4096 / sizeof(uint64_t), 0);
                auto* seq = reinterpret_cast<LV2_Atom_Sequence*>(atoms_.back().data());
                // For an input, the size of a sequence body without events, 8 bytes; for an
                // output, the room after the atom header, 4096 - 8 = 4088.
                seq->atom.size = in ? uint32_t(sizeof(LV2_Atom_Sequence_Body)) : 4096 - uint32_t(sizeof(LV2_Atom));
                seq->atom.type = in ? sequence : chunk;
                lilv_instance_connect_port(instance_, i, seq);
            }
        }
        for (LilvNode* node2 : {audio, control, input, atom})
            lilv_node_free(node2);
        lilv_instance_activate(instance_);
    }

    ~Lv2Instance()
    {
        if (instance_) {
            lilv_instance_deactivate(instance_);
            lilv_instance_free(instance_);
        }
        // Last, because plugin_ belongs to the world.
        lilv_world_free(world_);
    }

    // Exactly two outputs, since process() connects just the first two.
    bool ready() const { return instance_ && audioIns_.size() >= 2 && audioOuts_.size() == 2; }

    float value(const char* symbol) const
    {
        // An unknown symbol reads as 0, the same as a control at zero; set() tells them apart.
        auto it = symbols_.find(symbol);
        return it == symbols_.end() ? 0.0f : controls_[it->second];
    }

    // False when the plug-in has no control of that symbol.
    bool set(const char* symbol, float v)
    {
        auto it = symbols_.find(symbol);
        if (it == symbols_.end())
            return false;
        // The plug-in sees the new value at its next run.
        controls_[it->second] = v;
        return true;
    }

    // One block: up to four audio inputs (main pair, then sidechain pair) and the output pair.
    void process(const float* const inputs[4], float* outL, float* outR, uint32_t n)
    {
        // Inputs go by port index: with two audio inputs only inputs[0] and inputs[1] are read,
        // and the sidechain pointers are ignored.
        for (size_t k = 0; k < audioIns_.size() && k < 4; ++k)
            lilv_instance_connect_port(instance_, audioIns_[k], const_cast<float*>(inputs[k]));
        lilv_instance_connect_port(instance_, audioOuts_[0], outL);
        lilv_instance_connect_port(instance_, audioOuts_[1], outR);
        for (auto& a : atoms_)
            if (reinterpret_cast<LV2_Atom*>(a.data())->type != 0) {
                auto* seq = reinterpret_cast<LV2_Atom_Sequence*>(a.data());
                if (seq->atom.size != sizeof(LV2_Atom_Sequence_Body))
                    seq->atom.size = 4096 - uint32_t(sizeof(LV2_Atom));
            }
        lilv_instance_run(instance_, n);
    }

private:
    LilvWorld* world_ = nullptr;
    const LilvPlugin* plugin_ = nullptr;
    LilvInstance* instance_ = nullptr;
    LV2_URID_Map map_{};
    LV2_Feature mapFeature_{};
    std::map<std::string, LV2_URID> urids_;
    std::map<std::string, uint32_t> symbols_;
    std::vector<float> controls_;
    std::vector<uint32_t> audioIns_, audioOuts_;
    // 64-bit elements give the alignment atoms need. Growing the outer vector moves the inner ones
    // without moving their heap buffers, so connected pointers stay valid.
    std::vector<std::vector<uint64_t>> atoms_;
};

} // namespace parv::lsp::test
