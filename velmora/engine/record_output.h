// COPCLogging: host outputs of logged record sets, for getdata, peekdata and
// "opcread": one structure array, or up to five arrays (item ids, values,
// qualities, time stamps, event times) with the values in a cell array or in
// a numeric matrix of a chosen type. Runs on the host thread over a copy of
// the set list; it does not own the sets beyond keeping them alive, and only
// reads their records (the log file's writer thread may be reading the same
// records at the same time).
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "converter.h"
#include "data_log.h"
#include "libvk.h"
#include "velmora_ids.h"

class COPCLogging : public CConverter {
 public:
  // Identifier and text of the error for array values in a numeric matrix.
  static constexpr const char* kArrayDataId = velmora_ids::kGetDataArrayDataReturned;
  static constexpr const char* kArrayDataText = "One or more records returned arrays of data.";

  // An error that ends the output; nothing built is left behind.
  struct Error : std::runtime_error {
    Error(std::string id, const std::string& text) : std::runtime_error(text), id(std::move(id)) {}
    std::string id;
  };

  explicit COPCLogging(std::vector<RecordSetPtr> sets) : sets_(std::move(sets)) {}

  // n-by-1 structure array ("LocalEventTime", "Items") of the first n sets.
  vkArray toEventStructs(std::size_t n) const;
  // The same over the last n sets, oldest first.
  vkArray toLastEventStructs(std::size_t n) const;
  // The first `outputs` (1..5) of: item ids (1-by-M cell), values (n-by-M
  // cell when dataType is VT_EMPTY, else a numeric matrix of classId),
  // qualities (n-by-M cell), time stamps (n-by-M double), event times
  // (n-by-1 double), over the first n sets. Throws Error for array values
  // in a numeric matrix.
  std::vector<vkArray> toMatrices(std::size_t n, int outputs, VARTYPE dataType, vkClassID classId) const;
  // M-by-1 structure array ("ItemID", "Value", "Quality", "TimeStamp").
  vkArray toItemStructs(const RecordSet& set) const;

 private:
  vkArray eventStructs(std::size_t first, std::size_t n) const;
  std::vector<RecordSetPtr> sets_;
};
