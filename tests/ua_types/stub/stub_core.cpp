// The built-in operations of the test stand-in for the stack core.
#include "stub_core.h"

#include <cstring>

// Zeroes the whole record and then sets the owned flag, so a fresh string has Length 0, Data null
// and Flags 0x100. A null pointer is ignored.
void OpcUa_String_Initialize(OpcUa_String* a_pValue)
{
    if (a_pValue != nullptr)
    {
        std::memset(a_pValue, 0, sizeof(*a_pValue));
        a_pValue->Flags = 0x100;
    }
}

void OpcUa_String_Clear(OpcUa_String* a_pValue)
{
    if (a_pValue == nullptr)
    {
        return;
    }
    // Data is freed only when the owned flag is set. Reinitializing then sets the flag again with
    // Data null, so a second Clear frees a null pointer and does nothing.
    if ((a_pValue->Flags & 0x100) != 0)
    {
        std::free(a_pValue->Data);
    }
    OpcUa_String_Initialize(a_pValue);
}

void OpcUa_ByteString_Initialize(OpcUa_ByteString* a_pValue)
{
    if (a_pValue != nullptr)
    {
        // Field by field: a whole-struct store may leave its padding
        // undefined, and the tests compare values byte for byte.
        std::memset(a_pValue, 0, sizeof(*a_pValue));
        // A fresh byte string is null (-1), not empty (0).
        a_pValue->Length = -1;
    }
}

void OpcUa_ByteString_Clear(OpcUa_ByteString* a_pValue)
{
    if (a_pValue != nullptr)
    {
        // Data is freed whatever its flags or length, so it must be null or a C heap block.
        // Reinitializing leaves Data null, which makes repeated clears harmless.
        std::free(a_pValue->Data);
        OpcUa_ByteString_Initialize(a_pValue);
    }
}

namespace {

// Serves the built-ins that are a marker plus one heap block. Zeroing sets the marker to 0, the
// unfilled state, and Heap to null.
template <typename T>
void InitializeOwned(T* a_pValue)
{
    if (a_pValue != nullptr)
    {
        std::memset(a_pValue, 0, sizeof(*a_pValue));
    }
}

// Frees the one owned block and zeroes the record again, so T needs a Heap member holding null or
// a C heap block. Clearing twice frees the block only once.
template <typename T>
void ClearOwned(T* a_pValue)
{
    if (a_pValue != nullptr)
    {
        std::free(a_pValue->Heap);
        InitializeOwned(a_pValue);
    }
}

} // namespace

void OpcUa_NodeId_Initialize(OpcUa_NodeId* a_pValue) { InitializeOwned(a_pValue); }
void OpcUa_NodeId_Clear(OpcUa_NodeId* a_pValue) { ClearOwned(a_pValue); }
void OpcUa_ExpandedNodeId_Initialize(OpcUa_ExpandedNodeId* a_pValue) { InitializeOwned(a_pValue); }
void OpcUa_ExpandedNodeId_Clear(OpcUa_ExpandedNodeId* a_pValue) { ClearOwned(a_pValue); }
void OpcUa_LocalizedText_Initialize(OpcUa_LocalizedText* a_pValue) { InitializeOwned(a_pValue); }
void OpcUa_LocalizedText_Clear(OpcUa_LocalizedText* a_pValue) { ClearOwned(a_pValue); }
void OpcUa_QualifiedName_Initialize(OpcUa_QualifiedName* a_pValue) { InitializeOwned(a_pValue); }
void OpcUa_QualifiedName_Clear(OpcUa_QualifiedName* a_pValue) { ClearOwned(a_pValue); }
void OpcUa_ExtensionObject_Initialize(OpcUa_ExtensionObject* a_pValue) { InitializeOwned(a_pValue); }
void OpcUa_ExtensionObject_Clear(OpcUa_ExtensionObject* a_pValue) { ClearOwned(a_pValue); }
void OpcUa_DataValue_Initialize(OpcUa_DataValue* a_pValue) { InitializeOwned(a_pValue); }
void OpcUa_DataValue_Clear(OpcUa_DataValue* a_pValue) { ClearOwned(a_pValue); }
void OpcUa_Variant_Initialize(OpcUa_Variant* a_pValue) { InitializeOwned(a_pValue); }
void OpcUa_Variant_Clear(OpcUa_Variant* a_pValue) { ClearOwned(a_pValue); }

void OpcUa_DiagnosticInfo_Initialize(OpcUa_DiagnosticInfo* a_pValue)
{
    if (a_pValue != nullptr)
    {
        std::memset(a_pValue, 0, sizeof(*a_pValue));
        // Set after the memset, so a fresh record is zero except for this field; a Clear returns
        // it to the same state.
        a_pValue->SymbolicId = -1;
    }
}

void OpcUa_DiagnosticInfo_Clear(OpcUa_DiagnosticInfo* a_pValue)
{
    if (a_pValue != nullptr)
    {
        std::free(a_pValue->Heap);
        OpcUa_DiagnosticInfo_Initialize(a_pValue);
    }
}
