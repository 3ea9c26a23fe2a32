/*
 * Computes the simulated historian's data from the sample index alone: sample i sits at
 * kHdaHistoryStart plus i steps, and MakeValue and QualityOf derive its value and quality from the
 * item's kind, so nothing is stored. HasSample decides which indexes exist, and SamplesIn,
 * SampleAtOrBefore and SampleAtOrAfter walk only those. ValueAtTime and Aggregate are built on
 * these walks, and Aggregate uses ValueAtTime for the interpolative aggregate. Items, Aggregates
 * and Attributes are static tables built on first use, while EditsOf and AttributeHistory give
 * fixed edits and attribute changes per item. Functions that fill a Sample or VARIANT return false
 * when an allocation fails.
 */
#include "history.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kvsim::hda {

namespace {

// Number of sample indexes; valid indexes run from 0 to kCount - 1.
constexpr long long kCount = kHdaSampleCount;
// Quality of every raw sample except those of the varied-quality item.
constexpr DWORD kRawGood = OPC_QUALITY_GOOD | OPCHDA_RAW;
// Quality given when no sample lies on the needed side or in the interval.
constexpr DWORD kNoData = OPC_QUALITY_BAD | OPCHDA_NODATA;

// Time stamp of sample i in FILETIME ticks; the callers here keep i within 0 to kCount - 1.
ULONGLONG TimeOf(long long i) { return kHdaHistoryStart + static_cast<ULONGLONG>(i) * kHdaStep; }

// Leaves v untouched (VT_EMPTY for the callers here) when the allocation fails, so clearing it
// afterwards is harmless; vt is set only once the string exists.
bool SetBstr(VARIANT& v, std::u16string_view text) {
  v.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (!v.bstrVal) return false;
  v.vt = VT_BSTR;
  return true;
}

// Decimal text of n, used in generated texts: sample 7 of Signals.Text gives "Text 7".
std::u16string Number(long long n) { return da::Widen(std::to_string(n)); }

// Builds a zero-based one-dimensional SAFEARRAY of elem holding items; an empty vector gives a
// valid zero-length array, as Arrays.Empty needs. On any failure the array is destroyed and v
// keeps its old content.
template <class T>
bool SetArray(VARIANT& v, VARTYPE elem, const std::vector<T>& items) {
  SAFEARRAY* sa = SafeArrayCreateVector(elem, 0, static_cast<ULONG>(items.size()));
  if (!sa) return false;
  for (std::size_t k = 0; k < items.size(); ++k) {
    LONG idx = static_cast<LONG>(k);
    // SafeArrayPutElement takes a pointer to the element and copies it, so a local copy of each
    // item is enough.
    T item = items[k];
    if (FAILED(SafeArrayPutElement(sa, &idx, &item))) {
      SafeArrayDestroy(sa);
      return false;
    }
  }
  v.vt = static_cast<VARTYPE>(VT_ARRAY | elem);
  v.parray = sa;
  return true;
}

// Text form of SetArray: each string becomes a BSTR that SafeArrayPutElement copies into the
// array, so the local BSTR is freed right after, whether or not the put worked.
bool SetTextArray(VARIANT& v, const std::vector<std::u16string>& items) {
  SAFEARRAY* sa = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(items.size()));
  if (!sa) return false;
  for (std::size_t k = 0; k < items.size(); ++k) {
    LONG idx = static_cast<LONG>(k);
    BSTR s = SysAllocString(items[k].c_str());
    HRESULT hr = s ? SafeArrayPutElement(sa, &idx, s) : E_OUTOFMEMORY;
    SysFreeString(s);
    if (FAILED(hr)) {
      SafeArrayDestroy(sa);
      return false;
    }
  }
  v.vt = VT_ARRAY | VT_BSTR;
  v.parray = sa;
  return true;
}

