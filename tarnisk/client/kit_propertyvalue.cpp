/*
 * Converts between host arrays and named kit properties of thirteen value types, and supplies
 * typed extractors and makers over the same host API. The helpers in the anonymous namespace map
 * each value type to its host class, read and build char arrays and cell arrays of text, and copy
 * numeric elements. The public templates are built on those helpers and explicitly instantiated at
 * the end. createPropertyFromArray and createArrayFromProperty each try a fixed chain of typed
 * functions and return the first non-null result. Wide text reaches the host only through toUtf16
 * and fromUtf16.
 */
#include "kit_propertyvalue.h"

#include <cstring>
#include <memory>
#include <type_traits>

#include "libmatrix.h"

namespace ostrelplugin::kit::device {

namespace {

// True for both text types; the templates that branch on it handle text through char and cell
// arrays instead of raw element storage.
template <typename T>
constexpr bool kIsText = std::is_same_v<T, std::string> || std::is_same_v<T, std::wstring>;

// Resolved at compile time, so an unlisted type fails the static_assert when instantiated rather
// than yielding some class; both text types map to the char class.
template <typename T>
constexpr vkClassID ClassOf()
{
    if constexpr (std::is_same_v<T, bool>) return vkLOGICAL_CLASS;
    else if constexpr (kIsText<T>) return vkCHAR_CLASS;
    else if constexpr (std::is_same_v<T, double>) return vkDOUBLE_CLASS;
    else if constexpr (std::is_same_v<T, float>) return vkSINGLE_CLASS;
    else if constexpr (std::is_same_v<T, signed char>) return vkINT8_CLASS;
    else if constexpr (std::is_same_v<T, unsigned char>) return vkUINT8_CLASS;
    else if constexpr (std::is_same_v<T, short>) return vkINT16_CLASS;
    else if constexpr (std::is_same_v<T, unsigned short>) return vkUINT16_CLASS;
    else if constexpr (std::is_same_v<T, int>) return vkINT32_CLASS;
    else if constexpr (std::is_same_v<T, unsigned int>) return vkUINT32_CLASS;
    else if constexpr (std::is_same_v<T, long long>) return vkINT64_CLASS;
    else
    {
        static_assert(std::is_same_v<T, unsigned long long>, "not a value type of the kit");
        return vkUINT64_CLASS;
    }
}

// The text of a char array.
template <typename T>
T TextOf(const vkArray_tag* array)
{
    if constexpr (std::is_same_v<T, std::string>)
    {
        // The host buffer goes to vkFree when text leaves scope, after its bytes are copied into
        // the std::string; a null buffer gives an empty string.
        std::unique_ptr<char, void (*)(void*)> text(vkArrayToString(array), vkFree);
        return text ? std::string(text.get()) : std::string();
    }
    else
        return fromUtf16(matrix::get_ustring(array));
}

// A char row of a text.
template <typename T>
vkArray CharRow(const T& text)
{
    // Only c_str() is passed, so a std::string with an embedded NUL reaches the host cut at that
    // NUL.
    if constexpr (std::is_same_v<T, std::string>)
        return vkCreateString(text.c_str());
    else
        return matrix::to_korvane(matrix::create(toUtf16(text)));
}

// The texts of a cell array of char arrays, in cell order.
template <typename T>
std::vector<T> TextsOf(const vkArray_tag* cell)
{
    std::vector<T> texts;
    vkSize count = vkGetNumberOfElements(cell);
    texts.reserve(count);
    // TextOf expects every cell to be a char array, so callers check isCellOfChar before calling
    // this.
    for (vkIndex i = 0; i < count; ++i) texts.push_back(TextOf<T>(vkGetCell(cell, i)));
    return texts;
}

// Elements of an array of the type's class, in storage order.
template <typename T>
const T* ElementsOf(const vkArray_tag* array)
{
    // Points into the array's own storage, valid only while the array lives; callers compare the
    // class with ClassOf<T>() first.
    return static_cast<const T*>(vkGetData(array));
}

template <typename T>
vkArray NewArrayOf(vkSize m, vkSize n)
{
    // bool needs a logical matrix; every other type gets a real numeric matrix of its own class.
    if constexpr (std::is_same_v<T, bool>)
        return vkCreateLogicalMatrix(m, n);
    else
        return vkCreateNumericMatrix(m, n, ClassOf<T>(), vkREAL);
}

// A 1-by-N row (a cell row for texts) of the values.
template <typename T>
vkArray RowOf(const std::vector<T>& values)
{
    if constexpr (kIsText<T>)
    {
        matrix::unique_array cell(vkCreateCellMatrix(1, values.size()));
        // vkSetCell takes a non-const array, hence the const_cast; the cells are filled in index
        // order, and for a 1-by-N cell that is also the column order.
        for (vkIndex i = 0; i < values.size(); ++i) vkSetCell(const_cast<vkArray>(cell.get()), i, CharRow(values[i]));
        return cell.release();
    }
    else
    {
        matrix::unique_array row(NewArrayOf<T>(1, values.size()));
        // Copied element by element because std::vector<bool> is packed bits with no contiguous
        // data to copy from.
        auto* data = static_cast<T*>(vkGetData(row.get()));
        for (vkIndex i = 0; i < values.size(); ++i) data[i] = values[i];
        return row.release();
    }
}

}  // namespace

// Each wchar_t is one code point. Example U+1F600: 0x1F600-0x10000=0xF600, high
// 0xD800+(0xF600>>10)=0xD83D, low 0xDC00+(0xF600&0x3FF)=0xDE00.
std::u16string toUtf16(const std::wstring& text)
{
    std::u16string out;
    out.reserve(text.size());
    for (wchar_t wc : text)
    {
        // Casting to char32_t turns a negative signed wchar_t into a value above 0x10FFFF, which
        // the next line replaces.
        auto c = static_cast<char32_t>(wc);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        if (c >= 0x10000)
        {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        }
        else
            out.push_back(static_cast<char16_t>(c));
    }
    return out;
}

std::wstring fromUtf16(const std::u16string& text)
{
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        char32_t c = text[i];
        // A high surrogate joins with the next unit only when that unit is a low surrogate.
        // Example D83D DE00: 0x10000+(0x3D<<10)+0x200=0x1F600.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
        {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        else if (c >= 0xD800 && c <= 0xDFFF)
            c = 0xFFFD;
        out.push_back(static_cast<wchar_t>(c));
    }
    return out;
}

// An empty cell array passes, since the loop never runs.
bool isCellOfChar(const vkArray_tag* array)
{
    if (!vkIsCell(array)) return false;
    vkSize count = vkGetNumberOfElements(array);
    for (vkIndex i = 0; i < count; ++i)
        if (!vkIsChar(vkGetCell(array, i))) return false;
    return true;
}

template <typename T>
IPropertyInfo* createProperty(const char* name, const vkArray_tag* array)
{
    // For numbers a scalar needs one element of exactly T's class, with no conversion. One element
    // gives a scalar in any shape. Example: a 2-by-3 double array gives a vector of six values in
    // column order.
    if (array == nullptr) return nullptr;
    if constexpr (kIsText<T>)
    {
        // A char array of any shape becomes one text; a cell of char arrays becomes a vector, and
        // an empty cell gives an empty vector.
        if (vkIsChar(array)) return new TScalarProperty<T>(name, TextOf<T>(array));
        if (!isCellOfChar(array)) return nullptr;
        std::vector<T> texts = TextsOf<T>(array);
        return new TVectorProperty<T>(name, texts.data(), texts.size());
    }
    else
    {
        if (vkGetClassID(array) != ClassOf<T>()) return nullptr;
        vkSize count = vkGetNumberOfElements(array);
        if (count == 1) return new TScalarProperty<T>(name, ElementsOf<T>(array)[0]);
        // Reached only when count is not 1, so this rejects empty arrays and arrays with more than
        // two dimensions.
        if (count == 0 || vkGetNumberOfDimensions(array) != 2) return nullptr;
        return new TVectorProperty<T>(name, ElementsOf<T>(array), count);
    }
}

template <typename T>
vkArray createArray(const IPropertyInfo* property)
{
    // Each dynamic_cast matches only this exact T; a vector always comes back as a 1-by-N row,
    // whatever shape it was read from.
    if (auto* scalar = dynamic_cast<const TScalarProperty<T>*>(property)) return makeArray<T>(scalar->value());
    if (auto* vector = dynamic_cast<const TVectorProperty<T>*>(property)) return RowOf<T>(vector->values());
    return nullptr;
}

template <typename T>
T getScalar(const vkArray_tag* array)
{
    if constexpr (kIsText<T>)
        return vkIsChar(array) ? TextOf<T>(array) : T();
    else
    {
        // An empty array of the right class has no first element: zero.
        if (array == nullptr || vkGetClassID(array) != ClassOf<T>() || vkGetNumberOfElements(array) == 0) return T();
        // Only the first element of a larger array is read.
        return ElementsOf<T>(array)[0];
    }
}

template <typename T>
T* getArray(const vkArray_tag* array, vkSize* rows, vkSize* columns)
{
    // On a null return the row and column outputs are left unchanged.
    if (array == nullptr || rows == nullptr || columns == nullptr) return nullptr;
    if constexpr (kIsText<T>)
    {
        if (!isCellOfChar(array)) return nullptr;
        std::vector<T> texts = TextsOf<T>(array);
        // Text shape is flattened: rows is 1 and columns is the cell count, whatever the cell's
        // dimensions.
        auto copy = std::make_unique<T[]>(texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) copy[i] = std::move(texts[i]);
        *rows = 1;
        *columns = texts.size();
        return copy.release();
    }
    else
    {
        if (vkGetClassID(array) != ClassOf<T>()) return nullptr;
        vkSize count = vkGetNumberOfElements(array);
        // At least one element is allocated, so an empty array still returns a non-null buffer for
        // the caller's delete[].
        T* copy = new T[count > 0 ? count : 1];
        const T* data = ElementsOf<T>(array);
        for (vkIndex i = 0; i < count; ++i) copy[i] = data[i];
        *rows = vkGetM(array);
        *columns = vkGetN(array);
        return copy;
    }
}

template <typename T>
vkArray makeArray(const T& value)
{
    if constexpr (kIsText<T>)
        return CharRow(value);
    else
    {
        vkArray a = NewArrayOf<T>(1, 1);
        *static_cast<T*>(vkGetData(a)) = value;
        return a;
    }
}

template <typename T>
vkArray makeArray(const T* values, vkSize m, vkSize n)
{
    // Null values are accepted when m*n is 0. Example: m=0, n=5 gives an empty 0-by-5 array
    // instead of null.
    if (values == nullptr && m * n > 0) return nullptr;
    if constexpr (kIsText<T>)
    {
        matrix::unique_array cell(vkCreateCellMatrix(m, n));
        // The cells are filled by linear index, so values are taken in column order.
        for (vkIndex i = 0; i < m * n; ++i) vkSetCell(const_cast<vkArray>(cell.get()), i, CharRow(values[i]));
        return cell.release();
    }
    else
    {
        vkArray a = NewArrayOf<T>(m, n);
        auto* data = static_cast<T*>(vkGetData(a));
        for (vkIndex i = 0; i < m * n; ++i) data[i] = values[i];
        return a;
    }
}

template <typename T>
vkArray newArray(vkSize m, vkSize n)
{
    return NewArrayOf<T>(m, n);
}

IPropertyInfo* createPropertyFromArray(const char* name, const vkArray_tag* array)
{
    using Creator = IPropertyInfo* (*)(const char*, const vkArray_tag*);
    // The creators accept disjoint classes: char and cell arrays go only to std::string, and each
    // numeric class goes only to its own type. A char array therefore never becomes a std::wstring
    // property.
    static constexpr Creator kChain[] = {
        createProperty<double>,       createProperty<bool>,           createProperty<std::string>,
        createProperty<float>,        createProperty<signed char>,    createProperty<unsigned char>,
        createProperty<short>,        createProperty<unsigned short>, createProperty<int>,
        createProperty<unsigned int>, createProperty<long long>,      createProperty<unsigned long long>,
    };
    for (Creator create : kChain)
        if (IPropertyInfo* p = create(name, array)) return p;
    return nullptr;
}

vkArray createArrayFromProperty(const IPropertyInfo* property)
{
    using Converter = vkArray (*)(const IPropertyInfo*);
    // The converters use dynamic_cast on exact types, so at most one can match. std::wstring is in
    // this chain but not in the creator chain above.
    static constexpr Converter kChain[] = {
        createArray<double>,         createArray<bool>,         createArray<std::wstring>,
        createArray<std::string>,    createArray<float>,        createArray<signed char>,
        createArray<unsigned char>,  createArray<short>,        createArray<unsigned short>,
        createArray<int>,            createArray<unsigned int>, createArray<long long>,
        createArray<unsigned long long>,
    };
    if (property == nullptr) return nullptr;
    for (Converter convert : kChain)
        if (vkArray a = convert(property)) return a;
    return nullptr;
}

// Explicit instantiation lets other files use these templates through the header declarations
// alone, with the definitions kept here.
#define KIT_VALUE_TYPE(T)                                                                    \
    template class TScalarProperty<T>;                                                       \
    template class TVectorProperty<T>;                                                       \
    template IPropertyInfo* createProperty<T>(const char*, const vkArray_tag*);              \
    template vkArray createArray<T>(const IPropertyInfo*);                                   \
    template T getScalar<T>(const vkArray_tag*);                                             \
    template T* getArray<T>(const vkArray_tag*, vkSize*, vkSize*);                           \
    template vkArray makeArray<T>(const T&);                                                 \
    template vkArray makeArray<T>(const T*, vkSize, vkSize);

// The text types appear only in this list; newArray is instantiated below for the numeric types
// and bool only.
KIT_VALUE_TYPE(signed char)
KIT_VALUE_TYPE(unsigned char)
KIT_VALUE_TYPE(short)
KIT_VALUE_TYPE(unsigned short)
KIT_VALUE_TYPE(int)
KIT_VALUE_TYPE(unsigned int)
KIT_VALUE_TYPE(float)
KIT_VALUE_TYPE(double)
KIT_VALUE_TYPE(long long)
KIT_VALUE_TYPE(unsigned long long)
KIT_VALUE_TYPE(bool)
KIT_VALUE_TYPE(std::string)
KIT_VALUE_TYPE(std::wstring)
#undef KIT_VALUE_TYPE

#define KIT_NUMERIC_TYPE(T) template vkArray newArray<T>(vkSize, vkSize);
KIT_NUMERIC_TYPE(signed char)
KIT_NUMERIC_TYPE(unsigned char)
KIT_NUMERIC_TYPE(short)
KIT_NUMERIC_TYPE(unsigned short)
KIT_NUMERIC_TYPE(int)
KIT_NUMERIC_TYPE(unsigned int)
KIT_NUMERIC_TYPE(float)
KIT_NUMERIC_TYPE(double)
KIT_NUMERIC_TYPE(long long)
KIT_NUMERIC_TYPE(unsigned long long)
KIT_NUMERIC_TYPE(bool)
#undef KIT_NUMERIC_TYPE

}  // namespace ostrelplugin::kit::device
