// libFuzzer entry of the data-log reader.
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::LogFile(data, size);
  return 0;
}