// The value of sample i (which exists) into v (VT_EMPTY on entry).
bool MakeValue(const ItemDef& item, long long i, VARIANT& v) {
  // Each case writes vt and the value, except the empty Types.Mixed samples; only the text and
  // array cases allocate and so can return false.
  switch (item.kind) {
    case Kind::Ramp:
    case Kind::QualityVaried:
    case Kind::NoData:
    case Kind::ReadFails:
      // These items share one value: sample i is the number i, so sample 42 reads 42.0.
      v.vt = VT_R8, v.dblVal = static_cast<double>(i);
      return true;
    case Kind::Sine:
      // A sine of amplitude 100 with a period of 36 samples: sample 9 gives 100, sample 18 gives 0
      // up to rounding, sample 27 gives -100.
      v.vt = VT_R8, v.dblVal = 100.0 * std::sin(2.0 * std::numbers::pi * static_cast<double>(i) / 36.0);
      return true;
    case Kind::Step:
      // Holds each level for 6 samples and cycles through 0, 10, 20, 30: sample 13 gives (13 / 6)
      // % 4 = 2, so 20.
      v.vt = VT_I4, v.lVal = static_cast<LONG>(((i / 6) % 4) * 10);
      return true;
    case Kind::Bool:
      // Switches every 3 samples: samples 0 to 2 are false, 3 to 5 true, so sample 4 gives (4 / 3)
      // % 2 = 1, true.
      v.vt = VT_BOOL, v.boolVal = (i / 3) % 2 == 1 ? VARIANT_TRUE : VARIANT_FALSE;
      return true;
    case Kind::Text:
      return SetBstr(v, u"Text " + Number(i));
    case Kind::Int1:
      // Runs from -128 at sample 0 up to 127 at sample 255 and wraps every 256 samples.
      v.vt = VT_I1, v.cVal = static_cast<CHAR>((i % 256) - 128);
      return true;
    case Kind::UInt1:
      // i % 256 keeps the byte in range: sample 300 gives 44.
      v.vt = VT_UI1, v.bVal = static_cast<BYTE>(i % 256);
      return true;
    case Kind::Int2:
      // Sample 0 gives -18000 and sample 359 gives 17900, the normal range the table gives
      // Types.Int2.
      v.vt = VT_I2, v.iVal = static_cast<SHORT>(100 * i - 18000);
      return true;
    case Kind::UInt2:
      // Starts at 60000, a value only the unsigned 16-bit type holds; sample 359 gives 60359.
      v.vt = VT_UI2, v.uiVal = static_cast<USHORT>(60000 + i);
      return true;
    case Kind::Int4:
      // Falls by 1000 per sample: sample 359 gives -359000.
      v.vt = VT_I4, v.lVal = static_cast<LONG>(-1000 * i);
      return true;
    case Kind::UInt4:
      // Starts at 4000000000, above the signed 32-bit range.
      v.vt = VT_UI4, v.ulVal = static_cast<ULONG>(4000000000ll + i);
      return true;
    case Kind::Int8:
      // Starts below the 32-bit range and falls by one per sample.
      v.vt = VT_I8, v.llVal = -5000000000ll - i;
      return true;
    case Kind::UInt8:
      // Near the top of the unsigned 64-bit range; as a double each sample is about 1.8e19,
      // matching the equal normal minimum and maximum in the table.
      v.vt = VT_UI8, v.ullVal = 18000000000000000000ull + static_cast<ULONGLONG>(i);
      return true;
    case Kind::Real4:
      // Sample i gives i + 0.25, so sample 3 gives 3.25.
      v.vt = VT_R4, v.fltVal = static_cast<float>(i) + 0.25f;
      return true;
    case Kind::Currency:
      // Currency counts ten-thousandths: sample 0 is 12.3456 and each sample adds 1, so sample 359
      // is 371.3456.
      v.vt = VT_CY, v.cyVal.int64 = 123456 + 10000 * i;
      return true;
    case Kind::Date:
      // The COM date of the sample's own time stamp.
      v.vt = VT_DATE, v.date = da::FileTimeToDate(HdaTime(TimeOf(i)));
      return true;
    case Kind::Mixed:
      // Cycles by i % 4: 0 leaves the value VT_EMPTY, 1 and 2 give i + 0.5 as a double, 3 gives i
      // as VT_I4; sample 5 gives 5.5 and sample 7 gives 7.
      switch (i % 4) {
        case 0: return true;  // VT_EMPTY
        case 3: v.vt = VT_I4, v.lVal = static_cast<LONG>(i); return true;
        default: v.vt = VT_R8, v.dblVal = static_cast<double>(i) + 0.5; return true;
      }
    case Kind::Unconvertible:
      // Every sample is an error value, matching the item's VT_ERROR type.
      v.vt = VT_ERROR, v.scode = E_FAIL;
      return true;
    case Kind::ArrReal8:
      // Three doubles per sample: sample 2 gives {2, 2.5, 3}.
      return SetArray<double>(v, VT_R8, {double(i), double(i) + 0.5, double(i) + 1.0});
    case Kind::ArrInt4:
      // Sample 4 gives {4, -4}.
      return SetArray<LONG>(v, VT_I4, {LONG(i), LONG(-i)});
    case Kind::ArrText:
      // Sample 4 gives {"a4", "b4"}.
      return SetTextArray(v, {u"a" + Number(i), u"b" + Number(i)});
    case Kind::ArrEmpty:
      // A zero-length array of doubles for every sample.
      return SetArray<double>(v, VT_R8, {});
  }
  // Reached only for a kind with no case, leaving v VT_EMPTY.
  return true;
}

