/*
 * Turns the logged record sets in sets_ into host arrays for a script: struct arrays of events and
 * their items, or up to five matrices with one column per item ID. toMatrices first lays the
 * records onto a set-by-item grid (Present). fillNumeric and fillColumnMajor then read each
 * record's VARIANT through readNumber and convert it to the requested element class. Where an item
 * has no record in a set, the value from the set above is carried down. Outputs destroys the
 * arrays already made unless all requested outputs are finished.
 */
#include "record_output.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <type_traits>

namespace {

// The record of each set (row) for each item (column), null when absent.
struct Present {
  // All rows*cols slots start null, and a slot stays null when set k holds no record for item m.
  Present(std::size_t rows, std::size_t cols) : cols(cols), slots(rows * cols, nullptr) {}
  // Row-major indexing: set k, item m is slot k*cols+m, so with 3 columns (2,1) is slot 7.
  LoggedRecord*& at(std::size_t k, std::size_t m) { return slots[k * cols + m]; }
  LoggedRecord* at(std::size_t k, std::size_t m) const { return slots[k * cols + m]; }
  std::size_t cols;
  std::vector<LoggedRecord*> slots;
};

// A scalar value read by its own type: exact integers stay integers, the
// rest become doubles.
struct Number {
  // Only the member named by kind is meaningful. A default Number is a Real NaN, which is what an
  // unconvertible value yields.
  enum Kind { Signed, Unsigned, Real } kind = Real;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = std::numeric_limits<double>::quiet_NaN();
};

// Unsigned types up to 32 bits fit in int64 and are read as Signed, so only VT_UI8 needs the
// Unsigned kind.
Number readNumber(VARIANT* v) {
  Number n;
  auto signedOf = [&](std::int64_t x) { n.kind = Number::Signed; n.i = x; };
  switch (v->vt) {
    case VT_I1: signedOf(v->cVal); break;
    case VT_I2: signedOf(v->iVal); break;
    case VT_I4: case VT_INT: signedOf(v->lVal); break;
    case VT_I8: signedOf(v->llVal); break;
    case VT_UI1: signedOf(v->bVal); break;
    case VT_UI2: signedOf(v->uiVal); break;
    case VT_UI4: case VT_UINT: signedOf(v->ulVal); break;
    case VT_UI8: n.kind = Number::Unsigned; n.u = v->ullVal; break;
    case VT_BOOL: signedOf(v->boolVal); break;  // true enters as -1
    case VT_R4: n.d = v->fltVal; break;
    case VT_R8: n.d = v->dblVal; break;
    // A date that CConverter::comDateToSerial rejects leaves the NaN.
    case VT_DATE: {
      double serial;
      if (CConverter::comDateToSerial(v->date, &serial)) n.d = serial;
      break;
    }
    default: {
      // Currency, text and anything else: through the COM conversion; NaN
      // when it fails.
      VARIANT r;
      VariantInit(&r);
      if (SUCCEEDED(VariantChangeType(&r, v, 0, VT_R8))) n.d = r.dblVal;
      VariantClear(&r);
      break;
    }
  }
  return n;
}

// Converts to the matrix element type T. For uint8, 300.7 saturates to 255, -5.2 saturates to 0
// and 12.9 truncates to 12, while the integer 300 wraps to 44.
template <typename T>
T convert(const Number& n) {
  if constexpr (std::is_floating_point_v<T>) {
    if (n.kind == Number::Signed) return static_cast<T>(n.i);
    if (n.kind == Number::Unsigned) return static_cast<T>(n.u);
    return static_cast<T>(n.d);
  } else {
    // Integers wrap to the element width; reals are truncated, NaN gives 0
    // and the rest saturate at the type's limits.
    if (n.kind == Number::Signed) return static_cast<T>(n.i);
    if (n.kind == Number::Unsigned) return static_cast<T>(n.u);
    if (std::isnan(n.d)) return 0;
    // For 64-bit T, hi rounds to 2^63 or 2^64 as a double, so values at or above it saturate here
    // instead of reaching a cast they cannot fit.
    constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
    if (n.d <= lo) return std::numeric_limits<T>::min();
    if (n.d >= hi) return std::numeric_limits<T>::max();
    return static_cast<T>(n.d);
  }
}

bool nonZero(const Number& n) {
  if (n.kind == Number::Signed) return n.i != 0;
  if (n.kind == Number::Unsigned) return n.u != 0;
  return n.d != 0;  // NaN counts as not 0
}

// Fills the matrix in host column-major order, with item m's column starting at m*rows. A cell
// without a record repeats the cell above it, and the first row falls back to absent: records 5 at
// row 0 and 7 at row 2 give 5,5,7,7 over four rows.
template <typename T>
void fillColumnMajor(vkArray matrix, std::size_t rows, std::size_t cols,
                     const Present& present, T absent) {
  T* data = static_cast<T*>(vkGetData(matrix));
  for (std::size_t m = 0; m < cols; ++m)
    for (std::size_t k = 0; k < rows; ++k) {
      T x = k ? data[(k - 1) + m * rows] : absent;
      if (LoggedRecord* r = present.at(k, m)) {
        const Number n = readNumber(&r->value);
        if constexpr (std::is_same_v<T, vkLogical>)
          x = nonZero(n);
        else
          x = convert<T>(n);
      }
      data[k + m * rows] = x;
    }
}

// An empty first row gets 0 for integer classes, false for logical, and NaN for single and for any
// other class, which is filled as double.
void fillNumeric(vkArray matrix, vkClassID cls, std::size_t rows, std::size_t cols,
                 const Present& present) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  switch (cls) {
    case vkINT8_CLASS: fillColumnMajor<std::int8_t>(matrix, rows, cols, present, 0); break;
    case vkUINT8_CLASS: fillColumnMajor<std::uint8_t>(matrix, rows, cols, present, 0); break;
    case vkINT16_CLASS: fillColumnMajor<std::int16_t>(matrix, rows, cols, present, 0); break;
    case vkUINT16_CLASS: fillColumnMajor<std::uint16_t>(matrix, rows, cols, present, 0); break;
    case vkINT32_CLASS: fillColumnMajor<std::int32_t>(matrix, rows, cols, present, 0); break;
    case vkUINT32_CLASS: fillColumnMajor<std::uint32_t>(matrix, rows, cols, present, 0); break;
    case vkINT64_CLASS: fillColumnMajor<std::int64_t>(matrix, rows, cols, present, 0); break;
    case vkUINT64_CLASS: fillColumnMajor<std::uint64_t>(matrix, rows, cols, present, 0); break;
    case vkSINGLE_CLASS: fillColumnMajor<float>(matrix, rows, cols, present, static_cast<float>(nan)); break;
    case vkLOGICAL_CLASS: fillColumnMajor<vkLogical>(matrix, rows, cols, present, false); break;
    default: fillColumnMajor<double>(matrix, rows, cols, present, nan); break;
  }
}

