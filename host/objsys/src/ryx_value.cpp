// RYValue: property and argument values with shared immutable storage.
#include <cmath>
#include <cstdio>

#include "libzek.h"
#include "ryx.h"

// Owns one host array for the shared_ptr in array_, so every copy of a value shares that one array
// and the last copy to go destroys it; copying the holder is deleted so the array can never be
// destroyed twice.
struct RYValue::ArrayHolder {
  explicit ArrayHolder(vkArray a) : array(a) {}
  ~ArrayHolder() { vkDestroyArray(array); }
  ArrayHolder(const ArrayHolder&) = delete;
  ArrayHolder& operator=(const ArrayHolder&) = delete;
  vkArray array;
};

namespace {
// Returned by reference from asString when the value holds no text, so it needs static storage
// rather than a temporary.
const std::string kEmptyText;
// Likewise the result of callable() when the value holds no callable: a null pointer behind a
// reference that outlives the call.
const std::shared_ptr<RYCallable> kNoCallable;
}  // namespace

RYValue::RYValue(double v) : kind_(Kind::Double), number_(v) {}
// A null pointer leaves the value Empty rather than making an empty string.
RYValue::RYValue(const char* text) {
  if (text != nullptr) {
    kind_ = Kind::String;
    text_ = std::make_shared<const std::string>(text);
  }
}
RYValue::RYValue(std::string text) : kind_(Kind::String), text_(std::make_shared<const std::string>(std::move(text))) {}
// An empty pointer likewise leaves the value Empty.
RYValue::RYValue(std::shared_ptr<RYCallable> fn) {
  if (fn) {
    kind_ = Kind::Callable;
    callable_ = std::move(fn);
  }
}

// Converts a duplicate, so the caller keeps ownership of its own array while adoptArray takes over
// the copy.
RYValue RYValue::fromArray(const vkArray_tag* array) {
  if (array == nullptr) return RYValue();
  return adoptArray(vkDuplicateArray(array));
}

// Takes ownership of array; a null array gives an Empty value.
RYValue RYValue::adoptArray(vkArray array) {
  RYValue v;
  if (array == nullptr) return v;
  // Kept beyond the call that made it; freed with the last copy of the value.
  zekMakeArrayPersistent(array);
  v.kind_ = Kind::Array;
  v.array_ = std::make_shared<ArrayHolder>(array);
  return v;
}

// Strings, arrays, callables and Empty all read as 0.
double RYValue::asDouble() const {
  switch (kind_) {
    case Kind::Double: return number_;
    case Kind::Int: return static_cast<double>(integer_);
    default: return 0;
  }
}

// For example, 1e19 clamps to 9200000000000000000, and -2.7 truncates toward zero to -2;
// non-numeric kinds give 0.
long long RYValue::asInt() const {
  switch (kind_) {
    case Kind::Int: return integer_;
    case Kind::Double:
      // Truncation of values a long long cannot hold is undefined: clamp.
      if (std::isnan(number_)) return 0;
      if (number_ >= 9.2e18) return static_cast<long long>(9.2e18);
      if (number_ <= -9.2e18) return static_cast<long long>(-9.2e18);
      return static_cast<long long>(number_);
    default: return 0;
  }
}

const std::string& RYValue::asString() const { return kind_ == Kind::String ? *text_ : kEmptyText; }
const vkArray_tag* RYValue::array() const { return kind_ == Kind::Array ? array_->array : nullptr; }
const std::shared_ptr<RYCallable>& RYValue::callable() const {
  return kind_ == Kind::Callable ? callable_ : kNoCallable;
}

// Returns a new array that the caller owns: numbers become double scalars, a callable becomes its
// description text, and Empty becomes a 0x0 double.
vkArray RYValue::toArray() const {
  switch (kind_) {
    case Kind::Double: return vkCreateDoubleScalar(number_);
    case Kind::Int: return vkCreateDoubleScalar(static_cast<double>(integer_));
    case Kind::String: return vkCreateString(text_->c_str());
    case Kind::Array: return vkDuplicateArray(array_->array);
    case Kind::Callable: return vkCreateString(callable_->describe().c_str());
    case Kind::Empty: break;
  }
  return vkCreateDoubleMatrix(0, 0, vkREAL);
}

// Unwraps a host array into the simplest kind. A char row, or an empty two-dimensional char array,
// becomes a String. A 0x0 double becomes Empty. A real numeric or logical array of one element
// becomes a Double. Anything else is kept as an Array copy.
RYValue RYValue::fromHostArray(const vkArray_tag* a) {
  if (a == nullptr) return RYValue();
  const vkClassID cls = vkGetClassID(a);
  if (cls == vkCHAR_CLASS && (vkGetM(a) == 1 || vkIsEmpty(a)) && vkGetNumberOfDimensions(a) == 2) {
    char* text = vkArrayToString(a);
    RYValue v(text != nullptr ? text : "");
    // The library allocated text and the value has copied it, so it is freed here.
    vkFree(text);
    return v;
  }
  if (cls == vkDOUBLE_CLASS && vkIsEmpty(a) && vkGetM(a) == 0 && vkGetN(a) == 0) return RYValue();
  if ((vkIsNumeric(a) || vkIsLogical(a)) && !vkIsComplex(a) && vkGetNumberOfElements(a) == 1) {
    return RYValue(vkGetScalar(a));
  }
  return fromArray(a);
}

// An Array shows its dimensions joined by 'x' (a 3-by-4 array gives "3x4") followed by a space and
// the class name, all inside brackets. A Double shows 15 significant digits, so 0.1 prints as 0.1.
std::string RYValue::toDisplayString() const {
  switch (kind_) {
    case Kind::Empty: return "[]";
    case Kind::Double: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.15g", number_);
      return buf;
    }
    case Kind::Int: return std::to_string(integer_);
    case Kind::String: return "'" + *text_ + "'";
    case Kind::Callable: return callable_->describe();
    case Kind::Array: {
      const vkArray_tag* a = array_->array;
      std::string s = "[";
      const vkSize nd = vkGetNumberOfDimensions(a);
      const vkSize* d = vkGetDimensions(a);
      for (vkSize i = 0; i < nd; ++i) {
        // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on '"x" + std::string'.
        if (i) s += 'x';
        s += std::to_string(d[i]);
      }
      return s + " " + vkGetClassName(a) + "]";
    }
  }
  // Reached only if kind_ is none of the listed kinds.
  return "";
}