// Only Quality.Varied varies: its samples cycle good, uncertain, bad by i % 3, so sample 4 is
// uncertain; each keeps OPCHDA_RAW.
DWORD QualityOf(const ItemDef& item, long long i) {
  if (item.kind != Kind::QualityVaried) return kRawGood;
  static constexpr DWORD kCycle[3] = {OPC_QUALITY_GOOD, OPC_QUALITY_UNCERTAIN, OPC_QUALITY_BAD};
  return kCycle[i % 3] | OPCHDA_RAW;
}

}  // namespace

// The item table, built once on first call. Columns: id, kind, data type, stepped, numeric,
// description, units (null for none), normal minimum and maximum; items with null units get no
// engineering units and no normal range attributes.
const std::vector<ItemDef>& Items() {
  static const std::vector<ItemDef> kItems = {
      {u"Signals.Ramp", Kind::Ramp, VT_R8, false, true, u"Ramp", u"m", 0, 359},
      {u"Signals.Sine", Kind::Sine, VT_R8, false, true, u"Sine", u"V", -100, 100},
      {u"Signals.Step", Kind::Step, VT_I4, true, true, u"Steps", u"bar", 0, 30},
      {u"Signals.Bool", Kind::Bool, VT_BOOL, true, false, u"Switch", nullptr, 0, 0},
      {u"Signals.Text", Kind::Text, VT_BSTR, true, false, u"Text", nullptr, 0, 0},
      {u"Types.Int1", Kind::Int1, VT_I1, false, true, u"Signed 8-bit", u"count", -128, 127},
      {u"Types.UInt1", Kind::UInt1, VT_UI1, false, true, u"Unsigned 8-bit", u"count", 0, 255},
      {u"Types.Int2", Kind::Int2, VT_I2, false, true, u"Signed 16-bit", u"count", -18000, 17900},
      {u"Types.UInt2", Kind::UInt2, VT_UI2, false, true, u"Unsigned 16-bit", u"count", 60000, 60359},
      {u"Types.Int4", Kind::Int4, VT_I4, false, true, u"Signed 32-bit", u"count", -359000, 0},
      {u"Types.UInt4", Kind::UInt4, VT_UI4, false, true, u"Unsigned 32-bit", u"count", 4000000000.0, 4000000359.0},
      {u"Types.Int8", Kind::Int8, VT_I8, false, true, u"Signed 64-bit", u"count", -5000000359.0, -5000000000.0},
      {u"Types.UInt8", Kind::UInt8, VT_UI8, false, true, u"Unsigned 64-bit", u"count", 1.8e19, 1.8e19},
      {u"Types.Real4", Kind::Real4, VT_R4, false, true, u"Single", u"m", 0.25, 359.25},
      {u"Types.Currency", Kind::Currency, VT_CY, false, true, u"Money", u"EUR", 12.3456, 371.3456},
      {u"Types.Date", Kind::Date, VT_DATE, false, true, u"Date", nullptr, 0, 0},
      {u"Types.Mixed", Kind::Mixed, VT_R8, false, true, u"Mixed types", u"m", 0, 359},
      {u"Types.Unconvertible", Kind::Unconvertible, VT_ERROR, true, false, u"Error values", nullptr, 0, 0},
      {u"Arrays.Real8", Kind::ArrReal8, VT_ARRAY | VT_R8, true, false, u"Array of doubles", nullptr, 0, 0},
      {u"Arrays.Int4", Kind::ArrInt4, VT_ARRAY | VT_I4, true, false, u"Array of integers", nullptr, 0, 0},
      {u"Arrays.Text", Kind::ArrText, VT_ARRAY | VT_BSTR, true, false, u"Array of texts", nullptr, 0, 0},
      {u"Arrays.Empty", Kind::ArrEmpty, VT_ARRAY | VT_R8, true, false, u"Empty array", nullptr, 0, 0},
      {u"Quality.Varied", Kind::QualityVaried, VT_R8, false, true, u"Varied quality", u"m", 0, 359},
      {u"Quality.NoData", Kind::NoData, VT_R8, false, true, u"No data", u"m", 0, 0},
      {u"Errors.ReadFails", Kind::ReadFails, VT_R8, false, true, u"Failing reads", u"m", 0, 0},
  };
  return kItems;
}

