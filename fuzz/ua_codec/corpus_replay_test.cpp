// Replays the fuzz corpus through every target in the ordinary build: the
// seed corpus (the codec fixtures, as make_seed_corpus.py lays them out for
// each target) and the inputs kept in corpus/<target>/ (findings of earlier
// runs). A target aborts on any inconsistency it sees; the sanitizers of the
// test build catch the rest.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz_targets.h"
#include "vectors.h"

namespace
{

// How the seed corpus feeds a fixture to a target, or false when the
// fixture's kind is not one the target reads. Keep in step with
// make_seed_corpus.py.
bool SeedFor(const std::string& target, const codec::Vector& v, codec::Bytes* out)
{
    codec::Bytes body = codec::FromHex(v.hex);
    std::string kind = v.kind;
    static const char* roundtripKinds[] = {"message", "variant", "datavalue", "diagnosticinfo"};
    out->clear();
    if (kind.rfind("structure:", 0) == 0)
    {
        return false; // structure bodies have no reader of their own
    }
    if (target == "roundtrip")
    {
        for (int i = 0; i < 4; ++i)
        {
            if (kind == roundtripKinds[i]) out->push_back(static_cast<std::uint8_t>(i));
        }
        if (out->empty()) return false;
    }
    else if (target == "stream_readers")
    {
        out->push_back(0);
    }
    else if (target == "read_message" && kind != "message")
    {
        return false;
    }
    out->insert(out->end(), body.begin(), body.end());
    return true;
}

TEST(FuzzCorpus, EveryTargetReplaysItsCorpus)
{
    const std::filesystem::path kept = std::filesystem::path(FUZZ_CORPUS_DIR);
    for (const fuzz::Entry* t = fuzz::Targets(); t->name != nullptr; ++t)
    {
        SCOPED_TRACE(t->name);
        int inputs = 0;
        for (const codec::Vector& v : codec::Vectors())
        {
            codec::Bytes in;
            if (!SeedFor(t->name, v, &in)) continue;
            t->run(in.data(), in.size());
            // Every prefix as well: the cheapest of mutations.
            for (size_t n = 0; n < in.size(); n += 1 + in.size() / 64)
            {
                t->run(in.data(), n);
            }
            ++inputs;
        }
        std::filesystem::path dir = kept / t->name;
        if (std::filesystem::is_directory(dir))
        {
            for (const auto& file : std::filesystem::directory_iterator(dir))
            {
                std::ifstream f(file.path(), std::ios::binary);
                codec::Bytes in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
                t->run(in.data(), in.size());
                ++inputs;
            }
        }
        EXPECT_GT(inputs, 0);
    }
}

} // namespace
