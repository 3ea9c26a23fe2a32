// Sorting, searching, the error number, the millisecond tick and formatted
// printing for the stack core, over the platform. Stateless and thread-safe.
#pragma once

#include <cstdarg>

#include "opcua_p_utilities.h"
#include "opcua_statuscodes.h"

// Sorts in place. BadInvalidArgument (array untouched) when any argument is
// NULL or zero; Good.
[[nodiscard]] OpcUa_StatusCode OpcUa_QSort(OpcUa_Void* array, OpcUa_UInt32 count, OpcUa_UInt32 elementSize,
                                           OpcUa_PfnCompare* compare);

// Binary search of a sorted array (the key is the compare's first argument):
// the matching element, NULL when none or when any argument is NULL or zero.
OpcUa_Void* OpcUa_BSearch(const OpcUa_Void* key, const OpcUa_Void* array, OpcUa_UInt32 count,
                          OpcUa_UInt32 elementSize, OpcUa_PfnCompare* compare);

// The calling thread's last system error number.
OpcUa_Int32 OpcUa_GetErrno();

// Milliseconds since system start, wrapping after 2^32.
OpcUa_UInt32 OpcUa_GetTickCount();

// Formats into `buffer`, whose capacity is `size` bytes, and always leaves a
// NUL-terminated text there when the buffer is given: the whole text and
// its count of characters, or -1 when it did not fit (the buffer then holds
// its first size - 1 characters) or the format failed (an empty text). -1
// and nothing written for a NULL buffer or format or a size of 0.
OpcUa_Int32 OpcUa_VSnPrintf(OpcUa_StringA buffer, OpcUa_UInt32 size, const OpcUa_CharA* format, va_list args);
