// Sorting, searching, the error number and the millisecond tick for the
// stack core, over the platform. Stateless and thread-safe.
#pragma once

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
