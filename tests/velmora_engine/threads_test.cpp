// Conversions run on the host thread and on every client's server thread at
// once: each call's texts and values must be its own.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "converter.h"
#include "kv_host.h"
#include "opc_exception.h"

namespace {

// Four threads each run 200 rounds of the same work: a narrow conversion, a text round trip
// through a host array and back to a VARIANT, and an exception message. Each result that differs
// from its own thread's expected value adds to one atomic count, which is read only after every
// thread has joined.
TEST(ConcurrentConversions, EveryThreadGetsItsOwnTexts) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &mismatches] {
      // A different, long text per thread: a shared buffer would mix them.
      std::u16string wide(5000 + t * 777, static_cast<char16_t>(u'a' + t));
      wide += u"é€";
      // Built with the same count and the same two-character suffix as a narrow literal, so
      // toNarrow must match it byte for byte.
      std::string expected(5000 + t * 777, static_cast<char>('a' + t));
      expected += "é€";
      for (int i = 0; i < kRounds; ++i) {
        if (CConverter::toNarrow(wide.c_str()) != expected) ++mismatches;
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocString(wide.c_str());
        vkArray a = CConverter::variantToArray(&v, 1033);
        if (std::u16string(vkGetChars(a), vkGetChars(a) + vkGetNumberOfElements(a)) != wide) ++mismatches;
        VARIANT back;
        // arrayToVariant returns true on failure, and the || stops there, so back.bstrVal is read
        // only after a successful conversion.
        if (CConverter::arrayToVariant(&back, VT_BSTR, a) || std::u16string(back.bstrVal) != wide) ++mismatches;
        VariantClear(&back);
        vkDestroyArray(a);
        VariantClear(&v);
        // The HRESULT's low bits are 0x50 + t. The expected message numbers the error 80 + t, so
        // each thread's text differs from the others'.
        COPCException e(static_cast<HRESULT>(0x80040250u + static_cast<unsigned>(t)), "IOPCServer");
        if (std::string(e.getMessage()) != "IOPCServer: IDispatch error #" + std::to_string(80 + t)) ++mismatches;
      }
    });
  }
  // Every thread is joined before the count is read, because the lambdas hold mismatches by
  // reference.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(ConcurrentConversions, OneMessageHolderReadFromManyThreads) {
  // One const exception is copied by four threads at once. Each copy must carry the full message
  // of the shared original.
  const COPCException shared(static_cast<HRESULT>(0xC0040007u));
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      COPCException copy(shared);
      if (std::string(copy.getMessage()) != "The ItemID is not in the server address space.") ++mismatches;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