// Linear, case-sensitive match of the whole id; null when unknown.
const ItemDef* FindItem(std::u16string_view id) {
  for (const auto& item : Items())
    if (id == item.id) return &item;
  return nullptr;
}

bool HasSample(const ItemDef& item, long long i) {
  // Indexes outside the history never exist.
  if (i < 0 || i >= kCount) return false;
  // Quality.NoData has no samples at all, so every read of it gives no-data results.
  if (item.kind == Kind::NoData) return false;
  // Quality.Varied has a gap: samples 120 to 239 are missing, so reads into that span hold or
  // interpolate across it.
  if (item.kind == Kind::QualityVaried && i >= 120 && i < 240) return false;
  return true;
}

// Clears any earlier value first, so the same Sample can be reused across calls.
bool SampleAt(const ItemDef& item, long long i, Sample* out) {
  VariantClear(&out->value.v);
  out->time = TimeOf(i);
  out->quality = QualityOf(item, i);
  return MakeValue(item, i, out->value.v);
}

// Both the item and the sample must qualify; for Types.Mixed an empty sample yields false even
// though the item is numeric.
bool NumericAt(const ItemDef& item, long long i, double* out) {
  if (!item.numeric || !HasSample(item, i)) return false;
  Var v;
  if (!MakeValue(item, i, v.v)) return false;
  if (v.v.vt == VT_CY) {  // exact: the four decimals of the currency
    *out = static_cast<double>(v.v.cyVal.int64) / 10000.0;
    return true;
  }
  // Unsigned 64-bit values are converted here directly.
  if (v.v.vt == VT_UI8) {
    *out = static_cast<double>(v.v.ullVal);
    return true;
  }
  return da::NumberOf(v.v, out);
}

