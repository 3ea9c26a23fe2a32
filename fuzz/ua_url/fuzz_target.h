// The fuzz target of the endpoint URL parser, shared by the libFuzzer binary
// and the corpus replay test of the ordinary build.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

// Input: byte 0 (when not 0) arms an allocation failure at that allocation
// of a second parse, the rest is the URL text (cut at its first zero byte).
// Aborts when a result breaks the parser's contract: a host left behind on
// failure, a host text that is no address, a TLS flag or port that does not
// follow from the text, or a parse that differs when repeated.
void ParseUrl(const std::uint8_t* data, std::size_t size);

} // namespace fuzz
