// The fuzz target of the data-log reader, shared by the libFuzzer binary
// and the corpus replay test of the ordinary build.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

// Input: byte 0 picks the read options (bit 0 records [2 3], bit 1 item ids
// "a" and "B.C", bit 2 a dates window, bit 3 reading from a file with a
// last line without a line end left as it is), the rest is the file. The
// records read are written again and read back: every written line must
// read back, and the second writing must give the same text as the first
// (what the writer writes, the reader reads back exactly); aborts
// otherwise.
void LogFile(const std::uint8_t* data, std::size_t size);

}  // namespace fuzz
