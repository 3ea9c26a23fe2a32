// libFuzzer entry of the endpoint URL parser.
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::ParseUrl(data, size);
    return 0;
}
