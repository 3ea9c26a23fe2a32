// Fuzz targets of the UA TCP transport's receiving side: "tcp_framing" (the
// input stream fed arbitrary bytes, in pieces of a size the first byte
// picks) and "secure_input_none" (complete chunks joined by the secure input
// stream in mode None and decoded as messages). Each aborts on any
// inconsistency it can see; the sanitizers catch the rest. Built into
// libFuzzer binaries by the clang build (run_fuzzers.sh) and replayed over
// the corpus by the ordinary test build.
#pragma once

#include <cstddef>
#include <cstdint>

namespace transport_fuzz
{

typedef void (*Target)(const std::uint8_t* data, std::size_t size);

struct Entry
{
    const char* name;
    Target run;
};

// NULL-ended list of every target.
const Entry* Targets();

// The target of that name, or NULL.
Target Find(const char* name);

} // namespace transport_fuzz
