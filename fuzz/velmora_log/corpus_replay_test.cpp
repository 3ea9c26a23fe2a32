// Replays the data-log reader's corpus (seeds written by the writer and
// kept findings in corpus/log_file) through the fuzz target in the
// ordinary build; the target aborts on a round-trip difference and the
// sanitizers catch the rest.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz_target.h"

TEST(LogFileCorpus, EveryInputReadsBackTheSame) {
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(FUZZ_CORPUS_DIR "/log_file")) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().string());
    fuzz::LogFile(bytes.data(), bytes.size());
    ++files;
  }
  EXPECT_GE(files, 4u);
}
