/*
 * Loads an LV2 plug-in by URI through lilv and runs it block by block on the caller's thread. The
 * constructor finds the plug-in, offers it the host features, instantiates it, sorts its ports by
 * kind and activates it; it stops early when the plug-in is unknown or refuses to start, and
 * valid() then tells. Control values live in an array the plug-in reads directly, while audio
 * buffers are connected anew by run(). The other methods share this state without any locking.
 */
#include <parv/testing/Lv2Host.h>

#include <lilv/lilv.h>
#include <cmath>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

namespace parv::testing {

// The features and options handed to the plug-in point at fields of this object, so it must keep
// its address for as long as the instance lives.
struct Lv2Host::Impl {
    LilvWorld *world = nullptr;
    LilvPlugin const *plugin = nullptr;
    LilvInstance *instance = nullptr;
    std::map<std::string, LV2_URID> urids;
    LV2_URID_Map map{};
    LV2_Feature mapFeature{};
    std::vector<LV2_Options_Option> options;
    LV2_Feature optionsFeature{};
    LV2_Feature boundedFeature{};
    LV2_Worker_Schedule schedule{};
    LV2_Feature scheduleFeature{};
    LV2_Worker_Interface const *worker = nullptr;
    float sampleRate = 0;
    std::int32_t blockLength = 0;
    // One slot for each port, indexed by port number, not only for controls. Control ports are
    // connected to their slots, so the vector must not be resized after that.
    std::vector<float> controls;
    std::map<std::string, std::uint32_t> controlPorts;
    std::vector<std::uint32_t> audioIns;
    std::vector<std::uint32_t> audioOuts;
    // Event ports with their sequence buffers (empty on the way in), only for an event host.
    std::vector<std::pair<std::uint32_t, bool>> eventPorts; // index, is input
    // Elements are whole sequence headers rather than bytes, which gives the buffer the alignment
    // atoms need.
    std::vector<std::vector<LV2_Atom_Sequence>> eventBuffers;
    LV2_URID sequenceType = 0, chunkType = 0;

    // Must run before each block, because the plug-in overwrites the header of an output port with
    // what it wrote. An input gets an empty sequence, whose size covers the body header alone; an
    // output gets a chunk whose size tells the plug-in how much room it has.
    void clearEvents()
    {
        for (std::size_t k = 0; k < eventPorts.size(); ++k) {
            LV2_Atom_Sequence &sequence = eventBuffers[k].front();
            sequence.body = {};
            if (eventPorts[k].second) {
                sequence.atom = {sizeof(LV2_Atom_Sequence_Body), sequenceType};
            } else {
                // The size of an atom leaves out its own header: 512 elements of 16 bytes less 8
                // give 8184.
                sequence.atom = {std::uint32_t(eventBuffers[k].size() * sizeof(LV2_Atom_Sequence) - sizeof(LV2_Atom)),
                    chunkType};
            }
        }
    }

    LV2_URID urid(char const *uri)
    {
        // Ids start at 1 since LV2 reserves 0 for "no id": the first URI gets 1, the second 2, and
        // a known URI keeps the id it has.
        auto [it, added] = urids.try_emplace(uri, LV2_URID(urids.size() + 1));
        return it->second;
    }
};

Lv2Host::Lv2Host(char const *uri, double sampleRate, std::uint32_t blockLength, bool eventHost)
    : d(std::make_unique<Impl>())
{
    d->world = lilv_world_new();
    lilv_world_load_all(d->world);
    LilvNode *node = lilv_new_uri(d->world, uri);
    d->plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(d->world), node);
    lilv_node_free(node);
    if (!d->plugin)
        return;
    d->map.handle = d.get();
    d->map.map = [](LV2_URID_Map_Handle handle, char const *name) { return static_cast<Impl *>(handle)->urid(name); };
    d->mapFeature = {LV2_URID__map, &d->map};
    // Kept as fields because the options below hold pointers to them, not copies.
    d->sampleRate = float(sampleRate);
    d->blockLength = std::int32_t(blockLength);
    LV2_URID const intType = d->urid(LV2_ATOM__Int);
    LV2_URID const floatType = d->urid(LV2_ATOM__Float);
    d->sequenceType = d->urid(LV2_ATOM__Sequence);
    d->chunkType = d->urid(LV2_ATOM__Chunk);
    // Minimum, maximum and nominal length are all the same value, and run() passes its frame count
    // on unchecked, so callers should keep to the length given here. The zeroed entry ends the
    // list.
    d->options = {
        {LV2_OPTIONS_INSTANCE, 0, d->urid(LV2_BUF_SIZE__maxBlockLength), sizeof(std::int32_t), intType, &d->blockLength},
        {LV2_OPTIONS_INSTANCE, 0, d->urid(LV2_BUF_SIZE__minBlockLength), sizeof(std::int32_t), intType, &d->blockLength},
        {LV2_OPTIONS_INSTANCE, 0, d->urid(LV2_BUF_SIZE__nominalBlockLength), sizeof(std::int32_t), intType,
            &d->blockLength},
        {LV2_OPTIONS_INSTANCE, 0, d->urid("http://lv2plug.in/ns/ext/parameters#sampleRate"), sizeof(float), floatType,
            &d->sampleRate},
        {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr},
    };
    d->optionsFeature = {LV2_OPTIONS__options, d->options.data()};
    d->boundedFeature = {LV2_BUF_SIZE__boundedBlockLength, nullptr};
    // Scheduled work runs at once and answers at once: enough for measuring, not for a live host.
    d->schedule.handle = d.get();
    // Calls the plug-in's work function before returning, and its response within that, all on the
    // thread that called run(). Work scheduled during instantiation is refused, as the worker
    // interface is only fetched afterwards.
    d->schedule.schedule_work = [](LV2_Worker_Schedule_Handle handle, std::uint32_t size, void const *data) {
        auto *impl = static_cast<Impl *>(handle);
        if (!impl->worker || !impl->worker->work)
            return LV2_WORKER_ERR_UNKNOWN;
        auto respond = [](LV2_Worker_Respond_Handle handle, std::uint32_t size, void const *data) {
            auto *impl = static_cast<Impl *>(handle);
            return impl->worker->work_response
                       ? impl->worker->work_response(lilv_instance_get_handle(impl->instance), size, data)
                       : LV2_WORKER_SUCCESS;
        };
        return impl->worker->work(lilv_instance_get_handle(impl->instance), respond, handle, size, data);
    };
    d->scheduleFeature = {LV2_WORKER__schedule, &d->schedule};
    // Without an event host the null in the fourth place ends the list early, so the plug-in is
    // not offered a worker schedule.
    LV2_Feature const *features[] = {&d->mapFeature, &d->optionsFeature, &d->boundedFeature,
        eventHost ? &d->scheduleFeature : nullptr, nullptr};
    d->instance = lilv_plugin_instantiate(d->plugin, sampleRate, features);
    if (!d->instance)
        return;
    // Null when the plug-in has no worker interface; the schedule callback checks for that.
    d->worker = static_cast<LV2_Worker_Interface const *>(
        lilv_instance_get_extension_data(d->instance, LV2_WORKER__interface));

