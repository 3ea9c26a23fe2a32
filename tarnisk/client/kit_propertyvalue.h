// The property-value kit: a named value of one of 13 value types, single
// or as a vector, behind one interface, and its conversion to and from host
// arrays.
//
// Value types and host classes: signed char int8, unsigned char uint8, short
// int16, unsigned short uint16, int int32, unsigned int uint32, float single,
// double double, long long int64, unsigned long long uint64, bool logical,
// std::string and std::wstring char (a vector of texts: a cell array of char
// rows). Wide text goes through the host's UTF-16 text (std::wstring holds
// UTF-32 here).
//
// Ownership: every property and array returned is new and the caller's
// (properties go with release(), or with interfaces::release(), which also
// takes null; arrays with vkDestroyArray or as a call's output). A
// conversion that does not apply returns null.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "libvk.h"

namespace ostrelplugin::interfaces {

class IPropertyInfo
{
 public:
    // The property's name, NUL-terminated.
    virtual const char* name() const = 0;
    // Deletes the property.
    virtual void release() = 0;
    virtual ~IPropertyInfo() = default;
};

// Releases the property; a null property is left alone. The member release()
// cannot be called through a null pointer, so code that may hold none calls
// this instead.
inline void release(IPropertyInfo* property)
{
    if (property != nullptr) property->release();
}

}  // namespace ostrelplugin::interfaces

namespace ostrelplugin::kit::device {

using interfaces::IPropertyInfo;

template <typename T>
class TScalarProperty : public IPropertyInfo
{
 public:
    TScalarProperty(const char* name, T value) : name_(name != nullptr ? name : ""), value_(std::move(value)) {}
    const char* name() const override { return name_.c_str(); }
    void release() override { delete this; }
    const T& value() const { return value_; }

 private:
    std::string name_;
    T value_;
};

template <typename T>
class TVectorProperty : public IPropertyInfo
{
 public:
    // Copies count elements (for bool every non-zero byte is true).
    TVectorProperty(const char* name, const T* values, std::size_t count)
        : name_(name != nullptr ? name : ""), values_(values, values + count)
    {
    }
    const char* name() const override { return name_.c_str(); }
    void release() override { delete this; }
    const std::vector<T>& values() const { return values_; }

 private:
    std::string name_;
    std::vector<T> values_;  // for bool a packed bit vector
};

// A host array as a property: tried as double, bool, std::string, float,
// signed char, unsigned char, short, unsigned short, int, unsigned int, long
// long, unsigned long long (a char array always becomes a narrow string).
// Numbers and logicals: one element a scalar, more in a 2-D array a vector in
// column order, none or more dimensions null. Texts: a char array a scalar, a
// cell array of char arrays a vector (an empty cell an empty vector).
IPropertyInfo* createPropertyFromArray(const char* name, const vkArray_tag* array);
// A property as a host array: a scalar 1-by-1 (texts a char row), a vector a
// 1-by-N row (texts a 1-by-N cell of char rows). Null for anything else.
vkArray createArrayFromProperty(const IPropertyInfo* property);

// The typed creators and converters behind the two above, one per value
// type.
template <typename T>
IPropertyInfo* createProperty(const char* name, const vkArray_tag* array);
template <typename T>
vkArray createArray(const IPropertyInfo* property);

// Extractors. getScalar: the first element when the array has the type's
// class and holds one, else zero (texts: the array's text, else empty).
// getArray: a new[] copy of all elements with the row count (first dimension)
// and column count (vkGetN), or null (texts: from a cell array of char
// arrays, 1 row and one column per cell).
template <typename T>
T getScalar(const vkArray_tag* array);
template <typename T>
T* getArray(const vkArray_tag* array, vkSize* rows, vkSize* columns);

// Makers: a 1-by-1 array of a value, an m-by-n array of m*n values (column
// order; texts: a char row, an m-by-n cell of char rows), and a new zeroed
// m-by-n array of the type's class (not for texts).
template <typename T>
vkArray makeArray(const T& value);
template <typename T>
vkArray makeArray(const T* values, vkSize m, vkSize n);
template <typename T>
vkArray newArray(vkSize m, vkSize n);

// Wide text and host UTF-16 text (invalid code points and lone surrogates
// become U+FFFD).
std::u16string toUtf16(const std::wstring& text);
std::wstring fromUtf16(const std::u16string& text);

// True for a cell array whose every element is a char array (an empty cell
// array too).
bool isCellOfChar(const vkArray_tag* array);

}  // namespace ostrelplugin::kit::device