// The half-open window matches the aggregate intervals, so a sample exactly on hi belongs only to
// the next interval.
std::vector<long long> SamplesIn(const ItemDef& item, ULONGLONG lo, ULONGLONG hi) {
  std::vector<long long> out;
  // Empty for an empty or reversed window and for one that ends at or before the first sample.
  if (hi <= lo || hi <= kHdaHistoryStart) return out;
  // Rounds up to the first index whose time is not before lo: with lo two and a half steps after
  // the start, (2.5 steps + step - 1) / step gives index 3.
  long long first = lo <= kHdaHistoryStart ? 0 : static_cast<long long>((lo - kHdaHistoryStart + kHdaStep - 1) / kHdaStep);
  // Stops at the last index or at the first time at or after hi, skipping indexes HasSample
  // rejects.
  for (long long i = first; i < kCount && TimeOf(i) < hi; ++i)
    if (HasSample(item, i)) out.push_back(i);
  return out;
}

std::optional<long long> SampleAtOrBefore(const ItemDef& item, ULONGLONG t) {
  // Nothing lies before the history's start.
  if (t < kHdaHistoryStart) return std::nullopt;
  // Rounds down to the index at or before t and clamps to the last index, then walks back over
  // missing samples: a time inside the Quality.Varied gap lands on sample 119.
  long long i = std::min<long long>(static_cast<long long>((t - kHdaHistoryStart) / kHdaStep), kCount - 1);
  for (; i >= 0; --i)
    if (HasSample(item, i)) return i;
  return std::nullopt;
}

std::optional<long long> SampleAtOrAfter(const ItemDef& item, ULONGLONG t) {
  // Rounds up as in SamplesIn, then walks forward; a time past the last index gives nullopt.
  long long i = t <= kHdaHistoryStart ? 0 : static_cast<long long>((t - kHdaHistoryStart + kHdaStep - 1) / kHdaStep);
  for (; i < kCount; ++i)
    if (HasSample(item, i)) return i;
  return std::nullopt;
}

// The raw sample when t is exactly on one, no data when either neighbour is missing, otherwise an
// interpolated or held value stamped with t.
bool ValueAtTime(const ItemDef& item, ULONGLONG t, Sample* out) {
  VariantClear(&out->value.v);
  out->time = t;
  auto before = SampleAtOrBefore(item, t);
  auto after = SampleAtOrAfter(item, t);
  // An exact hit returns the raw sample with its own quality, not an interpolated one.
  if (before && TimeOf(*before) == t) return SampleAt(item, *before, out);
  // No extrapolation: a time before the first or after the last existing sample has no value and
  // stays VT_EMPTY.
  if (!before || !after) {
    out->quality = kNoData;
    return true;
  }
  // Takes only the low 16 bits of the earlier sample's quality, dropping whatever it carries in
  // the upper bits before OPCHDA_INTERPOLATED is added.
  DWORD daQuality = QualityOf(item, *before) & 0xFFFF;
  out->quality = daQuality | OPCHDA_INTERPOLATED;
  double a, b;
  // Linear interpolation needs a non-stepped item and numbers on both sides; otherwise the earlier
  // sample's value is held.
  if (!item.stepped && NumericAt(item, *before, &a) && NumericAt(item, *after, &b)) {
    // Fraction of the way from the earlier to the later sample: halfway between Signals.Ramp
    // samples 10 and 11 gives f = 0.5 and value 10.5; for Types.Int4 the same point gives -10500.
    double f = static_cast<double>(t - TimeOf(*before)) / static_cast<double>(TimeOf(*after) - TimeOf(*before));
    VARIANT r;
    VariantInit(&r);
    r.vt = VT_R8, r.dblVal = a + (b - a) * f;
    // A double item takes the result as it is; the cleared VT_R8 slot needs no release, so plain
    // assignment is enough.
    if (item.vt == VT_R8) {
      out->value.v = r;
      return true;
    }
    // Interpolated values keep the item's data type (rounded for integers);
    // a value the type cannot hold stays a double.
    if (FAILED(VariantChangeType(&out->value.v, &r, 0, item.vt))) out->value.v = r;
    return true;
  }
  // Held value: stepped items, non-numeric items and a side with no number (an empty Types.Mixed
  // sample) copy the earlier sample's value in its own type.
  Sample held;
  if (!SampleAt(item, *before, &held)) return false;
  return SUCCEEDED(VariantCopy(&out->value.v, &held.value.v));
}

