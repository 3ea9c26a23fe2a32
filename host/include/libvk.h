// The host's array API (libvk): every input and output of a plug-in's
// zekFunction is a vkArray. Arrays are column-major; numeric and logical
// arrays are created zero-filled, cell arrays with empty cells and structure
// arrays with empty fields. Character arrays hold UTF-16 code units; the
// narrow texts taken and given by vkCreateString, vkGetString and
// vkArrayToString are UTF-8.
//
// Lifetime: an array created during a plug-in call is a temporary of that
// call and is freed when the call ends, unless it was stored in an output
// slot, placed in a cell or structure (the container then owns it) or made
// persistent with zekMakeArrayPersistent. vkDestroyArray frees an array and
// everything it contains at once; destroying an element of a container
// empties its slot. An array is an element of at most one container, never
// of itself; the inputs of a call belong to the host and can be neither
// destroyed nor placed in a container.
//
// Misuse raises a host error (see zekErrMsgIdAndTxt) with an identifier
// "Korvane:vk:<reason>": a null array where one is needed ("nullArray"), a
// class the operation does not apply to ("notCell", "notStruct",
// "invalidClass"), an index or subscript out of range ("indexOutOfRange"), a
// bad field ("invalidField", "invalidFieldName", "duplicateField"), an
// ownership violation ("inputArray", "alreadyContained", "cycle"), memory not
// from vkCalloc ("invalidPointer", "sizeMismatch"), a size that overflows
// ("tooLarge") or no memory ("outOfMemory"). The vkIs* tests are false for a
// null array.
#pragma once

#include <cstddef>
#include <cstdint>

enum vkClassID {
  vkUNKNOWN_CLASS = 0,
  vkCELL_CLASS = 1,
  vkSTRUCT_CLASS = 2,
  vkLOGICAL_CLASS = 3,
  vkCHAR_CLASS = 4,
  vkVOID_CLASS = 5,
  vkDOUBLE_CLASS = 6,
  vkSINGLE_CLASS = 7,
  vkINT8_CLASS = 8,
  vkUINT8_CLASS = 9,
  vkINT16_CLASS = 10,
  vkUINT16_CLASS = 11,
  vkINT32_CLASS = 12,
  vkUINT32_CLASS = 13,
  vkINT64_CLASS = 14,
  vkUINT64_CLASS = 15,
  vkFUNCTION_CLASS = 16,
};

enum vkComplexity { vkREAL = 0, vkCOMPLEX = 1 };

using vkSize = std::size_t;
using vkIndex = std::size_t;
using vkLogical = bool;
using vkChar = char16_t;

struct vkArray_tag;
using vkArray = vkArray_tag*;

// The host array. Plug-ins see only this face; the host's representation
// derives from it and stays private to the host library.
struct vkArray_tag {
  // The value of field `fieldnumber` (0-based) of element `index` of a
  // structure array, as vkGetFieldByNumber; null when the slot is empty.
  // Raises a host error when the array is no structure array or either
  // number is out of range.
  vkArray get_struct_field_by_number(vkIndex index, int fieldnumber) const;

  vkArray_tag(const vkArray_tag&) = delete;
  vkArray_tag& operator=(const vkArray_tag&) = delete;

 protected:
  vkArray_tag() = default;
  ~vkArray_tag() = default;
};

// Creating.
vkArray vkCreateDoubleMatrix(vkSize m, vkSize n, vkComplexity complexity);
vkArray vkCreateDoubleScalar(double value);
vkArray vkCreateNumericMatrix(vkSize m, vkSize n, vkClassID classid, vkComplexity complexity);
vkArray vkCreateNumericArray(vkSize ndim, const vkSize* dims, vkClassID classid, vkComplexity complexity);
vkArray vkCreateLogicalScalar(vkLogical value);
vkArray vkCreateLogicalMatrix(vkSize m, vkSize n);
vkArray vkCreateLogicalArray(vkSize ndim, const vkSize* dims);
vkArray vkCreateString(const char* text);                       // 1-by-n char row (0-by-0 for "")
vkArray vkCreateCharArray(vkSize ndim, const vkSize* dims);     // zero-filled UTF-16 units
vkArray vkCreateCellMatrix(vkSize m, vkSize n);
vkArray vkCreateCellArray(vkSize ndim, const vkSize* dims);
vkArray vkCreateStructMatrix(vkSize m, vkSize n, int nfields, const char** fieldnames);
vkArray vkCreateStructArray(vkSize ndim, const vkSize* dims, int nfields, const char** fieldnames);

