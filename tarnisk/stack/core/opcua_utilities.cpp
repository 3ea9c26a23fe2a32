#include "opcua_utilities.h"

OpcUa_StatusCode OpcUa_QSort(OpcUa_Void* array, OpcUa_UInt32 count, OpcUa_UInt32 elementSize,
                             OpcUa_PfnCompare* compare)
{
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
