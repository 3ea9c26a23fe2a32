// Fuzz targets of the certificate functions that take a peer's bytes:
// "split_chain" (SplitCertificateChain) and "certificate" (public key,
// thumbprint, signature and key length of arbitrary DER). Each aborts on any
// inconsistency it can see; the sanitizers catch the rest. Built into
// libFuzzer binaries by the clang build (run_fuzzers.sh) and replayed over
// the corpus by the ordinary test build.
#pragma once

#include <cstddef>
#include <cstdint>

namespace crypto_fuzz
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

} // namespace crypto_fuzz
