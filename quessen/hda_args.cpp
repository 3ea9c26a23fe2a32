// Inputs of the HDA commands (see hda_args.h).
#include "hda_args.h"

#include <cmath>
#include <memory>

#include "hda_ids.h"
#include "hda_time.h"
#include "libzek.h"

namespace quessen::args {

namespace {

// Raises the host error with the invalid-argument identifier as "command: what rule."; for example
// ("read", "the time-out", "must be positive") gives "read: the time-out must be positive.".
// Callers go on past a call only when the check held.
[[noreturn]] void invalid(const char* command, const char* what, const char* rule) {
  zekErrMsgIdAndTxt(ids::kInvalidArgument, "%s: %s %s.", command, what, rule);
}

// Logical arrays count as real numbers here; a null array is refused.
bool isRealNumber(const vkArray_tag* a) {
  return a && (vkIsNumeric(a) || vkIsLogical(a)) && !vkIsComplex(a);
}

// Checks for exactly one element before reading the value, then refuses NaN and both infinities.
double scalar(const char* command, const char* what, const vkArray_tag* a) {
  if (!isRealNumber(a) || vkGetNumberOfElements(a) != 1) invalid(command, what, "must be a real number");
  const double v = vkGetScalar(a);
  if (!std::isfinite(v)) invalid(command, what, "must be finite");
  return v;
}

// Frees the text from vkArrayToString with vkFree when text() returns.
struct HostText {
  char* p;
  ~HostText() { vkFree(p); }
};

}  // namespace

// nrhs includes the command name, so expected 3 with nrhs 2 reports "takes 2 input(s) after the
// command name, not 1."
void requireCount(const char* command, int nrhs, int expected) {
  if (nrhs != expected)
    zekErrMsgIdAndTxt(ids::kIncorrectArguments, "%s takes %d input(s) after the command name, not %d.", command,
                      expected - 1, nrhs - 1);
}

int clientId(const vkArray_tag* a) {
  if (!isRealNumber(a) || vkGetNumberOfElements(a) != 1)
    zekErrMsgIdAndTxt(ids::kInvalidClientObject, "%s", "The client id must be a real scalar.");
  // Truncation comes before the range test, so 2147483647.9 becomes 2147483647 and -2147483648.5
  // becomes -2147483648, and both pass.
  const double v = std::trunc(vkGetScalar(a));
  if (!std::isfinite(v) || v < -2147483648.0 || v > 2147483647.0)
    zekErrMsgIdAndTxt(ids::kInvalidClientObject, "%s", "");
  return static_cast<int>(v);
}

double timeout(const char* command, const vkArray_tag* a) {
  if (!isRealNumber(a) || vkGetNumberOfElements(a) != 1) invalid(command, "the time-out", "must be a real number");
  // Inf is the host wait's "no limit"; NaN is no time at all.
  const double v = vkGetScalar(a);
  if (std::isnan(v)) invalid(command, "the time-out", "must not be NaN");
  // NaN is refused just above, so this test refuses only zero and negatives, -Inf included.
  if (!(v > 0)) invalid(command, "the time-out", "must be positive");
  return v;
}

std::u16string text(const char* command, const char* what, const vkArray_tag* a, std::size_t maxUnits) {
  if (!a || !vkIsChar(a)) invalid(command, what, "must be a text");
  HostText narrow{vkArrayToString(a)};
  if (!narrow.p) invalid(command, what, "must be a text");
  // With a null buffer and length -1, the call returns the size in UTF-16 units including the
  // terminating null. An empty char array gives 1 unit and ends as "".
  const int units = MultiByteToWideChar(CP_THREAD_ACP, 0, narrow.p, -1, nullptr, 0);
  if (units <= 0) invalid(command, what, "must be a text");
  if (static_cast<std::size_t>(units) > maxUnits) invalid(command, what, "is too long");
  std::u16string out(static_cast<std::size_t>(units), u'\0');
  MultiByteToWideChar(CP_THREAD_ACP, 0, narrow.p, -1, out.data(), units);
  // Drops the terminating null written by the conversion.
  out.resize(static_cast<std::size_t>(units) - 1);
  return out;
}

long long integer(const char* command, const char* what, const vkArray_tag* a, double lo, double hi) {
  const double v = scalar(command, what, a);
  // The range is tested on the untruncated value: with lo 1, 0.5 is refused even though it would
  // truncate to 1.
  if (v < lo || v > hi) invalid(command, what, "is out of range");
  return static_cast<long long>(std::trunc(v));
}

bool flag(const char* command, const char* what, const vkArray_tag* a) {
  // Only the first element is read; any nonzero value, negatives included, is true.
  if (!isRealNumber(a) || vkGetNumberOfElements(a) == 0) invalid(command, what, "must be logical or numeric");
  const double v = vkGetScalar(a);
  if (std::isnan(v)) invalid(command, what, "must not be NaN");
  return v != 0;
}

std::vector<std::u16string> itemIds(const char* command, const vkArray_tag* a, const char* noItemsId) {
  if (!a || !vkIsCell(a)) invalid(command, "the item ids", "must be a cell array of texts");
  const std::size_t n = vkGetNumberOfElements(a);
  // An empty cell raises the caller's identifier with an empty message.
  if (n == 0) zekErrMsgIdAndTxt(noItemsId, "%s", "");
  if (n > 0xFFFFFFu) invalid(command, "the item ids", "are too many");
  std::vector<std::u16string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const vkArray_tag* e = vkGetCell(a, i);
    if (!e || !vkIsChar(e)) invalid(command, "the item ids", "must be a cell array of texts");
    // Each id may hold up to 0xFFFFF units, since the limit counts the terminator.
    out.push_back(text(command, "an item id", e, 0x100000));
  }
  return out;
}

FILETIME time(const char* command, const char* what, const vkArray_tag* a) {
  FILETIME ft{};
  if (!serialToUtcFileTime(scalar(command, what, a), &ft)) invalid(command, what, "is no valid date");
  return ft;
}

std::vector<FILETIME> times(const char* command, const char* what, const vkArray_tag* a) {
  // Unlike the scalar readers, logical arrays are refused here.
  if (!a || !vkIsNumeric(a) || vkIsComplex(a) || vkGetNumberOfElements(a) == 0)
    invalid(command, what, "must be a non-empty array of serial date numbers");
  // vkGetPr is read as doubles, so other numeric classes must be refused before it.
  if (!vkIsDouble(a)) invalid(command, what, "must be double serial date numbers");
  const double* p = vkGetPr(a);
  std::vector<FILETIME> out(vkGetNumberOfElements(a));
  for (std::size_t i = 0; i < out.size(); ++i)
    if (!serialToUtcFileTime(p[i], &out[i])) invalid(command, what, "holds a value that is no valid date");
  return out;
}

}  // namespace quessen::args
