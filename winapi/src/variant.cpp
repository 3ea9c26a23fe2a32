// VARIANT lifetime: init, clear, copy.
#include <cstring>

#include "kvwin/oleauto.h"

namespace {

// Any base outside this list makes ValidType reject the whole type, so VariantClear and
// VariantCopy answer DISP_E_BADVARTYPE for it.
bool KnownBase(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_ERROR:
    case VT_BOOL:
    case VT_VARIANT:
    case VT_UNKNOWN:
    case VT_DECIMAL:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
      return true;
    default:
      return false;
  }
}

// A type a VARIANT may hold: a scalar (not VT_VARIANT), an array of a
// scalar or of VARIANTs, or a reference to either.
bool ValidType(VARTYPE vt) {
  VARTYPE base = vt & VT_TYPEMASK;
  VARTYPE flags = vt & ~VT_TYPEMASK;
  if (!KnownBase(base)) return false;
  // With no flag bits, a bare VT_VARIANT is refused, because a VARIANT cannot hold another VARIANT
  // by value.
  if (flags == 0) return base != VT_VARIANT;
  // Arrays and references need a payload, so VT_EMPTY and VT_NULL are refused here; any other flag
  // bit or combination falls through to false.
  if (flags == VT_ARRAY || flags == VT_BYREF || flags == (VT_ARRAY | VT_BYREF))
    return base != VT_EMPTY && base != VT_NULL;
  return false;
}

}  // namespace

void VariantInit(VARIANTARG* v) {
  if (!v) return;
  // Zeroing the whole union means every pointer field reads as null afterwards, which is the state
  // VariantClear leaves behind.
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANTARG* v) {
  if (!v) return E_INVALIDARG;
  if (!ValidType(v->vt)) return DISP_E_BADVARTYPE;
  // Only a by-value array is owned; a VT_BYREF pointer is borrowed, so nothing is freed for it.
  if (v->vt & VT_ARRAY && !(v->vt & VT_BYREF)) {
    HRESULT hr = SafeArrayDestroy(v->parray);
    // On failure the variant is returned untouched, before the reset below.
    if (FAILED(hr)) return hr;
  } else if (v->vt == VT_BSTR) {
    SysFreeString(v->bstrVal);
  } else if ((v->vt == VT_UNKNOWN || v->vt == VT_DISPATCH) && v->punkVal) {
    v->punkVal->Release();
  }
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANTARG* dst, const VARIANTARG* src) {
  if (!dst || !src) return E_INVALIDARG;
  // Without this, clearing dst would free src's payload before it is copied.
  if (dst == src) return S_OK;
  if (!ValidType(src->vt)) return DISP_E_BADVARTYPE;
  // dst must already hold a valid type, since it is cleared first; on any later failure it is left
  // VT_EMPTY.
  HRESULT hr = VariantClear(dst);
  if (FAILED(hr)) return hr;
  if (src->vt & VT_ARRAY && !(src->vt & VT_BYREF)) {
    SAFEARRAY* copy = nullptr;
    hr = SafeArrayCopy(src->parray, &copy);
    if (FAILED(hr)) return hr;
    dst->vt = src->vt;
    dst->parray = copy;
    return S_OK;
  }
  if (src->vt == VT_BSTR) {
    // The length-based copy keeps embedded nulls; a null BSTR stays null and is not an allocation
    // failure.
    BSTR copy = src->bstrVal ? SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal)) : nullptr;
    if (src->bstrVal && !copy) return E_OUTOFMEMORY;
    dst->vt = VT_BSTR;
    dst->bstrVal = copy;
    return S_OK;
  }
  // Remaining types, including VT_BYREF pointers, are copied bitwise; an interface gets AddRef to
  // balance the Release in VariantClear.
  std::memcpy(dst, src, sizeof *dst);
  if ((src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) && src->punkVal) src->punkVal->AddRef();
  return S_OK;
}

HRESULT VariantCopyInd(VARIANT* dst, const VARIANTARG* src) {
  if (!dst || !src) return E_INVALIDARG;
  if (!(src->vt & VT_BYREF)) return VariantCopy(dst, src);
  if (!ValidType(src->vt) || !src->byref) return DISP_E_BADVARTYPE;
  // VT_ARRAY stays in base, so VT_BYREF|VT_ARRAY|VT_I4 yields VT_ARRAY|VT_I4 and the pointer-sized
  // copy below fetches the SAFEARRAY pointer.
  VARTYPE base = src->vt & ~VT_BYREF;
  if (base == VT_VARIANT) {
    // A reference to a reference is refused (it could be a cycle).
    if (src->pvarVal->vt == (VT_VARIANT | VT_BYREF)) return E_INVALIDARG;
    return VariantCopyInd(dst, src->pvarVal);
  }
  VARIANT value;
  VariantInit(&value);
  // A shallow view of the referenced value; VariantCopy makes it deep.
  if (base == VT_DECIMAL) {
    value.decVal = *src->pdecVal;
  } else {
    // The size follows the base: VT_I2 copies 2 bytes into the low bytes of llVal, leaving the
    // rest zero from VariantInit.
    std::memcpy(&value.llVal, src->byref,
                (base & VT_ARRAY) ? sizeof(void*) : (base == VT_I1 || base == VT_UI1) ? 1
                                                 : (base == VT_I2 || base == VT_UI2 || base == VT_BOOL) ? 2
                                                 : (base == VT_I4 || base == VT_UI4 || base == VT_INT ||
                                                    base == VT_UINT || base == VT_R4 || base == VT_ERROR)
                                                     ? 4
                                                     : 8);
  }
  value.vt = base;
  // Building the copy in tmp means src keeps its reference if VariantCopy fails, instead of being
  // cleared first.
  if (dst == src) {
    VARIANT tmp;
    VariantInit(&tmp);
    HRESULT hr = VariantCopy(&tmp, &value);
    if (FAILED(hr)) return hr;
    *dst = tmp;
    return S_OK;
  }
  return VariantCopy(dst, &value);
}
