/*
 * Loads one LV2 plug-in, connects its ports to buffers owned by the host object and drives it a
 * block at a time. A caller checks valid(), then calls load() and then process(); the last two
 * both go through runOnce(), which runs the block, resets the atom ports and carries worker jobs
 * and their replies. The plug-in keeps pointers into the member buffers, so set() and control()
 * work directly on the memory it reads and writes. Nothing here locks, so one thread has to make
 * the calls.
 */
#pragma once

// Debian's LSP impulse_reverb_stereo hosted through lilv with an impulse-response file handed in the way
// its own UI does it: a patch:Set of the file property on its atom input port. The plug-in loads the
// file through the LV2 worker, whose jobs this host runs after each block on the calling thread. Stereo file, first
// track convolving the left input and second track the right, dry off and wet at unity.

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/patch/patch.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace parv::bench {

class LspImpulseReverb {
public:
    LspImpulseReverb(double rate, std::uint32_t blockFrames) : block_(blockFrames)
    {
        // An early return below leaves instance_ null, which valid() reports and the destructor
        // allows for.
        world_ = lilv_world_new();
        lilv_world_load_all(world_);
        LilvNode *uri = lilv_new_uri(world_, kUri);
        plugin_ = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), uri);
        lilv_node_free(uri);
        if (!plugin_)
            return;
        // The handles carry `this` into captureless lambdas, which convert to the plain function
        // pointers LV2 expects. The plug-in may call them for as long as it lives, so the object
        // must stay at its address; that is why copying is deleted and why these structs are
        // members and not locals.
        map_ = {this, [](LV2_URID_Map_Handle h, const char *u) { return static_cast<LspImpulseReverb *>(h)->map(u); }};
        unmap_ = {this, [](LV2_URID_Unmap_Handle h, LV2_URID id) {
                      return static_cast<LspImpulseReverb *>(h)->unmap(id);
                  }};
        schedule_ = {this, [](LV2_Worker_Schedule_Handle h, std::uint32_t size, const void *data) {
                         return static_cast<LspImpulseReverb *>(h)->schedule(size, data);
                     }};
        features_[0] = {LV2_URID__map, &map_};
        features_[1] = {LV2_URID__unmap, &unmap_};
        features_[2] = {LV2_WORKER__schedule, &schedule_};
        const LV2_Feature *features[] = {&features_[0], &features_[1], &features_[2], nullptr};
        instance_ = lilv_plugin_instantiate(plugin_, rate, features);
        if (!instance_)
            return;
        // Null when the plug-in offers no worker interface; valid() then returns false, and
        // runOnce() must not be called, since it uses worker_ unchecked.
        worker_ = static_cast<const LV2_Worker_Interface *>(lilv_instance_get_extension_data(instance_, LV2_WORKER__interface));

        const std::uint32_t n = lilv_plugin_get_num_ports(plugin_);
        // Sized once for all ports before any is connected, because the plug-in is given addresses
        // of single elements.
        controls_.assign(n, 0.0f);
        std::vector<float> mins(n), maxs(n), defs(n);
        lilv_plugin_get_port_ranges_float(plugin_, mins.data(), maxs.data(), defs.data());
        LilvNode *audio = lilv_new_uri(world_, LV2_CORE__AudioPort);
        LilvNode *control = lilv_new_uri(world_, LV2_CORE__ControlPort);
        LilvNode *input = lilv_new_uri(world_, LV2_CORE__InputPort);
        LilvNode *atom = lilv_new_uri(world_, LV2_ATOM__AtomPort);
        audioIn_.assign(2, std::vector<float>(block_));
        audioOut_.assign(2, std::vector<float>(block_));
        int ins = 0, outs = 0;
        for (std::uint32_t i = 0; i < n; ++i) {
            const LilvPort *port = lilv_plugin_get_port_by_index(plugin_, i);
            const std::string symbol = lilv_node_as_string(lilv_port_get_symbol(plugin_, port));
            const bool in = lilv_port_is_a(plugin_, port, input);
            if (lilv_port_is_a(plugin_, port, audio)) {
                // Audio ports are assigned in port order: the first input gets buffer 0 (left),
                // the second buffer 1 (right), and outputs likewise. The modulo keeps the index in
                // range if there are more than two.
                std::vector<float> &buffer = in ? audioIn_[ins++ % 2] : audioOut_[outs++ % 2];
                lilv_instance_connect_port(instance_, i, buffer.data());
            } else if (lilv_port_is_a(plugin_, port, control)) {
                // A port without a declared default is reported as NaN, which must not reach the
                // plug-in as a setting.
                controls_[i] = std::isnan(defs[i]) ? 0.0f : defs[i];
                symbols_[symbol] = i;
                lilv_instance_connect_port(instance_, i, &controls_[i]);
            } else if (lilv_port_is_a(plugin_, port, atom)) {
                std::vector<std::uint64_t> &buffer = in ? atomIn_ : atomOut_;
                buffer.assign(kAtomBytes / sizeof(std::uint64_t), 0);
                lilv_instance_connect_port(instance_, i, buffer.data());
            }
        }
        for (LilvNode *node : {audio, control, input, atom})
            lilv_node_free(node);
        // Needs the atom buffers allocated in the loop above, and gives the first run valid
        // headers in them.
        clearAtoms();
        lilv_instance_activate(instance_);
        active_ = true;
    }

    ~LspImpulseReverb()
    {
        // The instance goes before the world that holds its plug-in description, and is
        // deactivated before it is freed.
        if (instance_) {
            if (active_)
                lilv_instance_deactivate(instance_);
            lilv_instance_free(instance_);
        }
        lilv_world_free(world_);
    }

    LspImpulseReverb(const LspImpulseReverb &) = delete;
    LspImpulseReverb &operator=(const LspImpulseReverb &) = delete;

    bool valid() const { return instance_ && worker_ && atomIn_.size() > 0; }

    // Takes effect at the next run, as the port is connected to this element. An unknown symbol
    // changes nothing and returns false.
    bool set(const std::string &symbol, float value)
    {
        const auto it = symbols_.find(symbol);
        if (it == symbols_.end())
            return false;
        controls_[it->second] = value;
        return true;
    }

    // Also reads output ports, which hold what the last run wrote. An unknown symbol gives NaN, so
    // a threshold test on it is false.
    float control(const std::string &symbol) const
    {
        const auto it = symbols_.find(symbol);
        return it == symbols_.end() ? NAN : controls_[it->second];
    }

    // Hands the file in and runs silent blocks until both convolvers report activity (false after
    // `maxBlocks`).
    bool load(const std::string &path, int maxBlocks)
    {
        set("dry", 0.0f);
        set("wet", 1.0f);
        set("csf0", 1.0f), set("cst0", 0.0f), set("cim0", -100.0f);
        set("csf1", 1.0f), set("cst1", 1.0f), set("cim1", 100.0f);
        // The forge overwrites the empty sequence in atomIn_ with one event at frame 0. Each open
        // frame grows as items are added, so the object is popped before the sequence that
        // encloses it.
        LV2_Atom_Forge forge;
        lv2_atom_forge_init(&forge, &map_);
        auto *sequence = reinterpret_cast<LV2_Atom_Sequence *>(atomIn_.data());
        lv2_atom_forge_set_buffer(&forge, reinterpret_cast<std::uint8_t *>(sequence), kAtomBytes);
        LV2_Atom_Forge_Frame seqFrame, setFrame;
        lv2_atom_forge_sequence_head(&forge, &seqFrame, 0);
        lv2_atom_forge_frame_time(&forge, 0);
        lv2_atom_forge_object(&forge, &setFrame, 0, map(LV2_PATCH__Set));
        lv2_atom_forge_key(&forge, map(LV2_PATCH__property));
        lv2_atom_forge_urid(&forge, map("http://lsp-plug.in/plugins/lv2/impulse_reverb_stereo/ports#ifn0"));
        lv2_atom_forge_key(&forge, map(LV2_PATCH__value));
        lv2_atom_forge_path(&forge, path.c_str(), std::uint32_t(path.size()));
        lv2_atom_forge_pop(&forge, &setFrame);
        lv2_atom_forge_pop(&forge, &seqFrame);
        // Delivers the message once: runOnce() empties the input sequence after the block, so
        // later runs do not ask for the file again.
        runOnce();
        // Loading takes several runs because jobs and replies are handled only between blocks. The
        // input stays silent if process() has not been called yet, since the audio buffers start
        // at zero and only process() fills them.
        for (int b = 0; b < maxBlocks; ++b) {
            if (control("ca0") > 0.5f && control("ca1") > 0.5f)
                return true;
            runOnce();
        }
        return false;
    }

    // Planar stereo in, planar stereo out, `block` frames.
    void process(const float *left, const float *right, float *outLeft, float *outRight)
    {
        // The ports stay connected to the member buffers, so the signals are copied in and out;
        // each pointer must cover block_ floats.
        std::memcpy(audioIn_[0].data(), left, block_ * sizeof(float));
        std::memcpy(audioIn_[1].data(), right, block_ * sizeof(float));
        runOnce();
        std::memcpy(outLeft, audioOut_[0].data(), block_ * sizeof(float));
        std::memcpy(outRight, audioOut_[1].data(), block_ * sizeof(float));
    }

