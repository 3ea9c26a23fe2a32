// OPC Common: the interfaces every OPC server and client share (locale and
// error texts, the shutdown notice) and the server enumerator of the OPC
// Core Components (server list by component category).
#pragma once

#include "kvwin/com.h"
#include "opcerror.h"

inline constexpr IID IID_IOPCCommon = {0xF31DFDE2, 0x07B6, 0x11D2, {0xB2, 0xD8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};
inline constexpr IID IID_IOPCShutdown = {0xF31DFDE1, 0x07B6, 0x11D2, {0xB2, 0xD8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};
inline constexpr IID IID_IOPCServerList = {0x13486D50, 0x4821, 0x11D2, {0xA4, 0x94, 0x3C, 0xB3, 0x06, 0xC1, 0x00, 0x00}};
// The server enumerator class (opcenum).
inline constexpr CLSID CLSID_OpcServerList = {
    0x13486D51, 0x4821, 0x11D2, {0xA4, 0x94, 0x3C, 0xB3, 0x06, 0xC1, 0x00, 0x00}};

// Server side. Texts handed out are task memory the caller frees with
// CoTaskMemFree.
struct IOPCCommon : IUnknown {
  // E_INVALIDARG for a locale the server does not offer.
  virtual HRESULT STDMETHODCALLTYPE SetLocaleID(LCID lcid) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetLocaleID(LCID* lcid) = 0;
  // *lcids: task memory array of *count locales.
  virtual HRESULT STDMETHODCALLTYPE QueryAvailableLocaleIDs(DWORD* count, LCID** lcids) = 0;
  // Text of a code in the current locale; E_INVALIDARG for an unknown code.
  virtual HRESULT STDMETHODCALLTYPE GetErrorString(HRESULT error, LPWSTR* text) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetClientName(LPCWSTR name) = 0;
};

// Client side: the server asks the client to release its references.
struct IOPCShutdown : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE ShutdownRequest(LPCWSTR reason) = 0;
};

struct IOPCServerList : IUnknown {
  // Classes that implement any of `implemented` and every one of `required`.
  virtual HRESULT STDMETHODCALLTYPE EnumClassesOfCategories(ULONG implementedCount, CATID* implemented,
                                                            ULONG requiredCount, CATID* required,
                                                            IEnumGUID** classes) = 0;
  // ProgID and user type name as task memory.
  virtual HRESULT STDMETHODCALLTYPE GetClassDetails(REFCLSID clsid, LPOLESTR* progId, LPOLESTR* userType) = 0;
  virtual HRESULT STDMETHODCALLTYPE CLSIDFromProgID(LPCOLESTR progId, LPCLSID clsid) = 0;
};
