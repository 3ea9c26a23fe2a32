// The codec's fuzz targets. Each takes one input, runs it under the
// configured limits and again under tiny ones, each over a memory stream and
// over a stream of plain Read and Write, and aborts on any
// inconsistency it can see (sanitizers catch the rest). Built into libFuzzer
// binaries by the clang build (run_fuzzers.sh) and replayed over the corpus
// by the ordinary test build.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz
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

} // namespace fuzz
