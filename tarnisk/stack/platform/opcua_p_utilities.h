// Platform utilities: sorting and searching, the error number, the
// millisecond tick and decimal conversion. Stateless and thread-safe.
#pragma once

#include "opcua_statuscodes.h"

// Element order for sorting and searching: negative, 0 or positive.
typedef OpcUa_Int32 (OpcUa_PfnCompare)(const OpcUa_Void* a, const OpcUa_Void* b);

// Sorts `count` elements of `elementSize` bytes in place (quicksort; not
// stable). All arguments must be valid; no result.
OpcUa_Void OpcUa_P_QSort(OpcUa_Void* array, OpcUa_UInt32 count, OpcUa_UInt32 elementSize,
                         OpcUa_PfnCompare* compare);

// Binary search of a sorted array: a matching element or NULL. The key is
// passed as the compare function's first argument.
OpcUa_Void* OpcUa_P_BSearch(const OpcUa_Void* key, const OpcUa_Void* array, OpcUa_UInt32 count,
                            OpcUa_UInt32 elementSize, OpcUa_PfnCompare* compare);

// The calling thread's last system error number.
OpcUa_Int32 OpcUa_P_GetErrno();

// Milliseconds of a monotonic clock since the system started, wrapping to 0
// after 2^32 ms. Differences of two ticks are taken modulo 2^32.
OpcUa_UInt32 OpcUa_P_GetTickCount();

// The leading decimal integer of a text (optional blanks and sign first);
// 0 when there is none or the text is NULL; clamped to the Int32 range.
OpcUa_Int32 OpcUa_P_AtoI(const OpcUa_CharA* text);