// Filling. The container takes ownership of the element; an element that a
// slot held before is destroyed.
void vkSetCell(vkArray cell, vkIndex index, vkArray value);
void vkSetFieldByNumber(vkArray s, vkIndex index, int fieldnumber, vkArray value);
void vkSetField(vkArray s, vkIndex index, const char* fieldname, vkArray value);
// Field names: a letter, then letters, digits or '_', at most 63 characters.
int vkAddField(vkArray s, const char* fieldname);  // its number; -1 when invalid or present

// Host memory: vkCalloc gives zeroed memory that vkSetData (vkSetImagData)
// installs as an array's real (imaginary) data, replacing and freeing the old
// data; the array then owns it. The block must hold at least the array's
// element count times its element size; a refused block stays the caller's.
// vkFree frees a block that no array owns and the texts of vkArrayToString
// (null is ignored).
void* vkCalloc(vkSize count, vkSize elementsize);
void vkFree(void* ptr);
void vkSetData(vkArray a, void* data);
void vkSetImagData(vkArray a, void* data);

// Reading. Data is read in place, column-major. The element data of a
// numeric, logical or char array is never null (also when it is empty); its
// imaginary data is null when it is real. vkGetData of a cell array gives its
// element handles; of a structure array, element i's field f at
// i * fields + f. vkGetPr/vkGetPi/vkGetLogicals/vkGetChars give null for an
// array of another class.
vkClassID vkGetClassID(const vkArray_tag* a);
const char* vkGetClassName(const vkArray_tag* a);
bool vkIsClass(const vkArray_tag* a, const char* classname);
bool vkIsComplex(const vkArray_tag* a);
bool vkIsEmpty(const vkArray_tag* a);
bool vkIsChar(const vkArray_tag* a);
bool vkIsCell(const vkArray_tag* a);
bool vkIsStruct(const vkArray_tag* a);
bool vkIsLogical(const vkArray_tag* a);
bool vkIsNumeric(const vkArray_tag* a);
bool vkIsDouble(const vkArray_tag* a);
vkSize vkGetNumberOfElements(const vkArray_tag* a);
vkSize vkGetNumberOfDimensions(const vkArray_tag* a);
const vkSize* vkGetDimensions(const vkArray_tag* a);
vkSize vkGetM(const vkArray_tag* a);
vkSize vkGetN(const vkArray_tag* a);  // product of all dimensions after the first
vkSize vkGetElementSize(const vkArray_tag* a);
void* vkGetData(const vkArray_tag* a);
void* vkGetImagData(const vkArray_tag* a);
double* vkGetPr(const vkArray_tag* a);
double* vkGetPi(const vkArray_tag* a);
vkLogical* vkGetLogicals(const vkArray_tag* a);
vkChar* vkGetChars(const vkArray_tag* a);
vkArray vkGetCell(const vkArray_tag* cell, vkIndex index);
vkArray vkGetFieldByNumber(const vkArray_tag* s, vkIndex index, int fieldnumber);
vkArray vkGetField(const vkArray_tag* s, vkIndex index, const char* fieldname);  // null when absent
int vkGetNumberOfFields(const vkArray_tag* s);
const char* vkGetFieldNameByNumber(const vkArray_tag* s, int fieldnumber);
int vkGetFieldNumber(const vkArray_tag* s, const char* fieldname);  // -1 when absent
double vkGetScalar(const vkArray_tag* a);  // first element as a double; 0 when empty
bool vkIsLogicalScalarTrue(const vkArray_tag* a);
// Copies a char array as a NUL-terminated UTF-8 text. Returns 0 on success,
// non-zero when a is no char array or the text with its terminator does not
// fit in buflen bytes (the buffer then holds a truncated, terminated prefix).
int vkGetString(const vkArray_tag* a, char* buf, vkSize buflen);
// A new UTF-8 copy of a char array, released with vkFree; null when a is no
// char array.
char* vkArrayToString(const vkArray_tag* a);
// The column-major linear index of the given subscripts (0-based).
vkIndex vkCalcSingleSubscript(const vkArray_tag* a, vkSize nsubs, const vkIndex* subs);

// Lifetime.
vkArray vkDuplicateArray(const vkArray_tag* a);  // deep copy
void vkDestroyArray(vkArray a);
