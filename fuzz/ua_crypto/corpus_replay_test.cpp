// Replays the certificate fuzz corpus through both targets in the ordinary
// build: the seeds (certificates and chains made by the openssl tool, with
// a leading allocation-failure byte) and the inputs kept from fuzzing runs
// in corpus/<target>/. A target aborts on any inconsistency it sees; the
// sanitizers of the test build catch the rest.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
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

// Every seed through every target, with every allocation-failure byte and
// every truncation of its first 64 bytes.
TEST(CryptoFuzzCorpus, EverySeedThroughEveryTarget)
{
    std::vector<Bytes> seeds;
    for (const char* folder : {"split_chain", "certificate", "validate"})
    {
        for (Bytes& b : ReadFolder(std::filesystem::path(FUZZ_CORPUS_DIR) / folder))
        {
            seeds.push_back(std::move(b));
        }
    }
    ASSERT_GE(seeds.size(), 4u);
    for (const crypto_fuzz::Entry* e = crypto_fuzz::Targets(); e->name != nullptr; ++e)
    {
        SCOPED_TRACE(e->name);
        for (const Bytes& seed : seeds)
        {
            e->run(seed.data(), seed.size());
            Bytes variant = seed;
            for (std::uint8_t fail = 0; fail < 8 && !variant.empty(); ++fail)
            {
                variant[0] = fail;
                e->run(variant.data(), variant.size());
            }
            for (std::size_t cut = 0; cut < seed.size() && cut < 64; ++cut)
            {
                e->run(seed.data(), seed.size() - cut - 1);
            }
        }
    }
}
