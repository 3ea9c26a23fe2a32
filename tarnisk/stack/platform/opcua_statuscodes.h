// Status codes of the stack: one constant per entry of opcua_statuscodes.def,
// the severity helpers and the small set of check macros through which the
// stack's functions propagate failures.
#pragma once

#include "opcua_p_types.h"

#define OPCUA_STATUSCODE(name, value, text) inline constexpr OpcUa_StatusCode OpcUa_##name = value;
#include "opcua_statuscodes.def"
#undef OPCUA_STATUSCODE

// Severity: the top two bits. Good 00, Uncertain 01, Bad 1x.
constexpr bool OpcUa_IsBad(OpcUa_StatusCode s) { return (s & 0x80000000u) != 0; }
constexpr bool OpcUa_IsGood(OpcUa_StatusCode s) { return (s & 0xC0000000u) == 0; }
constexpr bool OpcUa_IsUncertain(OpcUa_StatusCode s) { return (s & 0xC0000000u) == 0x40000000u; }
constexpr bool OpcUa_IsNotBad(OpcUa_StatusCode s) { return !OpcUa_IsBad(s); }

// Two codes are the same condition when their top 16 bits agree; the low
// bits are flags.
constexpr bool OpcUa_IsEqual(OpcUa_StatusCode a, OpcUa_StatusCode b)
{
    return (a & 0xFFFF0000u) == (b & 0xFFFF0000u);
}

// A successful operation reports the status of its last step with the flag
// bits cleared.
constexpr OpcUa_StatusCode OpcUa_StatusCode_Success(OpcUa_StatusCode s) { return s & 0xFFFF0000u; }

// The table name of a code ("BadInvalidArgument"), looked up by its top 16
// bits; NULL for a code that is not in the table. The text is static.
const OpcUa_CharA* OpcUa_StatusCode_GetName(OpcUa_StatusCode s);
// The table's one-line meaning of a code, NULL when unknown. Static text.
const OpcUa_CharA* OpcUa_StatusCode_GetText(OpcUa_StatusCode s);

// Check macros. They return from the enclosing status-returning function.
#define OpcUa_ReturnErrorIfArgumentNull(arg) \
    do { if ((arg) == nullptr) return OpcUa_BadInvalidArgument; } while (0)
#define OpcUa_ReturnErrorIfAllocFailed(ptr) \
    do { if ((ptr) == nullptr) return OpcUa_BadOutOfMemory; } while (0)
#define OpcUa_ReturnErrorIfBad(expr) \
    do { OpcUa_StatusCode opcua_rs_ = (expr); if (OpcUa_IsBad(opcua_rs_)) return opcua_rs_; } while (0)
