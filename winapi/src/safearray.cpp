// SAFEARRAY: creation, element access, locking and destruction.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal.h"
#include "kvwin/oleauto.h"

namespace {

// Block layout: [Hidden][SAFEARRAY with cDims bounds]. Windows keeps the
// element type just before the structure too.
struct Hidden {
  // Stored ahead of the SAFEARRAY so element type queries and destruction find it from the array
  // pointer alone.
  VARTYPE vt;
  // Pads Hidden to 16 bytes, which keeps the SAFEARRAY that follows as aligned as the calloc block
  // start.
  USHORT pad[7];
};

// Valid only for arrays made by SafeArrayCreate, whose block begins with a Hidden.
Hidden* HiddenOf(SAFEARRAY* psa) { return reinterpret_cast<Hidden*>(reinterpret_cast<unsigned char*>(psa) - sizeof(Hidden)); }

// The 0 returned for any other type makes SafeArrayCreate refuse it.
ULONG ElementSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
      return 8;
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH:
      return sizeof(void*);
    case VT_DECIMAL:
      return sizeof(DECIMAL);
    case VT_VARIANT:
      return sizeof(VARIANT);
    default:
      return 0;
  }
}

// The FADF bits record which element kinds own resources (strings, interfaces, variants) that
// destruction and copying must release or duplicate.
USHORT FeaturesOf(VARTYPE vt) {
  USHORT f = FADF_HAVEVARTYPE;
  if (vt == VT_BSTR) f |= FADF_BSTR;
  if (vt == VT_UNKNOWN) f |= FADF_UNKNOWN;
  if (vt == VT_DISPATCH) f |= FADF_DISPATCH;
  if (vt == VT_VARIANT) f |= FADF_VARIANT;
  return f;
}

// Element count, false when it overflows.
bool CountOf(const SAFEARRAY* psa, std::size_t& count) {
  // Once a dimension has zero elements, the count stays 0. The `n != 0` test also keeps the
  // overflow check from dividing by zero. Bounds of 3 and 4 give 12.
  count = 1;
  for (USHORT i = 0; i < psa->cDims; ++i) {
    std::size_t n = psa->rgsabound[i].cElements;
    if (n != 0 && count > SIZE_MAX / n) return false;
    count *= n;
  }
  return true;
}

// Bounds of dimension d (1-based, creation order).
const SAFEARRAYBOUND& Dim(const SAFEARRAY* psa, UINT d) { return psa->rgsabound[psa->cDims - d]; }

