/*
 * Checks arguments in front of the platform's sort, search, error number, tick and formatting.
 * Only formatting adds behaviour of its own: it leaves a terminated text whatever the platform
 * returns.
 */
#include "opcua_utilities.h"

#include "opcua_p_string.h"

OpcUa_StatusCode OpcUa_QSort(OpcUa_Void* array, OpcUa_UInt32 count, OpcUa_UInt32 elementSize,
                             OpcUa_PfnCompare* compare)
{
    // Every NULL or zero argument is refused here, so the platform sort never runs on an empty
    // range or a zero element size.
    if (array == nullptr || count == 0 || elementSize == 0 || compare == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_P_QSort(array, count, elementSize, compare);
    return OpcUa_Good;
}

OpcUa_Void* OpcUa_BSearch(const OpcUa_Void* key, const OpcUa_Void* array, OpcUa_UInt32 count,
                          OpcUa_UInt32 elementSize, OpcUa_PfnCompare* compare)
{
    if (key == nullptr || array == nullptr || count == 0 || elementSize == 0 || compare == nullptr)
    {
        return nullptr;
    }
    return OpcUa_P_BSearch(key, array, count, elementSize, compare);
}

OpcUa_Int32 OpcUa_GetErrno()
{
    return OpcUa_P_GetErrno();
}

OpcUa_UInt32 OpcUa_GetTickCount()
{
    return OpcUa_P_GetTickCount();
}

OpcUa_Int32 OpcUa_VSnPrintf(OpcUa_StringA buffer, OpcUa_UInt32 size, const OpcUa_CharA* format, va_list args)
{
    if (buffer == nullptr || size == 0 || format == nullptr)
    {
        return -1;
    }
    // The platform leaves a cut text, and one of exactly `size` characters,
    // unterminated and a failed one untouched; callers read the buffer as a
    // text either way.
    buffer[0] = '\0';
    OpcUa_Int32 n = OpcUa_P_String_vsnprintf(buffer, size, format, args);
    // Example with size 8 and an 11-character text: the platform reports 11 or a negative count,
    // and both land here. Index 7 becomes NUL, so the buffer holds the first 7 characters and the
    // result is -1.
    if (n < 0 || static_cast<OpcUa_UInt32>(n) >= size)
    {
        buffer[size - 1] = '\0';
        return -1;
    }
    return n;
}
