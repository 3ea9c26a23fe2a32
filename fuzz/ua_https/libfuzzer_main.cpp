// libFuzzer entry of the HTTPS response parser.
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::HttpsResponse(data, size);
    return 0;
}
