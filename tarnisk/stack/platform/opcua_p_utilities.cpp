/*
 * Thin wrappers over the C library and the POSIX clock. Sorting and searching pass straight to
 * qsort and bsearch, the tick is the monotonic clock in milliseconds, and decimal conversion
 * saturates to the Int32 range.
 */
#include "opcua_p_utilities.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

OpcUa_Void OpcUa_P_QSort(OpcUa_Void* array, OpcUa_UInt32 count, OpcUa_UInt32 elementSize,
                         OpcUa_PfnCompare* compare)
{
    std::qsort(array, count, elementSize, compare);
}

OpcUa_Void* OpcUa_P_BSearch(const OpcUa_Void* key, const OpcUa_Void* array, OpcUa_UInt32 count,
                            OpcUa_UInt32 elementSize, OpcUa_PfnCompare* compare)
{
    return std::bsearch(key, array, count, elementSize, compare);
}

OpcUa_Int32 OpcUa_P_GetErrno()
{
    return errno;
}

OpcUa_UInt32 OpcUa_P_GetTickCount()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds are scaled to milliseconds and nanoseconds are truncated: 5 s and 2,500,000 ns give
    // 5002 ms.
    std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<OpcUa_UInt32>(ms); // wraps modulo 2^32 by design
}

OpcUa_Int32 OpcUa_P_AtoI(const OpcUa_CharA* text)
{
    if (text == nullptr)
    {
        return 0;
    }
    long long v = std::strtoll(text, nullptr, 10);
    // strtoll already saturates at the long long limits; these two lines narrow further to the
    // Int32 range.
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<OpcUa_Int32>(v);
}
