// The fuzz target of the HTTPS response parser, shared by the libFuzzer
// binary and the corpus replay test of the ordinary build.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

// Input: byte 0 picks the delivery sizes the response arrives in, byte 1
// (when not 0) arms an allocation failure at that allocation, the rest is
// the response as a peer sends it. Aborts when the parser's result depends
// on how the bytes were split, or when a complete body does not read back
// the same twice.
void HttpsResponse(const std::uint8_t* data, std::size_t size);

} // namespace fuzz
