// Result codes of the OPC Data Access custom interfaces (facility ITF).
// The common COM codes are in kvwin/base.h.
#pragma once

#include "kvwin/base.h"

// Failures.
inline constexpr HRESULT OPC_E_INVALIDHANDLE = static_cast<HRESULT>(0xC0040001u);
// Each failure code has bit 31 set, so the cast from the unsigned literal gives a negative HRESULT
// and FAILED() is true; for example 0xC0040004 has facility 4 (ITF) in bits 16-27 and code 4 in
// the low 16 bits.
inline constexpr HRESULT OPC_E_BADTYPE = static_cast<HRESULT>(0xC0040004u);
inline constexpr HRESULT OPC_E_PUBLIC = static_cast<HRESULT>(0xC0040005u);
inline constexpr HRESULT OPC_E_BADRIGHTS = static_cast<HRESULT>(0xC0040006u);
inline constexpr HRESULT OPC_E_UNKNOWNITEMID = static_cast<HRESULT>(0xC0040007u);
inline constexpr HRESULT OPC_E_INVALIDITEMID = static_cast<HRESULT>(0xC0040008u);
inline constexpr HRESULT OPC_E_INVALIDFILTER = static_cast<HRESULT>(0xC0040009u);
inline constexpr HRESULT OPC_E_UNKNOWNPATH = static_cast<HRESULT>(0xC004000Au);
inline constexpr HRESULT OPC_E_RANGE = static_cast<HRESULT>(0xC004000Bu);
inline constexpr HRESULT OPC_E_DUPLICATENAME = static_cast<HRESULT>(0xC004000Cu);
inline constexpr HRESULT OPC_E_INVALIDCONFIGFILE = static_cast<HRESULT>(0xC0040010u);
inline constexpr HRESULT OPC_E_NOTFOUND = static_cast<HRESULT>(0xC0040011u);
inline constexpr HRESULT OPC_E_INVALID_PID = static_cast<HRESULT>(0xC0040203u);

// Success codes with a meaning.
inline constexpr HRESULT OPC_S_UNSUPPORTEDRATE = 0x0004000D;
// These have bit 31 clear, so SUCCEEDED() is true for them but they differ from S_OK; a caller
// that tests hr == S_OK treats them as something other than plain success.
inline constexpr HRESULT OPC_S_CLAMP = 0x0004000E;
inline constexpr HRESULT OPC_S_INUSE = 0x0004000F;
