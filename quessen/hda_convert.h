// HDA result conversions: history values, attribute values and modified
// values to host arrays by VARTYPE, the read results of raw, processed and
// at-time reads in their struct, matrix and cell forms, and the browse tree
// to nested host structs.
//
// Everything here runs on the host thread once the worker has finished the
// request, reads the request's results without changing them, and raises no
// error of its own (host array errors, such as out of memory, pass
// through). Texts go to the host through the thread's ANSI code page
// (CP_THREAD_ACP), browse names through CP_ACP.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "libvk.h"
#include "opchda.h"

namespace quessen {

// The requested output type: a VARTYPE for numeric and logical outputs, or
// one of the plug-in's two own codes.
inline constexpr VARTYPE kCellForm = 90;
inline constexpr VARTYPE kStructForm = 91;

// The output type of a type name, ignoring case: "double" 5, "float" 4,
// "int8" 16, "int16" 2, "int32" 3, "uint8" 17, "uint16" 18, "uint32" 19,
// "logical" and "bool" 11, "cell" 90, "struct" 91; any other name 5.
VARTYPE typeNameToVartype(const std::u16string& name);

// The values of one item (or attribute, or modified item): `count` VARIANTs.
struct ValueColumn {
  DWORD count = 0;
  const VARIANT* values = nullptr;
};

// The VARTYPE an item's values are read as, in every form of every read:
// that of its second value when it has more than one and that value is not
// VT_EMPTY, else that of its first value that is not VT_EMPTY; VT_EMPTY only
// when the item has no values or all of them are VT_EMPTY.
VARTYPE columnValueType(const ValueColumn& column);
// True when a non-empty value's VARTYPE differs from `reference`.
bool hasMixedTypes(const ValueColumn& column, VARTYPE reference);

// A new rows x columns host array of the values [firstRow, firstRow + rows)
// of each column, value j of column i at (j - firstRow, i); slots past a
// column's count stay zero (empty for cells). By `vt`: VT_EMPTY zeros;
// VT_I1..VT_UI8, VT_INT, VT_UINT the integer class of that width; VT_R4
// single; VT_R8 double; VT_CY double (the currency with its four decimals);
// VT_DATE double serial date numbers (0 for an empty value); VT_BOOL
// logical; VT_BSTR a cell of char rows (a 1x1 result is the char row
// itself); any other type double.
// Each value is changed to the target type with VariantChangeType; a value
// that does not change stores a neutral value instead (NaN for double and
// single, 0 for integers and logical, an empty text). With `arrays`, the
// VT_ARRAY types give a cell whose slots hold each value's one-dimensional
// SAFEARRAY as a 1xN row (a 1xN cell of char rows for texts), an empty 0x0
// double for a value that is no such array.
vkArray convertValues(std::size_t rows, std::size_t firstRow, const std::vector<ValueColumn>& columns, VARTYPE vt,
                      bool arrays);

// What a raw, processed or at-time read hands to buildReadResult.
struct ReadResults {
  DWORD count = 0;                       // items
  const std::vector<std::u16string>* itemIds = nullptr;
  const HRESULT* handleErrors = nullptr;  // per item, may be null
  const HRESULT* readErrors = nullptr;    // per item, may be null
  const OPCHDA_ITEM* items = nullptr;     // per item, not null
};

// Fills the outputs of a read (nlhs >= 2). Output 1: count x 1 uint32 item
// result codes (the item-handle error when negative, else the read error).
// Struct form: output 2 a count x 1 struct "ItemID", "Timestamp", "Quality",
// "Value"; an item whose non-empty values are not all of its value type gets
// the code 0x4004D001. Matrix and cell forms: output 2 the 1 x count cell of
// item ids, 3 the M x count values (M the largest value count), 4 the
// qualities, 5 the time stamps of the first item with M values; an item
// with values but without a usable type (all values VT_EMPTY, or bare
// VT_ARRAY) gets 0xC004D002 in the matrix form. Times are local serial date numbers.
void buildReadResult(int nlhs, vkArray plhs[], VARTYPE code, const ReadResults& results);

// A node of a browse tree.
struct BrowseNode {
  enum Kind { kRoot = 0, kBranch = 1, kLeaf = 2 };
  std::u16string name;
  std::u16string itemId;
  Kind kind = kRoot;
  std::vector<std::unique_ptr<BrowseNode>> children;
};

// A new N x 1 struct "Name", "FullyQualifiedID", "NodeType", "Nodes" of the
// nodes; a branch's "Nodes" holds its children (empty without children), a
// leaf's stays empty.
vkArray buildNamespaceStruct(const std::vector<std::unique_ptr<BrowseNode>>& nodes);

// A host char row of a wide text through `codePage` (the whole text, up to
// `length` units or its terminator when length is npos); null gives "".
vkArray wideToHostString(const WCHAR* text, std::size_t length = std::u16string::npos, UINT codePage = 3);
std::string wideToNarrow(const WCHAR* text, std::size_t length = std::u16string::npos, UINT codePage = 3);

// A host uint32 column of `n` values.
vkArray uint32Column(const DWORD* values, std::size_t n);
vkArray uint32Column(const HRESULT* values, std::size_t n);
// A host double column of the local serial date numbers of `n` UTC times.
vkArray localSerialColumn(const FILETIME* times, std::size_t n);

}  // namespace quessen