// Only BSTR, interface and VARIANT elements own anything; other types need no per-element work.
// Arrays without data or with an overflowing count are left alone.
void FreeElements(SAFEARRAY* psa, VARTYPE vt) {
  std::size_t count;
  if (!psa->pvData || !CountOf(psa, count)) return;
  for (std::size_t i = 0; i < count; ++i) {
    void* e = static_cast<unsigned char*>(psa->pvData) + i * psa->cbElements;
    if (vt == VT_BSTR) {
      SysFreeString(*static_cast<BSTR*>(e));
    } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
      if (auto* u = *static_cast<IUnknown**>(e)) u->Release();
    } else if (vt == VT_VARIANT) {
      VariantClear(static_cast<VARIANT*>(e));
    }
  }
}

}  // namespace

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* bounds) {
  ULONG size = ElementSize(vt);
  // The upper limit on `cDims` exists because it is stored in a USHORT.
  if (size == 0 || cDims == 0 || cDims > 0xFFFF || !bounds) return nullptr;
  // Consumes one injected failure before anything is allocated, so a simulated out-of-memory
  // leaves nothing to clean up.
  if (kvwin::detail::AllocationShouldFail()) return nullptr;
  // The SAFEARRAY structure already holds one bound, so only `cDims - 1` extra bounds are added.
  std::size_t header = sizeof(Hidden) + sizeof(SAFEARRAY) + (cDims - 1) * sizeof(SAFEARRAYBOUND);
  auto* block = static_cast<unsigned char*>(std::calloc(1, header));
  if (!block) return nullptr;
  reinterpret_cast<Hidden*>(block)->vt = vt;
  auto* psa = reinterpret_cast<SAFEARRAY*>(block + sizeof(Hidden));
  psa->cDims = static_cast<USHORT>(cDims);
  psa->fFeatures = FeaturesOf(vt);
  psa->cbElements = size;
  // Bounds are stored in reverse of the caller's order; Dim undoes this. With 3 dimensions,
  // `bounds[0]` goes to `rgsabound[2]`.
  for (UINT i = 0; i < cDims; ++i) psa->rgsabound[cDims - 1 - i] = bounds[i];
  std::size_t count;
  // Checks that `count * size` fits as well as the element count itself. Both failures free the
  // header just allocated.
  if (!CountOf(psa, count) || count > SIZE_MAX / size) {
    std::free(block);
    return nullptr;
  }
  // A zero-element array still gets one zeroed element, so `pvData` is never null. The zero fill
  // makes every BSTR and interface slot null and every VARIANT VT_EMPTY, so destroying a fresh
  // array frees nothing.
  psa->pvData = std::calloc(count ? count : 1, size);
  if (!psa->pvData) {
    std::free(block);
    return nullptr;
  }
  // Counted only once creation has fully succeeded; SafeArrayDestroy decrements it.
  ++kvwin::detail::g_liveSafeArrays;
  return psa;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
  // SAFEARRAYBOUND takes the count first and the lower bound second.
  SAFEARRAYBOUND b{cElements, lLbound};
  return SafeArrayCreate(vt, 1, &b);
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
  if (!psa) return S_OK;
  // Arrays under SafeArrayLock or SafeArrayAccessData cannot be destroyed until every lock is
  // undone.
  if (psa->cLocks > 0) return DISP_E_ARRAYISLOCKED;
  FreeElements(psa, HiddenOf(psa)->vt);
  std::free(psa->pvData);
  // The block starts at the Hidden header, not at the SAFEARRAY pointer the caller holds.
  std::free(HiddenOf(psa));
  --kvwin::detail::g_liveSafeArrays;
  return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* vt) {
  if (!psa || !vt) return E_INVALIDARG;
  *vt = HiddenOf(psa)->vt;
  return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }
UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa ? psa->cbElements : 0; }

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* lbound) {
  if (!psa || !lbound) return E_INVALIDARG;
  if (nDim < 1 || nDim > psa->cDims) return DISP_E_BADINDEX;
  *lbound = Dim(psa, nDim).lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* ubound) {
  if (!psa || !ubound) return E_INVALIDARG;
  if (nDim < 1 || nDim > psa->cDims) return DISP_E_BADINDEX;
  const auto& b = Dim(psa, nDim);
  *ubound = static_cast<LONG>(static_cast<std::int64_t>(b.lLbound) + b.cElements - 1);
  return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  // Caps nesting at 0xFFFF locks; unlock below zero is refused too.
  if (psa->cLocks >= 0xFFFF) return E_UNEXPECTED;
  ++psa->cLocks;
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  if (psa->cLocks == 0) return E_UNEXPECTED;
  --psa->cLocks;
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data) {
  if (!psa || !data) return E_INVALIDARG;
  // Counts as a lock, so SafeArrayUnaccessData must follow, and Destroy fails until it does. On
  // failure `*data` is null.
  HRESULT hr = SafeArrayLock(psa);
  *data = SUCCEEDED(hr) ? psa->pvData : nullptr;
  return hr;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

// `indices[0]` is dimension 1 in creation order, and it varies fastest. With bounds {2 elements
// from 0} and {3 elements from 1}, indices {1,3} give offset 1 + (3-1)*2 = 5 elements in. No lock
// is taken.
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* indices, void** out) {
  if (!psa || !indices || !out) return E_INVALIDARG;
  std::size_t offset = 0, stride = 1;
  for (UINT d = 1; d <= psa->cDims; ++d) {
    const auto& b = Dim(psa, d);
    std::int64_t i = static_cast<std::int64_t>(indices[d - 1]) - b.lLbound;
    if (i < 0 || i >= static_cast<std::int64_t>(b.cElements)) return DISP_E_BADINDEX;
    offset += static_cast<std::size_t>(i) * stride;
    stride *= b.cElements;
  }
  *out = static_cast<unsigned char*>(psa->pvData) + offset * psa->cbElements;
  return S_OK;
}

HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* indices, void* out) {
  if (!psa || !indices || !out) return E_INVALIDARG;
  void* e;
  HRESULT hr = SafeArrayPtrOfIndex(psa, indices, &e);
  if (FAILED(hr)) return hr;
  // The caller receives an owned copy: a new BSTR, an AddRef'd interface, or a copied VARIANT.
  // `out` is treated as uninitialized and is never freed first.
  switch (HiddenOf(psa)->vt) {
    case VT_BSTR: {
      BSTR src = *static_cast<BSTR*>(e);
      BSTR copy = src ? SysAllocStringLen(src, SysStringLen(src)) : nullptr;
      if (src && !copy) return E_OUTOFMEMORY;
      *static_cast<BSTR*>(out) = copy;
      return S_OK;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      auto* u = *static_cast<IUnknown**>(e);
      if (u) u->AddRef();
      *static_cast<IUnknown**>(out) = u;
      return S_OK;
    }
    case VT_VARIANT:
      VariantInit(static_cast<VARIANT*>(out));
      return VariantCopy(static_cast<VARIANT*>(out), static_cast<VARIANT*>(e));
    default:
      std::memcpy(out, e, psa->cbElements);
      return S_OK;
  }
}

// `in` is the BSTR or interface pointer itself for those types, and a pointer to the value for all
// others. For BSTR and interface slots, a null `in` stores null.
HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* indices, void* in) {
  if (!psa || !indices) return E_INVALIDARG;
  void* e;
  HRESULT hr = SafeArrayPtrOfIndex(psa, indices, &e);
  if (FAILED(hr)) return hr;
  switch (HiddenOf(psa)->vt) {
    case VT_BSTR: {
      BSTR src = static_cast<BSTR>(in);
      // The copy is made before the old string is freed, so an allocation failure leaves the
      // element unchanged.
      BSTR copy = src ? SysAllocStringLen(src, SysStringLen(src)) : nullptr;
      if (src && !copy) return E_OUTOFMEMORY;
      SysFreeString(*static_cast<BSTR*>(e));
      *static_cast<BSTR*>(e) = copy;
      return S_OK;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      auto* u = static_cast<IUnknown*>(in);
      // AddRef comes before Release, so storing the pointer already in the slot cannot drop its
      // last reference.
      if (u) u->AddRef();
      auto*& slot = *static_cast<IUnknown**>(e);
      if (slot) slot->Release();
      slot = u;
      return S_OK;
    }
    case VT_VARIANT:
      if (!in) return E_INVALIDARG;
      return VariantCopy(static_cast<VARIANT*>(e), static_cast<VARIANT*>(in));
    default:
      if (!in) return E_INVALIDARG;
      std::memcpy(e, in, psa->cbElements);
      return S_OK;
  }
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (!psa) return S_OK;
  VARTYPE vt = HiddenOf(psa)->vt;
  std::vector<SAFEARRAYBOUND> bounds(psa->cDims);
  // Bounds are read back in creation order because SafeArrayCreate reverses them again.
  for (UINT d = 1; d <= psa->cDims; ++d) bounds[d - 1] = Dim(psa, d);
  SAFEARRAY* copy = SafeArrayCreate(vt, psa->cDims, bounds.data());
  if (!copy) return E_OUTOFMEMORY;
  std::size_t count;
  CountOf(psa, count);
  // The copy's elements start zeroed, so on a failure midway SafeArrayDestroy releases only the
  // elements copied so far.
  for (std::size_t i = 0; i < count; ++i) {
    void* from = static_cast<unsigned char*>(psa->pvData) + i * psa->cbElements;
    void* to = static_cast<unsigned char*>(copy->pvData) + i * psa->cbElements;
    if (vt == VT_BSTR) {
      BSTR s = *static_cast<BSTR*>(from);
      if (s && !(*static_cast<BSTR*>(to) = SysAllocStringLen(s, SysStringLen(s)))) {
        SafeArrayDestroy(copy);
        return E_OUTOFMEMORY;
      }
    } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
      auto* u = *static_cast<IUnknown**>(from);
      if (u) u->AddRef();
      *static_cast<IUnknown**>(to) = u;
    } else if (vt == VT_VARIANT) {
      HRESULT hr = VariantCopy(static_cast<VARIANT*>(to), static_cast<VARIANT*>(from));
      if (FAILED(hr)) {
        SafeArrayDestroy(copy);
        return hr;
      }
    } else {
      std::memcpy(to, from, psa->cbElements);
    }
  }
  *out = copy;
  return S_OK;
}
