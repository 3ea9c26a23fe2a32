// Logged records, record sets, and the data-log file: the text writer used
// while a group logs to disk and the reader behind "opcread".
//
// A data-log file is a sequence of blocks, one per logged data change:
//   DataChange: 20240315T143005.250
//   <item id>, <value>, <quality text>, <time stamp>
// Values: integers in decimal, reals in the shortest text that reads back to
// the same double, dates as their own number (days since 30 December 1899)
// in fixed notation followed by "e0" (an exponent that leaves the number as
// it is and marks it as a date), currency with two to four decimals (a
// value beyond 2^53 ten-thousandths whose decimals would read back as
// another double than the value's own, as that double), texts between
// single quotes with each inner quote doubled (a text holding a line feed
// or carriage return between double quotes instead, with the escapes
// \n, \r, \\ and \", so that every record stays on its line), booleans
// True/False, one-dimensional arrays between brackets (a date array's
// elements as dates, a currency array's as currency), anything else "[]".
// What the writer writes the reader reads back (integers, reals and
// currency, scalars and arrays alike, come back as doubles, dates and date
// arrays as dates). The reader also takes texts whose inner quotes were not
// doubled, and dates written as plain numbers (they come back as doubles).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kvwin/win32.h"
#include "velmora_ids.h"

// One logged value of one item. Times are host serial date numbers in local
// time.
struct LoggedRecord {
  LoggedRecord() { VariantInit(&value); }
  ~LoggedRecord() { VariantClear(&value); }
  LoggedRecord(const LoggedRecord&) = delete;
  LoggedRecord& operator=(const LoggedRecord&) = delete;

  double eventTime = 0;         // when the callback arrived; the same for a whole set
  std::uint32_t transactionId = 0;
  std::string groupName;        // empty for records read from a file
  std::string itemId;
  VARIANT value;                // owned
  std::string qualityText;
  std::uint16_t quality = 0;
  double timeStamp = 0;         // the server's time stamp, local time
  LCID locale = 0;              // used when a currency value becomes a host array
};

// The records of one data change, in the callback's item order.
using RecordSet = std::vector<std::unique_ptr<LoggedRecord>>;
// Sets are shared between the memory log and an output being built.
using RecordSetPtr = std::shared_ptr<RecordSet>;

namespace datalog {

// Identifier and text of the warning for a value that could not be written.
inline constexpr const char* kConversionFailedId = velmora_ids::kFileConversionFailed;
inline constexpr const char* kConversionFailedText =
    "One or more item value(s) could not be written to the file, VARIANT to string conversion failed.";

// Appends the "yyyymmddTHHMMss.fff" text of a serial date number.
void appendTime(double serial, std::string& out);
// Appends the text of one value. Returns false when the value was an array
// that could not be read whole (the text is still a complete "[...]").
bool appendValue(const VARIANT& value, std::string& out);
// Appends one block (header and one line per record). Returns false when a
// value could not be converted (see appendValue). An empty set appends
// nothing.
bool appendBlock(const RecordSet& set, std::string& out);

// Writes one block to `file` at once, through its descriptor and never its
// stream buffer (the stream is used for nothing else while it is written
// this way), so a full disk is seen at the set that did not fit and nothing
// of a write that blocks stays in the C library's buffer. Returns false
// when the write failed; *convFailed is set when a value could not be
// converted.
bool writeBlock(std::FILE* file, const RecordSet& set, bool* convFailed);

// ---- Reading -----------------------------------------------------------------

struct ReadOptions {
  double startDate = -1;  // -1: no date filter
  double endDate = -1;
  std::vector<std::string> itemIds;  // empty: no item filter
  double firstEvent = -1;            // 0-based; -1: no event filter
  double lastEvent = -1;
};

// An error that ends the read: identifier and text.
struct ReadError : std::runtime_error {
  ReadError(std::string id, const std::string& text) : std::runtime_error(text), id(std::move(id)) {}
  std::string id;
};

struct ReadResult {
  std::vector<RecordSetPtr> sets;
  // Warnings in the order found: identifier and text.
  std::vector<std::pair<std::string, std::string>> warnings;
};

// Reads a data-log file. Lines of any length; a last line without a line
// end counts. Throws ReadError ("opc:opcread:recnotfound",
// "opc:opcread:fileerror").
ReadResult read(std::FILE* file, const ReadOptions& options);

// Parses one item line (without its line end) into a record; false when the
// line is not an item line. Exposed for tests.
bool parseItemLine(const char* line, std::size_t length, LoggedRecord* record);

}  // namespace datalog
