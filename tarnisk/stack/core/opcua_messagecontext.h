// What every encoder and decoder Open receives: the namespace and type
// tables and the serializer limits. Lives on the stack of one encode or
// decode; owns nothing.
#pragma once

#include "opcua_encodeableobject.h"
#include "opcua_stringtable.h"

struct OpcUa_MessageContext
{
    OpcUa_StringTable*         NamespaceUris;
    OpcUa_EncodeableTypeTable* KnownTypes;
    OpcUa_Int32                AlwaysCheckLengths;
    OpcUa_Int32                MaxArrayLength;
    OpcUa_Int32                MaxStringLength;
    OpcUa_Int32                MaxByteStringLength;
    OpcUa_Int32                MaxMessageSize;
    OpcUa_Int32                MaxAlloc;          // decoder's allocation budget per message; 0: none
};

// All zero, then the five limits from OpcUa_ProxyStubConfiguration. NULL is
// ignored.
OpcUa_Void OpcUa_MessageContext_Initialize(OpcUa_MessageContext* pContext);
// All zero. NULL is ignored.
OpcUa_Void OpcUa_MessageContext_Clear(OpcUa_MessageContext* pContext);
