/*
 * Reads the input after its first byte as a data log under options that byte picks, writes the
 * records read back to text, then reads that text with default options and aborts unless it reads
 * with no warning and writes back to exactly the same text.
 */
#include "fuzz_target.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "converter.h"
#include "data_log.h"

namespace {

bool readText(const std::string& text, const datalog::ReadOptions& options, datalog::ReadResult* out) {
  // An empty text is read from an empty temporary file instead, as fmemopen may refuse a zero
  // size.
  std::FILE* f = text.empty() ? std::tmpfile() : fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  if (!f) return false;
  bool ok = true;
  try {
    *out = datalog::read(f, options);
  } catch (const datalog::ReadError&) {
    ok = false;
  }
  std::fclose(f);
  return ok;
}

std::string writeAll(const datalog::ReadResult& r) {
  std::string text;
  for (const auto& set : r.sets) datalog::appendBlock(*set, text);
  return text;
}

}  // namespace

namespace fuzz {

void LogFile(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return;
  datalog::ReadOptions options;
  // For example byte 0 = 5 sets bits 0 and 2: the event range 1 to 2 and the 2024 dates window,
  // with no item ids.
  if (data[0] & 1) {
    options.firstEvent = 1;
    options.lastEvent = 2;
  }
  if (data[0] & 2) options.itemIds = {"a", "B.C"};
  if (data[0] & 4) {
    options.startDate = CConverter::dateToSerial(2024, 1, 1, 0, 0, 0);
    options.endDate = CConverter::dateToSerial(2024, 12, 31, 0, 0, 0);
  }
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  datalog::ReadResult first;
  // An input that is rejected or gives no sets is not checked any further.
  if (!readText(text, options, &first) || first.sets.empty()) return;
  const std::string written = writeAll(first);
  datalog::ReadResult second;
  if (!readText(written, datalog::ReadOptions{}, &second)) std::abort();
  // The reader takes no time it could not write back, so what was written
  // reads back whole: no line of it is invalid.
  if (!second.warnings.empty()) std::abort();
  if (writeAll(second) != written) std::abort();
}

}  // namespace fuzz
