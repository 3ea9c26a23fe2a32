// libFuzzer entry of one target, chosen when the binary is built
// (FUZZ_TARGET_NAME).
#include <cstdlib>

#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const transport_fuzz::Target target = transport_fuzz::Find(FUZZ_TARGET_NAME);
    if (target == nullptr)
    {
        std::abort();
    }
    target(data, size);
    return 0;
}