private:
    static constexpr const char *kUri = "http://lsp-plug.in/plugins/lv2/impulse_reverb_stereo";
    static constexpr std::uint32_t kAtomBytes = 8192;

    LV2_URID map(const char *uri)
    {
        // Ids start at 1 because LV2 reserves 0 as no URID. The first URI gets 1, the second 2,
        // and a repeated one gets its earlier id back.
        auto [it, added] = urids_.try_emplace(uri, LV2_URID(urids_.size() + 1));
        if (added)
            uris_[it->second] = it->first;
        return it->second;
    }

    const char *unmap(LV2_URID id) const
    {
        // The returned pointer stays good because entries are never erased and map nodes do not
        // move.
        const auto it = uris_.find(id);
        return it == uris_.end() ? nullptr : it->second.c_str();
    }

    // The worker's job runs at once; its replies go back after the block, as a host's would.
    // A job is queued and runs after the block, on this thread, as a worker thread would run it.
    LV2_Worker_Status schedule(std::uint32_t size, const void *data)
    {
        const auto *bytes = static_cast<const std::uint8_t *>(data);
        // Copied because the plug-in's data need only last for this call, while the job waits
        // until the block has run.
        jobs_.emplace_back(bytes, bytes + size);
        return LV2_WORKER_SUCCESS;
    }

    void work(const std::vector<std::uint8_t> &job)
    {
        worker_->work(
            lilv_instance_get_handle(instance_),
            [](LV2_Worker_Respond_Handle h, std::uint32_t n, const void *reply) {
                // Replies are copied and held back too; runOnce() delivers them once all of this
                // round's jobs are done.
                auto *self = static_cast<LspImpulseReverb *>(h);
                const auto *bytes = static_cast<const std::uint8_t *>(reply);
                self->replies_.emplace_back(bytes, bytes + n);
                return LV2_WORKER_SUCCESS;
            },
            this, std::uint32_t(job.size()), job.data());
    }

    void clearAtoms()
    {
        auto *in = reinterpret_cast<LV2_Atom_Sequence *>(atomIn_.data());
        // An atom's size excludes its own header, so an empty sequence still counts its body
        // struct.
        in->atom.size = sizeof(LV2_Atom_Sequence_Body);
        in->atom.type = map(LV2_ATOM__Sequence);
        in->body = {0, 0};
        auto *out = reinterpret_cast<LV2_Atom_Sequence *>(atomOut_.data());
        // Before a run, the output atom's size tells the plug-in how much room it has: 8192 bytes
        // less the 8-byte header leaves 8184. The plug-in overwrites this header, so it is set
        // again after each run.
        out->atom.size = kAtomBytes - sizeof(LV2_Atom);
        out->atom.type = map(LV2_ATOM__Chunk);
    }

    void runOnce()
    {
        lilv_instance_run(instance_, block_);
        clearAtoms();
        std::vector<std::vector<std::uint8_t>> jobs, replies;
        // Swapping first means that a job scheduled while this round is handled lands in the
        // emptied jobs_ and waits for the next block, without disturbing the loop.
        jobs.swap(jobs_);
        for (const auto &job : jobs)
            work(job);
        replies.swap(replies_);
        for (const auto &reply : replies)
            worker_->work_response(lilv_instance_get_handle(instance_), std::uint32_t(reply.size()), reply.data());
        // end_run is optional in the LV2 worker interface and may be null.
        if (worker_->end_run)
            worker_->end_run(lilv_instance_get_handle(instance_));
    }

    std::uint32_t block_;
    LilvWorld *world_ = nullptr;
    const LilvPlugin *plugin_ = nullptr;
    LilvInstance *instance_ = nullptr;
    const LV2_Worker_Interface *worker_ = nullptr;
    bool active_ = false;
    LV2_URID_Map map_{};
    LV2_URID_Unmap unmap_{};
    LV2_Worker_Schedule schedule_{};
    LV2_Feature features_[3]{};
    std::map<std::string, LV2_URID> urids_;
    std::map<LV2_URID, std::string> uris_;
    std::map<std::string, std::uint32_t> symbols_;
    // Indexed by port number, with unused slots for ports that are not controls; resizing it would
    // leave the plug-in with dangling pointers.
    std::vector<float> controls_;
    std::vector<std::vector<float>> audioIn_, audioOut_;
    // 64-bit elements give the buffers the 8-byte alignment that atoms require.
    std::vector<std::uint64_t> atomIn_, atomOut_;
    std::vector<std::vector<std::uint8_t>> jobs_, replies_;
};

} // namespace parv::bench
