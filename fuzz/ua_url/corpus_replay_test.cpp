// Replays the URL parser's corpus (seeds and kept findings in
// corpus/parse_url) through the fuzz target in the ordinary build; the target
// aborts on a broken contract and the sanitizers catch the rest.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz_target.h"

TEST(ParseUrlCorpus, EveryInputKeepsTheContract)
{
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(FUZZ_CORPUS_DIR "/parse_url"))
    {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().string());
        fuzz::ParseUrl(bytes.data(), bytes.size());
        ++files;
    }
    EXPECT_GE(files, 8u);
}