// ---------------------------------------------------------------------------
// Aggregates

const std::vector<AggregateInfo>& Aggregates() {
  // In the order GetAggregates reports them once filtered by the server's configured list.
  static const std::vector<AggregateInfo> kAggregates = {
      {OPCHDA_INTERPOLATIVE, u"Interpolative", u"Interpolated value at the start of the interval"},
      {OPCHDA_TOTAL, u"Total", u"Time integral of the held values over the interval, in value-seconds"},
      {OPCHDA_AVERAGE, u"Average", u"Mean of the raw values in the interval"},
      {OPCHDA_COUNT, u"Count", u"Number of raw values in the interval"},
      {OPCHDA_MINIMUMACTUALTIME, u"Minimum Actual Time", u"Smallest raw value with its own time stamp"},
      {OPCHDA_MINIMUM, u"Minimum", u"Smallest raw value in the interval"},
      {OPCHDA_MAXIMUMACTUALTIME, u"Maximum Actual Time", u"Largest raw value with its own time stamp"},
      {OPCHDA_MAXIMUM, u"Maximum", u"Largest raw value in the interval"},
      {OPCHDA_START, u"Start", u"First raw value in the interval"},
      {OPCHDA_END, u"End", u"Last raw value in the interval"},
      {OPCHDA_DELTA, u"Delta", u"Last raw value less the first"},
      {OPCHDA_RANGE, u"Range", u"Largest raw value less the smallest"},
  };
  return kAggregates;
}

// Linear search of the table; ids the table lacks are unknown even when configured.
bool IsKnownAggregate(DWORD id) {
  return std::any_of(Aggregates().begin(), Aggregates().end(), [id](const AggregateInfo& a) { return a.id == id; });
}

// COUNT, START and END work on any item; the rest need numeric values.
bool AggregateNeedsNumbers(DWORD id) { return id != OPCHDA_COUNT && id != OPCHDA_START && id != OPCHDA_END; }