// The host array of a record's value, leaving the record as it is: the log
// file's writer thread may be writing the same record at this moment, and
// the conversion changes a currency value in place, so a currency value is
// converted on a copy (plain data, which owns nothing).
vkArray valueOf(LoggedRecord& r) {
  if (r.value.vt != VT_CY) return CConverter::variantToArray(&r.value, r.locale);  // only reads it
  VARIANT copy = r.value;
  return CConverter::variantToArray(&copy, r.locale);
}

// Destroys the arrays made so far when an output cannot be finished.
struct Outputs {
  std::vector<vkArray> arrays;
  ~Outputs() {
    for (vkArray a : arrays) vkDestroyArray(a);
  }
  // Hands the arrays to the caller and leaves the vector empty, so the destructor then destroys
  // nothing.
  std::vector<vkArray> release() { return std::exchange(arrays, {}); }
};

}  // namespace

// Makes one struct element per record, in the set's order, with the record's ID, value, quality
// text and time stamp as a date vector.
vkArray COPCLogging::toItemStructs(const RecordSet& set) const {
  static const char* kFields[] = {"ItemID", "Value", "Quality", "TimeStamp"};
  vkArray s = vkCreateStructMatrix(set.size(), 1, 4, kFields);
  for (std::size_t k = 0; k < set.size(); ++k) {
    LoggedRecord& r = *set[k];
    vkSetFieldByNumber(s, k, 0, vkCreateString(r.itemId.c_str()));
    vkSetFieldByNumber(s, k, 1, valueOf(r));
    vkSetFieldByNumber(s, k, 2, vkCreateString(r.qualityText.c_str()));
    vkSetFieldByNumber(s, k, 3, serialToDateVector(r.timeStamp));
  }
  return s;
}

// first+n must lie within sets_, and both callers clamp n to sets_.size() to keep it there.
vkArray COPCLogging::eventStructs(std::size_t first, std::size_t n) const {
  static const char* kFields[] = {"LocalEventTime", "Items"};
  vkArray s = vkCreateStructMatrix(n, 1, 2, kFields);
  for (std::size_t k = 0; k < n; ++k) {
    const RecordSet& set = *sets_[first + k];
    // An empty set has no record to take an event time from and reports serial 0.
    vkSetFieldByNumber(s, k, 0, serialToDateVector(set.empty() ? 0 : set.front()->eventTime));
    vkSetFieldByNumber(s, k, 1, toItemStructs(set));
  }
  return s;
}

vkArray COPCLogging::toEventStructs(std::size_t n) const { return eventStructs(0, std::min(n, sets_.size())); }

vkArray COPCLogging::toLastEventStructs(std::size_t n) const {
  n = std::min(n, sets_.size());
  // With 10 sets and n=3, sets 7, 8 and 9 are returned; an n above the count returns all sets.
  return eventStructs(sets_.size() - n, n);
}

