// Replays the transport fuzz corpus through both targets in the ordinary
// build: the seeds (what node-opcua sent in a recorded exchange, see
// tests/ua_transport) and the inputs kept from fuzzing runs in
// corpus/<target>/. A target aborts on any inconsistency it sees; the
// sanitizers of the test build catch the rest.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz_targets.h"

namespace
{

using Bytes = std::vector<std::uint8_t>;

std::vector<Bytes> ReadFolder(const std::filesystem::path& dir)
{
    std::vector<Bytes> files;
    if (!std::filesystem::is_directory(dir)) return files;
    for (const auto& file : std::filesystem::directory_iterator(dir))
    {
        std::ifstream f(file.path(), std::ios::binary);
        files.emplace_back((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    return files;
}

} // namespace

// Every seed through every target, whole, cut at every one of its first 256
// lengths, and with every byte of its first 64 flipped.
TEST(TransportFuzzCorpus, EverySeedThroughEveryTarget)
{
    std::vector<Bytes> seeds;
    for (const char* folder : {"tcp_framing", "secure_input_none"})
    {
        for (Bytes& b : ReadFolder(std::filesystem::path(FUZZ_CORPUS_DIR) / folder))
        {
            seeds.push_back(std::move(b));
        }
    }
    ASSERT_GE(seeds.size(), 2u);
    for (const transport_fuzz::Entry* e = transport_fuzz::Targets(); e->name != nullptr; ++e)
    {
        SCOPED_TRACE(e->name);
        for (const Bytes& seed : seeds)
        {
            e->run(seed.data(), seed.size());
            for (std::size_t cut = 1; cut < seed.size() && cut <= 256; ++cut)
            {
                e->run(seed.data(), seed.size() - cut);
            }
            Bytes variant = seed;
            for (std::size_t i = 0; i < variant.size() && i < 64; ++i)
            {
                variant[i] ^= 0xA5;
                e->run(variant.data(), variant.size());
                variant[i] ^= 0xA5;
            }
        }
    }
}