// Every result starts as good and calculated at time lo; the branches below overwrite quality or
// time where needed.
bool Aggregate(const ItemDef& item, DWORD aggregate, ULONGLONG lo, ULONGLONG hi, Sample* out) {
  VariantClear(&out->value.v);
  out->time = lo;
  out->quality = OPC_QUALITY_GOOD | OPCHDA_CALCULATED;
  // The value at the interval's start, flagged interpolated even when it is an exact raw sample; a
  // no-data result keeps kNoData.
  if (aggregate == OPCHDA_INTERPOLATIVE) {
    if (!ValueAtTime(item, lo, out)) return false;
    if (!(out->quality & OPCHDA_NODATA)) out->quality = (out->quality & 0xFFFF) | OPCHDA_INTERPOLATED;
    return true;
  }
  // Samples in [lo, hi) in time order, numeric or not.
  std::vector<long long> in = SamplesIn(item, lo, hi);
  // COUNT always succeeds, also when zero, and counts empty Types.Mixed samples too.
  if (aggregate == OPCHDA_COUNT) {
    out->value.v.vt = VT_I4;
    out->value.v.lVal = static_cast<LONG>(in.size());
    return true;
  }
  // Without samples every remaining aggregate is no data with an empty value.
  if (in.empty()) {
    out->quality = kNoData;
    return true;
  }
  // START and END copy the raw value in its own type but keep the calculated quality and lo as
  // time.
  if (aggregate == OPCHDA_START || aggregate == OPCHDA_END) {
    Sample s;
    if (!SampleAt(item, aggregate == OPCHDA_START ? in.front() : in.back(), &s)) return false;
    return SUCCEEDED(VariantCopy(&out->value.v, &s.value.v));
  }
  // Numeric aggregates over the samples that have a number (empty values
  // of a mixed item are skipped).
  std::vector<std::pair<long long, double>> nums;
  for (long long i : in) {
    double d;
    if (NumericAt(item, i, &d)) nums.emplace_back(i, d);
  }
  // A window holding only empty samples is no data as well.
  if (nums.empty()) {
    out->quality = kNoData;
    return true;
  }
  double result = 0;
  // minmax_element returns the first smallest and the last largest element, so the actual-time
  // aggregates report the earliest minimum and the latest maximum.
  auto [minIt, maxIt] = std::minmax_element(nums.begin(), nums.end(),
                                            [](const auto& a, const auto& b) { return a.second < b.second; });
  switch (aggregate) {
    case OPCHDA_TOTAL: {
      // Each sample holds until the next existing one or the interval's end.
      for (std::size_t k = 0; k < nums.size(); ++k) {
        // from + 1 makes SampleAtOrAfter skip this sample and find the next existing one, numeric
        // or not, so a number holds only until the next sample of any type.
        ULONGLONG from = TimeOf(nums[k].first);
        auto next = SampleAtOrAfter(item, from + 1);
        ULONGLONG to = next ? std::min(hi, TimeOf(*next)) : hi;
        // Ticks are 100 ns, so dividing by 1e7 gives seconds: a value of 5 held for 30 seconds
        // adds 150.
        result += nums[k].second * static_cast<double>(to - from) / 1e7;
      }
      break;
    }
    case OPCHDA_AVERAGE:
      // Plain mean of the numbers, not weighted by time.
      for (const auto& n : nums) result += n.second;
      result /= static_cast<double>(nums.size());
      break;
    case OPCHDA_MINIMUMACTUALTIME:
      out->time = TimeOf(minIt->first);
      [[fallthrough]];
    case OPCHDA_MINIMUM:
      result = minIt->second;
      break;
    case OPCHDA_MAXIMUMACTUALTIME:
      out->time = TimeOf(maxIt->first);
      [[fallthrough]];
    case OPCHDA_MAXIMUM:
      result = maxIt->second;
      break;
    case OPCHDA_DELTA:
      // Last number less the first, in time order: Ramp samples 10 to 19 give 9.
      result = nums.back().second - nums.front().second;
      break;
    case OPCHDA_RANGE:
      result = maxIt->second - minIt->second;
      break;
    // Ids with no case here give 0 with good calculated quality.
    default:
      break;
  }
  // Numeric results are always doubles, whatever the item's type.
  out->value.v.vt = VT_R8;
  out->value.v.dblVal = result;
  return true;
}

// ---------------------------------------------------------------------------
// Edits and attributes

const std::vector<Edit>& EditsOf(const ItemDef& item) {
  // Items without recorded edits share this empty list.
  static const std::vector<Edit> kNone;
  // Signals.Ramp: samples 10 and 11 replaced, sample 12 insert-replaced, each with a new double
  // value.
  static const std::vector<Edit> kRamp = {
      {10, OPCHDA_REPLACE, u"operator", VT_R8, 1000.0},
      {11, OPCHDA_REPLACE, u"operator", VT_R8, 1100.0},
      {12, OPCHDA_INSERTREPLACE, u"engineer", VT_R8, 1200.0},
  };
  // Signals.Step: sample 6 replaced with a double on an integer item, 7 replaced, 8 deleted with
  // its value still given.
  static const std::vector<Edit> kStep = {
      {6, OPCHDA_REPLACE, u"operator", VT_R8, 5.5},
      {7, OPCHDA_REPLACE, u"operator", VT_I4, 7},
      {8, OPCHDA_DELETE, u"operator", VT_I4, 8},
  };
  if (item.kind == Kind::Ramp) return kRamp;
  if (item.kind == Kind::Step) return kStep;
  return kNone;
}