// Returns the first n sets as up to five arrays, as many as outputs asks for: item IDs (1-by-cols
// cell), values, quality texts, time stamps and event times (n-by-1). The values form a cell
// matrix when dataType is VT_EMPTY, and otherwise a numeric or logical matrix of classId.
std::vector<vkArray> COPCLogging::toMatrices(std::size_t n, int outputs, VARTYPE dataType, vkClassID classId) const {
  n = std::min(n, sets_.size());
  // Columns by first appearance; present.at(k, m) is the first record of set k
  // for column m.
  std::vector<std::string_view> ids;
  std::unordered_map<std::string_view, std::size_t> column;
  std::vector<std::size_t> columnOf;  // of every record, set by set
  for (std::size_t k = 0; k < n; ++k)
    for (const auto& r : *sets_[k]) {
      // The string_views point into the records' own itemId strings, so ids and column are valid
      // only while sets_ holds those records.
      const auto [it, added] = column.emplace(r->itemId, ids.size());
      if (added) ids.push_back(r->itemId);
      columnOf.push_back(it->second);
    }
  const std::size_t cols = ids.size();
  Present present(n, cols);
  // This pass walks the records in the same order as the first, which keeps next aligned with
  // columnOf. Sets {A,B} and {B,C} give columns A,B,C with slots (0,2) and (1,0) null. A second
  // record of the same item in one set is ignored.
  for (std::size_t k = 0, next = 0; k < n; ++k)
    for (const auto& r : *sets_[k]) {
      LoggedRecord*& slot = present.at(k, columnOf[next++]);
      if (!slot) slot = r.get();
    }
  // A set with no records gets event time 0, as in eventStructs.
  auto eventTime = [&](std::size_t k) { return sets_[k]->empty() ? 0.0 : sets_[k]->front()->eventTime; };

  // Each array is pushed into out right after it is created, so a throw below, such as the
  // array-data error, destroys everything made so far.
  Outputs out;
  if (outputs >= 1) {
    vkArray a = vkCreateCellMatrix(1, cols);
    out.arrays.push_back(a);
    for (std::size_t m = 0; m < cols; ++m) vkSetCell(a, m, vkCreateString(std::string(ids[m]).c_str()));
  }
  if (outputs >= 2) {
    if (dataType == VT_EMPTY) {
      vkArray a = vkCreateCellMatrix(n, cols);
      out.arrays.push_back(a);
      for (std::size_t m = 0; m < cols; ++m)
        for (std::size_t k = 0; k < n; ++k) {
          // A cell with no record duplicates the previous set's cell. A cell that is still empty
          // above, in the first row or before the item's first record, stays empty.
          if (LoggedRecord* r = present.at(k, m))
            vkSetCell(a, k + m * n, valueOf(*r));
          else if (k)
            if (vkArray above = vkGetCell(a, k - 1 + m * n)) vkSetCell(a, k + m * n, vkDuplicateArray(above));
        }
    } else {
      // A numeric matrix holds one scalar per cell, so one array-valued record anywhere in the
      // grid refuses the whole conversion.
      for (LoggedRecord* r : present.slots)
        if (r && (r->value.vt & VT_ARRAY)) throw Error(kArrayDataId, kArrayDataText);
      vkArray a = classId == vkLOGICAL_CLASS ? vkCreateLogicalMatrix(n, cols)
                                             : vkCreateNumericMatrix(n, cols, classId, vkREAL);
      out.arrays.push_back(a);
      fillNumeric(a, classId, n, cols, present);
    }
  }
  if (outputs >= 3) {
    vkArray a = vkCreateCellMatrix(n, cols);
    out.arrays.push_back(a);
    for (std::size_t m = 0; m < cols; ++m)
      for (std::size_t k = 0; k < n; ++k) {
        LoggedRecord* r = present.at(k, m);
        // Cells carried down from an earlier set, and records with no quality text, read "Repeat".
        vkSetCell(a, k + m * n, vkCreateString(r && !r->qualityText.empty() ? r->qualityText.c_str() : "Repeat"));
      }
  }
  if (outputs >= 4) {
    vkArray a = vkCreateDoubleMatrix(n, cols, vkREAL);
    out.arrays.push_back(a);
    double* d = vkGetPr(a);
    // A cell with no record uses its set's event time, not a time stamp carried down from above.
    for (std::size_t m = 0; m < cols; ++m)
      for (std::size_t k = 0; k < n; ++k) d[k + m * n] = present.at(k, m) ? present.at(k, m)->timeStamp : eventTime(k);
  }
  if (outputs >= 5) {
    vkArray a = vkCreateDoubleMatrix(n, 1, vkREAL);
    out.arrays.push_back(a);
    double* d = vkGetPr(a);
    for (std::size_t k = 0; k < n; ++k) d[k] = eventTime(k);
  }
  return out.release();
}
