// An LSP module's state blob as a session document or smart tuning hands it in. The first byte
// picks the module (compressor or matcher) and whether the rest is the whole blob or a list of
// edits to a valid blob of that module (two offset bytes, one XOR byte; a zero XOR cuts the blob
// there), which reaches the records and profiles far more often. Whatever restore answers, the
// module must still run a block.

#include "effects/LspModule.h"

#include <array>
#include <bit>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using parv::opensource::LspModule;

const parv::modules::Format kFormat{48000, 2, 64};

std::unique_ptr<LspModule> preparedModule(const char *type)
{
    auto module = std::make_unique<LspModule>(type, LspModule::Parameters{}, std::vector<std::uint8_t>{});
    std::string error;
    if (!module->prepare(kFormat, error))
        std::abort();
    return module;
}

void put32(std::vector<std::uint8_t> &out, std::uint32_t v)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(std::uint8_t(v >> shift));
}

// A matcher blob with a small stereo profile of rank 8 in slot 0.
std::vector<std::uint8_t> matcherSeed(LspModule &matcher)
{
    std::vector<std::uint8_t> blob = matcher.serialize();
    blob.resize(blob.size() - 12); // the three empty slots
    put32(blob, 2 * 129);
    for (std::uint32_t word : {1u, 2u, 8u, 2u, 48000u, 4800u, std::bit_cast<std::uint32_t>(1.0f), 0u})
        put32(blob, word);
    for (int i = 0; i < 2 * 129; ++i)
        put32(blob, std::bit_cast<std::uint32_t>(0.01f * float(1 + i % 129)));
    put32(blob, 0);
    put32(blob, 0);
    std::string error;
    if (!matcher.restore(blob, error))
        std::abort();
    return matcher.serialize();
}

struct Subject {
    std::unique_ptr<LspModule> module;
    std::vector<std::uint8_t> seed;
};

std::array<Subject, 2> &subjects()
{
    static std::array<Subject, 2> s = [] {
        std::array<Subject, 2> made;
        made[0].module = preparedModule("oss.compressor");
        made[0].seed = made[0].module->serialize();
        made[1].module = preparedModule("oss.matcher");
        made[1].seed = matcherSeed(*made[1].module);
        return made;
    }();
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    Subject &subject = subjects()[data[0] & 1];
    std::vector<std::uint8_t> blob;
    if (data[0] & 2) {
        blob = subject.seed;
        for (size_t i = 1; i + 3 <= size && !blob.empty(); i += 3) {
            const size_t at = (size_t(data[i]) | size_t(data[i + 1]) << 8) * 13 % blob.size();
            if (data[i + 2] == 0)
                blob.resize(at);
            else
                blob[at] ^= data[i + 2];
        }
    } else {
        blob.assign(data + 1, data + size);
    }
    std::string error;
    if (!subject.module->restore(blob, error) && error.empty())
        std::abort();

    std::array<float, 2 * 64> in{}, out{};
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = 0.25f * float(i % 7) - 0.75f;
    if (!subject.module->process({in.data(), nullptr, out.data(), 64, 64, 0}, {}))
        std::abort();
    return 0;
}
