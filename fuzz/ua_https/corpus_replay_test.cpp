// Replays the HTTPS parser's corpus (seeds and kept findings in
// corpus/https_response) through the fuzz target in the ordinary build; the
// target aborts on an inconsistency and the sanitizers catch the rest.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz_target.h"

TEST(HttpsResponseCorpus, EveryInputParsesConsistently)
{
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(FUZZ_CORPUS_DIR "/https_response"))
    {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().string());
        fuzz::HttpsResponse(bytes.data(), bytes.size());
        ++files;
    }
    EXPECT_GE(files, 8u);
}
