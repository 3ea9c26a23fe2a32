// A small encodeable structure type for tests of the type table, the
// extension object and encodeable objects.
#pragma once

#include "opcua_builtintypes.h"
#include "opcua_encodeableobject.h"

struct TestRecord
{
    OpcUa_Int32  Number;
    OpcUa_String Name;
};

inline OpcUa_Void TestRecord_Initialize(OpcUa_Void* p)
{
    auto* r = static_cast<TestRecord*>(p);
    r->Number = 0;
    OpcUa_String_Initialize(&r->Name);
}

inline OpcUa_Void TestRecord_Clear(OpcUa_Void* p)
{
    auto* r = static_cast<TestRecord*>(p);
    r->Number = 0;
    OpcUa_String_Clear(&r->Name);
}

inline OpcUa_EncodeableType MakeTestType(const char* name, OpcUa_UInt32 typeId, OpcUa_UInt32 binaryId,
                                         OpcUa_UInt32 xmlId, const char* uri = nullptr)
{
    return OpcUa_EncodeableType{name,  typeId, binaryId, xmlId, uri, sizeof(TestRecord), TestRecord_Initialize,
                                TestRecord_Clear, nullptr, nullptr, nullptr};
}
