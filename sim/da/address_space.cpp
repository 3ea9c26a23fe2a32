/*
 * Builds the simulated server's fixed tree of items and computes the values a read returns. For
 * each data type, the constructor creates a random item, a writable register, a four-element array
 * and an empty array. It then adds the signal, clock, write-only, error, quality and deep-path
 * items, each registered through Add. Add creates the dot-separated branch chain on demand and
 * indexes items and branches by their full id. Sample returns a register's stored value and stamp,
 * and derives every other source from the current time cut into 100 ms ticks, so reads within one
 * tick agree. Sample's caller holds Core::mu.
 */
#include <cmath>
#include <cstring>

#include "core.h"

namespace kvsim::da {

namespace {

struct TypeName {
  const char16_t* name;
  VARTYPE vt;
};
// The constructor loop visits each entry, so every type name appears under Random, Registers and
// Arrays, and again under Arrays with an "Empty" prefix.
constexpr TypeName kTypes[] = {
    {u"Int1", VT_I1},   {u"UInt1", VT_UI1}, {u"Int2", VT_I2},    {u"UInt2", VT_UI2},     {u"Int4", VT_I4},
    {u"UInt4", VT_UI4}, {u"Int8", VT_I8},   {u"UInt8", VT_UI8},  {u"Real4", VT_R4},      {u"Real8", VT_R8},
    {u"Money", VT_CY},  {u"Boolean", VT_BOOL}, {u"String", VT_BSTR}, {u"Date", VT_DATE},
};

constexpr std::uint64_t kDeviceTick = 1000000;      // 100 ms in 100 ns units
// One period is 100 ticks of 100 ms, so phase is (tick mod 100) / 100.
constexpr double kPeriodTicks = 100;                // signals: 10 s period

// Scrambles the bits so that the hash of an item id, combined with the tick, gives a value that
// holds within a tick and jumps between ticks.
std::uint64_t Mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  return x ^ (x >> 33);
}

// A 64-bit FNV-1a hash over whole UTF-16 code units, not bytes.
std::uint64_t HashText(std::u16string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (char16_t c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// A scalar of type vt made from a number (texts, dates and booleans derive
// from it too).
void ScalarFrom(VARTYPE vt, double x, VARIANT* out) {
  VariantInit(out);
  if (vt == VT_BSTR) {
    // The cast truncates toward zero: x = 3 gives "Text 3" and x = -2.7 gives "Text -2".
    std::string s = "Text " + std::to_string(static_cast<long long>(x));
    out->vt = VT_BSTR;
    out->bstrVal = SysAllocString(Widen(s).c_str());
    return;
  }
  if (vt == VT_BOOL) {
    out->vt = VT_BOOL;
    // Odd integers are true; -3 % 2 is -1, which is nonzero, so -3 is true as well.
    out->boolVal = static_cast<long long>(x) % 2 ? VARIANT_TRUE : VARIANT_FALSE;
    return;
  }
  if (vt == VT_DATE) {
    out->vt = VT_DATE;
    // Negative x is mirrored: x = 8 and x = -8 both give 45001.0.
    out->date = 45000.0 + std::fabs(x) / 8.0;  // a day in 2023 or after
    return;
  }
  VARIANT d;
  VariantInit(&d);
  d.vt = VT_R8;
  // Unsigned targets get |x|, so that negative samples still convert.
  bool isUnsigned = vt == VT_UI1 || vt == VT_UI2 || vt == VT_UI4 || vt == VT_UI8;
  d.dblVal = isUnsigned ? std::fabs(x) : x;
  // Locale 1033 fixes how the conversion behaves; when it fails (for example on overflow), the
  // result is the zero of the type instead.
  if (FAILED(VariantChangeTypeEx(out, &d, 1033, 0, vt))) {
    VariantInit(out);
    out->vt = vt;  // zero of the type
  }
}

// Element i is ScalarFrom(base + i): n = 4 and base = 1 give 1..4, or "Text 1".."Text 4" for
// strings. n = 0 gives an empty vector, and if creation fails, out stays VT_EMPTY.
void ArrayFrom(VARTYPE elem, ULONG n, double base, VARIANT* out) {
  VariantInit(out);
  SAFEARRAY* sa = SafeArrayCreateVector(elem, 0, n);
  if (!sa) return;
  for (ULONG i = 0; i < n; ++i) {
    VARIANT e;
    ScalarFrom(elem, base + i, &e);
    LONG idx = static_cast<LONG>(i);
    // A string array takes the BSTR itself and stores its own copy; any other type passes the
    // address of the union, which llVal shares with every scalar member. This is why e can be
    // cleared right after.
    SafeArrayPutElement(sa, &idx, elem == VT_BSTR ? static_cast<void*>(e.bstrVal) : static_cast<void*>(&e.llVal));
    VariantClear(&e);
  }
  out->vt = VT_ARRAY | elem;
  out->parray = sa;
}

}  // namespace

AddressSpace::AddressSpace() {
  FILETIME now = NowUtc();
  for (const auto& t : kTypes) {
    Item* r = Add(u"Random", t.name, t.vt, OPC_READABLE, Source::Random);
    if (t.vt == VT_R4 || t.vt == VT_R8) {
      r->analog = true;
      r->euLow = -1000;
      r->euHigh = 1000;
    }
    Item* reg = Add(u"Registers", t.name, t.vt, OPC_READABLE | OPC_WRITEABLE, Source::Register);
    // Each register starts at the scalar derived from 1.
    ScalarFrom(t.vt, 1, &reg->value.v);
    if (t.vt == VT_R4 || t.vt == VT_R8) {
      reg->analog = reg->limited = true;
      reg->euLow = 0;
      reg->euHigh = 100;
      reg->units.assign(1, u'%');
    }
    Item* arr = Add(u"Arrays", t.name, VT_ARRAY | t.vt, OPC_READABLE | OPC_WRITEABLE, Source::Register);
    ArrayFrom(t.vt, 4, 1, &arr->value.v);
    Item* empty = Add(u"Arrays", std::u16string(u"Empty") + t.name, VT_ARRAY | t.vt, OPC_READABLE | OPC_WRITEABLE,
                      Source::Register);
    ArrayFrom(t.vt, 0, 0, &empty->value.v);
  }
  const std::pair<const char16_t*, Source> signals[] = {
      {u"Ramp", Source::Ramp}, {u"Sine", Source::Sine}, {u"Square", Source::Square}, {u"Triangle", Source::Triangle}};
  for (const auto& [name, source] : signals) {
    Item* s = Add(u"Signals", name, VT_R8, OPC_READABLE, source);
    s->analog = true;
    s->euLow = -100;
    s->euHigh = 100;
  }
  Add(u"Signals", u"Time", VT_DATE, OPC_READABLE, Source::Clock);
  Item* wo = Add(u"WriteOnly", u"Int4", VT_I4, OPC_WRITEABLE, Source::Register);
  ScalarFrom(VT_I4, 0, &wo->value.v);
  Item* rf = Add(u"Errors", u"ReadFails", VT_I4, OPC_READABLE | OPC_WRITEABLE, Source::Register);
  rf->failRead = true;
  ScalarFrom(VT_I4, 0, &rf->value.v);
  Item* wf = Add(u"Errors", u"WriteFails", VT_I4, OPC_READABLE | OPC_WRITEABLE, Source::Register);
  wf->failWrite = true;
  ScalarFrom(VT_I4, 7, &wf->value.v);
  // An item that has no value yet: reads give VT_EMPTY.
  Add(u"Errors", u"NoValue", VT_EMPTY, OPC_READABLE, Source::Register);
  Item* q = Add(u"Quality", u"Controlled", VT_R8, OPC_READABLE | OPC_WRITEABLE, Source::Register);
  ScalarFrom(VT_R8, 0, &q->value.v);
  // MakeBranch splits this path at each dot into nine nested branches, giving the id
  // "Deep.Level1.….Level8.Leaf".
  Item* leaf = Add(u"Deep.Level1.Level2.Level3.Level4.Level5.Level6.Level7.Level8", u"Leaf", VT_I4,
                   OPC_READABLE | OPC_WRITEABLE, Source::Register);
  ScalarFrom(VT_I4, 8, &leaf->value.v);
  // Every item is stamped with the construction time, and an empty description becomes "Simulated
  // item " followed by the full id.
  for (auto& item : items_) {
    item->stamp = now;
    if (item->description.empty()) item->description = u"Simulated item " + item->id;
  }
}

// Walks from the root one dot-separated segment at a time, finding a child by linear search or
// creating it. The root id is empty, so a top-level branch id is just its name. An empty path
// returns the root.
Branch* AddressSpace::MakeBranch(std::u16string_view path) {
  Branch* b = &root_;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t dot = path.find(u'.', pos);
    if (dot == std::u16string_view::npos) dot = path.size();
    std::u16string name(path.substr(pos, dot - pos));
    Branch* next = nullptr;
    for (auto& c : b->branches)
      if (c->name == name) next = c.get();
    if (!next) {
      auto nb = std::make_unique<Branch>();
      nb->name = name;
      nb->id = b->id.empty() ? name : b->id + u"." + name;
      nb->parent = b;
      next = nb.get();
      branchById_[nb->id] = next;
      b->branches.push_back(std::move(nb));
    }
    b = next;
    pos = dot + 1;
  }
  return b;
}

Item* AddressSpace::Add(std::u16string_view branchPath, std::u16string_view name, VARTYPE vt, DWORD access,
                        Source source) {
  Branch* b = MakeBranch(branchPath);
  auto item = std::make_unique<Item>();
  item->name = std::u16string(name);
  item->id = b->id + u"." + item->name;
  item->vt = vt;
  item->access = access;
  item->source = source;
  Item* p = item.get();
  b->leaves.push_back(p);
  byId_[p->id] = p;
  items_.push_back(std::move(item));
  return p;
}

Item* AddressSpace::Find(std::u16string_view id) const {
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : it->second;
}

Branch* AddressSpace::FindBranch(std::u16string_view id) const {
  // The root is not in branchById_, so the empty id is handled here.
  if (id.empty()) return const_cast<Branch*>(&root_);
  auto it = branchById_.find(id);
  return it == branchById_.end() ? nullptr : it->second;
}

void AddressSpace::Sample(const Item& item, const FILETIME& now, VARIANT* value, WORD* quality,
                          FILETIME* stamp) const {
  VariantInit(value);
  *quality = item.quality;
  if (item.source == Source::Register) {
    VariantCopy(value, &item.value.v);
    *stamp = item.stamp;
    return;
  }
  // 100 ns units divided by 1,000,000 give 100 ms ticks, and the stamp is the start of the tick.
  // For example, 25,350,000 gives tick 25 and stamp 25,000,000.
  std::uint64_t tick = Ticks(now) / kDeviceTick;
  *stamp = FromTicks(tick * kDeviceTick);
  double phase = std::fmod(double(tick), kPeriodTicks) / kPeriodTicks;  // 0..1
  double x = 0;
  switch (item.source) {
    case Source::Random: {
      std::uint64_t r = Mix(HashText(item.id) ^ tick);
      double unit = double(r >> 11) / double(1ull << 53);  // 0..1
      // r >> 11 keeps 53 bits, so unit lies in [0, 1). Analog items span -1000..1000; others take
      // integers -100..100, because floor(unit * 201) is at most 200.
      x = item.analog ? -1000 + 2000 * unit : std::floor(unit * 201) - 100;
      break;
    }
    case Source::Ramp: x = -100 + 200 * phase; break;
    case Source::Sine: x = 100 * std::sin(2 * M_PI * phase); break;
    case Source::Square: x = phase < 0.5 ? 100 : -100; break;
    // Phase 0, 0.25, 0.5 and 0.75 give -100, 0, 100 and 0.
    case Source::Triangle: x = phase < 0.5 ? -100 + 400 * phase : 300 - 400 * phase; break;
    case Source::Clock:
      value->vt = VT_DATE;
      value->date = FileTimeToDate(*stamp);
      return;
    case Source::Register: break;
  }
  if (item.vt == VT_DATE) {
    value->vt = VT_DATE;
    // Date items of a computed source lie |x| days before the sample time, so x = -7 gives seven
    // days earlier.
    value->date = FileTimeToDate(*stamp) - std::fabs(x);
    return;
  }
  ScalarFrom(item.vt, x, value);
}

HRESULT AddressSpace::Write(Item& item, const VARIANT& value, const FILETIME& now) {
  // The checks run in order: rights, failure flag, conversion, range. A failing item without write
  // access therefore reports OPC_E_BADRIGHTS.
  if (!(item.access & OPC_WRITEABLE)) return OPC_E_BADRIGHTS;
  if (item.failWrite) return E_FAIL;
  Var converted;
  HRESULT hr = ConvertValue(value, item.vt, &converted.v);
  if (FAILED(hr)) return hr;
  double x;
  // Only limited items with a numeric value are range-checked. Writing 150 to Registers.Real8
  // (0..100) returns OPC_E_RANGE and leaves the value unchanged.
  if (item.limited && NumberOf(converted.v, &x) && (x < item.euLow || x > item.euHigh)) return OPC_E_RANGE;
  VariantClear(&item.value.v);
  // The old value is cleared before the new one is taken over. Converted is then reset so it no
  // longer holds the same contents.
  item.value.v = converted.v;
  VariantInit(&converted.v);
  item.stamp = now;
  return S_OK;
}

}  // namespace kvsim::da
