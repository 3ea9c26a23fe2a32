// The simulated historian's items and their deterministic history: raw
// samples, interpolation, aggregates, recorded edits and attributes, all
// computed from the sample index (see kvsim/hda_sim.h for the table).
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvsim/hda_sim.h"
#include "values.h"

namespace kvsim::hda {

using da::Var;

enum class Kind {
  Ramp, Sine, Step, Bool, Text,
  Int1, UInt1, Int2, UInt2, Int4, UInt4, Int8, UInt8, Real4, Currency, Date,
  Mixed, Unconvertible,
  ArrReal8, ArrInt4, ArrText, ArrEmpty,
  QualityVaried, NoData, ReadFails,
};

struct ItemDef {
  const char16_t* id;
  Kind kind;
  VARTYPE vt;       // the item's data type (OPCHDA_DATA_TYPE)
  bool stepped;     // values hold until the next one (no linear interpolation)
  bool numeric;     // numeric aggregates and linear interpolation apply
  const char16_t* description;
  const char16_t* units;  // null: no OPCHDA_ENG_UNITS
  double normalMin, normalMax;
};

const std::vector<ItemDef>& Items();
const ItemDef* FindItem(std::u16string_view id);

// One history value.
struct Sample {
  ULONGLONG time;  // FILETIME ticks
  DWORD quality;
  Var value;
};

// Whether sample i exists for the item.
bool HasSample(const ItemDef& item, long long i);
// Value and quality of an existing sample. False when memory runs out.
bool SampleAt(const ItemDef& item, long long i, Sample* out);
// Numeric value of sample i; false for an empty or non-numeric value.
bool NumericAt(const ItemDef& item, long long i, double* out);

// Index range helpers over existing samples.
// Samples with lo <= t < hi in ascending order of time.
std::vector<long long> SamplesIn(const ItemDef& item, ULONGLONG lo, ULONGLONG hi);
// Latest sample at or before t / earliest at or after t.
std::optional<long long> SampleAtOrBefore(const ItemDef& item, ULONGLONG t);
std::optional<long long> SampleAtOrAfter(const ItemDef& item, ULONGLONG t);

// Value at time t as ReadAtTime gives it. False when memory runs out.
bool ValueAtTime(const ItemDef& item, ULONGLONG t, Sample* out);

// Aggregates.
bool IsKnownAggregate(DWORD id);
// Every aggregate the simulation computes, in GetAggregates order, with
// its name and description.
struct AggregateInfo {
  DWORD id;
  const char16_t* name;
  const char16_t* description;
};
const std::vector<AggregateInfo>& Aggregates();
// Whether the aggregate needs numbers (false for COUNT, START, END).
bool AggregateNeedsNumbers(DWORD id);
// Aggregate over [lo, hi) (hi > lo); the time stamp is lo unless the
// aggregate has one of its own. False when memory runs out.
bool Aggregate(const ItemDef& item, DWORD aggregate, ULONGLONG lo, ULONGLONG hi, Sample* out);

// Recorded edits (ReadModified).
struct Edit {
  long long sample;
  OPCHDA_EDITTYPE type;
  const char16_t* user;
  VARTYPE vt;
  double value;
};
const std::vector<Edit>& EditsOf(const ItemDef& item);

// Attributes.
struct AttributeInfo {
  DWORD id;
  const char16_t* name;
  const char16_t* description;
  VARTYPE vt;
};
const std::vector<AttributeInfo>& Attributes();
const AttributeInfo* FindAttribute(DWORD id);
// Changes of an attribute of the item: (time, value) in time order; empty
// when the item lacks the attribute. False when memory runs out.
bool AttributeHistory(const ItemDef& item, DWORD id, std::vector<std::pair<ULONGLONG, Var>>* out);

}  // namespace kvsim::hda