    std::uint32_t const count = lilv_plugin_get_num_ports(d->plugin);
    d->controls.assign(count, 0.0f);
    std::vector<float> mins(count), maxs(count), defaults(count);
    lilv_plugin_get_port_ranges_float(d->plugin, mins.data(), maxs.data(), defaults.data());
    LilvNode *audio = lilv_new_uri(d->world, LV2_CORE__AudioPort);
    LilvNode *control = lilv_new_uri(d->world, LV2_CORE__ControlPort);
    LilvNode *input = lilv_new_uri(d->world, LV2_CORE__InputPort);
    LilvNode *atom = lilv_new_uri(d->world, LV2_ATOM__AtomPort);
    for (std::uint32_t i = 0; i < count; ++i) {
        LilvPort const *port = lilv_plugin_get_port_by_index(d->plugin, i);
        bool const in = lilv_port_is_a(d->plugin, port, input);
        if (lilv_port_is_a(d->plugin, port, audio)) {
            (in ? d->audioIns : d->audioOuts).push_back(i);
        } else if (lilv_port_is_a(d->plugin, port, control)) {
            // lilv reports NaN for a port that declares no default.
            d->controls[i] = std::isnan(defaults[i]) ? 0.0f : defaults[i];
            d->controlPorts[lilv_node_as_string(lilv_port_get_symbol(d->plugin, port))] = i;
            lilv_instance_connect_port(d->instance, i, &d->controls[i]);
        } else if (eventHost && lilv_port_is_a(d->plugin, port, atom)) {
            // Only noted here; the buffers are made once the number of event ports is known, so
            // that none moves after being connected.
            d->eventPorts.emplace_back(i, in);
        }
    }
    d->eventBuffers.assign(d->eventPorts.size(), std::vector<LV2_Atom_Sequence>(512));
    for (std::size_t k = 0; k < d->eventPorts.size(); ++k)
        lilv_instance_connect_port(d->instance, d->eventPorts[k].first, d->eventBuffers[k].data());
    d->clearEvents();
    lilv_node_free(atom);
    lilv_node_free(audio);
    lilv_node_free(control);
    lilv_node_free(input);
    lilv_instance_activate(d->instance);
}

// The instance has to go before the world, which owns the plug-in description it was made from.
Lv2Host::~Lv2Host()
{
    if (d->instance) {
        lilv_instance_deactivate(d->instance);
        lilv_instance_free(d->instance);
    }
    lilv_world_free(d->world);
}

bool Lv2Host::valid() const
{
    return d->instance != nullptr;
}

// The plug-in sees the value at its next run, since the port points at this slot. The value is not
// clamped to the port's range; an unknown symbol changes nothing and returns false.
bool Lv2Host::setControl(std::string const &symbol, float value)
{
    auto it = d->controlPorts.find(symbol);
    if (it == d->controlPorts.end())
        return false;
    d->controls[it->second] = value;
    return true;
}

// Output controls are found too, and then give what the plug-in last wrote. An unknown symbol
// gives 0, the same as a control that is at 0.
float Lv2Host::control(std::string const &symbol) const
{
    auto it = d->controlPorts.find(symbol);
    return it == d->controlPorts.end() ? 0.0f : d->controls[it->second];
}

std::size_t Lv2Host::audioInputs() const
{
    return d->audioIns.size();
}

std::size_t Lv2Host::audioOutputs() const
{
    return d->audioOuts.size();
}

// Needs a valid() host. Buffers are matched to audio ports in port order and must hold at least
// the given number of frames; surplus buffers are ignored. Ports beyond the end of a list are not
// reconnected, so pass one buffer for each port.
void Lv2Host::run(std::vector<float const *> const &inputs, std::vector<float *> const &outputs, std::uint32_t frames)
{
    for (std::size_t k = 0; k < d->audioIns.size() && k < inputs.size(); ++k)
        lilv_instance_connect_port(d->instance, d->audioIns[k], const_cast<float *>(inputs[k]));
    for (std::size_t k = 0; k < d->audioOuts.size() && k < outputs.size(); ++k)
        lilv_instance_connect_port(d->instance, d->audioOuts[k], outputs[k]);
    d->clearEvents();
    lilv_instance_run(d->instance, frames);
}

} // namespace parv::testing