// The attribute table; the vt column is the type of the attribute's values, and the server filters
// this list by its configured attribute ids.
const std::vector<AttributeInfo>& Attributes() {
  static const std::vector<AttributeInfo> kAttributes = {
      {OPCHDA_DATA_TYPE, u"Data Type", u"Data type of the item's values", VT_I2},
      {OPCHDA_DESCRIPTION, u"Description", u"Description of the item", VT_BSTR},
      {OPCHDA_ENG_UNITS, u"Eng Units", u"Engineering units of the item", VT_BSTR},
      {OPCHDA_STEPPED, u"Stepped", u"Values hold until the next one", VT_BOOL},
      {OPCHDA_ARCHIVING, u"Archiving", u"The historian collects the item", VT_BOOL},
      {OPCHDA_NORMAL_MAXIMUM, u"Normal Maximum", u"Upper limit of the normal range", VT_R8},
      {OPCHDA_NORMAL_MINIMUM, u"Normal Minimum", u"Lower limit of the normal range", VT_R8},
      {OPCHDA_ITEMID, u"ItemID", u"Fully qualified id of the item", VT_BSTR},
  };
  return kAttributes;
}

const AttributeInfo* FindAttribute(DWORD id) {
  for (const auto& a : Attributes())
    if (a.id == id) return &a;
  return nullptr;
}

// Builds the full change list from the history's start; the caller cuts it to the span asked for.
bool AttributeHistory(const ItemDef& item, DWORD id, std::vector<std::pair<ULONGLONG, Var>>* out) {
  out->clear();
  // Appends an entry and returns its value; the reference is valid only until the next add, so
  // each use writes it at once.
  auto add = [&](ULONGLONG t) -> VARIANT& {
    out->emplace_back(t, Var());
    return out->back().second.v;
  };
  switch (id) {
    // The item's VARTYPE as a 16-bit integer, so 5 for VT_R8.
    case OPCHDA_DATA_TYPE: {
      VARIANT& v = add(kHdaHistoryStart);
      v.vt = VT_I2, v.iVal = static_cast<SHORT>(item.vt);
      return true;
    }
    case OPCHDA_DESCRIPTION:
      // Ramp's description changes at sample 180's time, so it has two entries.
      if (!SetBstr(add(kHdaHistoryStart), item.description)) return false;
      if (item.kind == Kind::Ramp && !SetBstr(add(kHdaHistoryStart + 180 * kHdaStep), u"Ramp (recalibrated)"))
        return false;
      return true;
    case OPCHDA_ENG_UNITS:
      // No entry when the item has no units.
      return !item.units || SetBstr(add(kHdaHistoryStart), item.units);
    case OPCHDA_STEPPED:
    case OPCHDA_ARCHIVING: {
      VARIANT& v = add(kHdaHistoryStart);
      // Archiving is always on; Stepped follows the item.
      bool on = id == OPCHDA_ARCHIVING || item.stepped;
      v.vt = VT_BOOL, v.boolVal = on ? VARIANT_TRUE : VARIANT_FALSE;
      return true;
    }
    case OPCHDA_NORMAL_MAXIMUM:
    case OPCHDA_NORMAL_MINIMUM: {
      if (!item.units) return true;  // non-numeric items have no range
      VARIANT& v = add(kHdaHistoryStart);
      v.vt = VT_R8, v.dblVal = id == OPCHDA_NORMAL_MAXIMUM ? item.normalMax : item.normalMin;
      return true;
    }
    case OPCHDA_ITEMID:
      return SetBstr(add(kHdaHistoryStart), item.id);
    default:
      // An attribute id without a case gives an empty history, which the caller reports as no
      // data.
      return true;
  }
}

}  // namespace kvsim::hda
