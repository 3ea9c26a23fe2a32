// The encodeable structure rule, written once for every generated type.
#include "opcua_typerule.h"

#include <cstring>

namespace {

// The byte address of a field of the structure at a_pValue.
OpcUa_Void* FieldAt(OpcUa_Void* a_pValue, OpcUa_UInt32 a_uOffset)
{
    return static_cast<OpcUa_Byte*>(a_pValue) + a_uOffset;
}

OpcUa_Int32* CountAt(OpcUa_Void* a_pValue, const OpcUa_FieldInfo* a_pField)
{
    return static_cast<OpcUa_Int32*>(FieldAt(a_pValue, a_pField->CountOffset));
}

// The codec slots take the field name as a plain pointer; they never write
// through it.
char* NameOf(const OpcUa_FieldInfo* a_pField)
{
    return const_cast<char*>(a_pField->Name);
}

OpcUa_EncodeableType* TypeOf(const OpcUa_FieldInfo* a_pField)
{
    return const_cast<OpcUa_EncodeableType*>(a_pField->Type);
}

OpcUa_EnumeratedType* EnumerationOf(const OpcUa_FieldInfo* a_pField)
{
    return const_cast<OpcUa_EnumeratedType*>(a_pField->Enumeration);
}

// In-memory size of one element of the field's kind.
OpcUa_UInt32 ElementSize(const OpcUa_FieldInfo* a_pField)
{
    switch (a_pField->Kind)
    {
    case OpcUa_FieldKind_Boolean:
        return sizeof(OpcUa_Boolean);
    case OpcUa_FieldKind_SByte:
        return sizeof(OpcUa_SByte);
    case OpcUa_FieldKind_Byte:
        return sizeof(OpcUa_Byte);
    case OpcUa_FieldKind_Int16:
        return sizeof(OpcUa_Int16);
    case OpcUa_FieldKind_UInt16:
        return sizeof(OpcUa_UInt16);
    case OpcUa_FieldKind_Int32:
        return sizeof(OpcUa_Int32);
    case OpcUa_FieldKind_UInt32:
        return sizeof(OpcUa_UInt32);
    case OpcUa_FieldKind_Int64:
        return sizeof(OpcUa_Int64);
    case OpcUa_FieldKind_UInt64:
        return sizeof(OpcUa_UInt64);
    case OpcUa_FieldKind_Float:
        return sizeof(OpcUa_Float);
    case OpcUa_FieldKind_Double:
        return sizeof(OpcUa_Double);
    case OpcUa_FieldKind_String:
        return sizeof(OpcUa_String);
    case OpcUa_FieldKind_DateTime:
        return sizeof(OpcUa_DateTime);
    case OpcUa_FieldKind_Guid:
        return sizeof(OpcUa_Guid);
    case OpcUa_FieldKind_ByteString:
        return sizeof(OpcUa_ByteString);
    case OpcUa_FieldKind_XmlElement:
        return sizeof(OpcUa_ByteString);
    case OpcUa_FieldKind_NodeId:
        return sizeof(OpcUa_NodeId);
    case OpcUa_FieldKind_ExpandedNodeId:
        return sizeof(OpcUa_ExpandedNodeId);
    case OpcUa_FieldKind_StatusCode:
        return sizeof(OpcUa_StatusCode);
    case OpcUa_FieldKind_DiagnosticInfo:
        return sizeof(OpcUa_DiagnosticInfo);
    case OpcUa_FieldKind_LocalizedText:
        return sizeof(OpcUa_LocalizedText);
    case OpcUa_FieldKind_QualifiedName:
        return sizeof(OpcUa_QualifiedName);
    case OpcUa_FieldKind_ExtensionObject:
        return sizeof(OpcUa_ExtensionObject);
    case OpcUa_FieldKind_DataValue:
        return sizeof(OpcUa_DataValue);
    case OpcUa_FieldKind_Variant:
        return sizeof(OpcUa_Variant);
    case OpcUa_FieldKind_Encodeable:
        return a_pField->Type->AllocationSize;
    case OpcUa_FieldKind_Enumerated:
        return sizeof(OpcUa_Int32);
    }
    return 0;
}

// Initial state of one value of the field's kind. Kinds without an
// initialiser of their own (numbers, StatusCode, DateTime, Guid, enumeration
// values) are all-zero bytes.
void InitializeElement(const OpcUa_FieldInfo* a_pField, OpcUa_Void* a_pElement)
{
    switch (a_pField->Kind)
    {
    case OpcUa_FieldKind_String:
        OpcUa_String_Initialize(static_cast<OpcUa_String*>(a_pElement));
        return;
    case OpcUa_FieldKind_ByteString:
    case OpcUa_FieldKind_XmlElement:
        OpcUa_ByteString_Initialize(static_cast<OpcUa_ByteString*>(a_pElement));
        return;
    case OpcUa_FieldKind_NodeId:
        OpcUa_NodeId_Initialize(static_cast<OpcUa_NodeId*>(a_pElement));
        return;
    case OpcUa_FieldKind_ExpandedNodeId:
        OpcUa_ExpandedNodeId_Initialize(static_cast<OpcUa_ExpandedNodeId*>(a_pElement));
        return;
    case OpcUa_FieldKind_DiagnosticInfo:
        OpcUa_DiagnosticInfo_Initialize(static_cast<OpcUa_DiagnosticInfo*>(a_pElement));
        return;
    case OpcUa_FieldKind_LocalizedText:
        OpcUa_LocalizedText_Initialize(static_cast<OpcUa_LocalizedText*>(a_pElement));
        return;
    case OpcUa_FieldKind_QualifiedName:
        OpcUa_QualifiedName_Initialize(static_cast<OpcUa_QualifiedName*>(a_pElement));
        return;
    case OpcUa_FieldKind_ExtensionObject:
        OpcUa_ExtensionObject_Initialize(static_cast<OpcUa_ExtensionObject*>(a_pElement));
        return;
    case OpcUa_FieldKind_DataValue:
        OpcUa_DataValue_Initialize(static_cast<OpcUa_DataValue*>(a_pElement));
        return;
    case OpcUa_FieldKind_Variant:
        OpcUa_Variant_Initialize(static_cast<OpcUa_Variant*>(a_pElement));
        return;
    case OpcUa_FieldKind_Encodeable:
        a_pField->Type->Initialize(a_pElement);
        return;
    default:
        std::memset(a_pElement, 0, ElementSize(a_pField));
        return;
    }
}

// Frees what one value of the field's kind owns and leaves it initialised.
void ClearElement(const OpcUa_FieldInfo* a_pField, OpcUa_Void* a_pElement)
{
    switch (a_pField->Kind)
    {
    case OpcUa_FieldKind_String:
        OpcUa_String_Clear(static_cast<OpcUa_String*>(a_pElement));
        return;
    case OpcUa_FieldKind_ByteString:
    case OpcUa_FieldKind_XmlElement:
        OpcUa_ByteString_Clear(static_cast<OpcUa_ByteString*>(a_pElement));
        return;
    case OpcUa_FieldKind_NodeId:
        OpcUa_NodeId_Clear(static_cast<OpcUa_NodeId*>(a_pElement));
        return;
    case OpcUa_FieldKind_ExpandedNodeId:
        OpcUa_ExpandedNodeId_Clear(static_cast<OpcUa_ExpandedNodeId*>(a_pElement));
        return;
    case OpcUa_FieldKind_DiagnosticInfo:
        OpcUa_DiagnosticInfo_Clear(static_cast<OpcUa_DiagnosticInfo*>(a_pElement));
        return;
    case OpcUa_FieldKind_LocalizedText:
        OpcUa_LocalizedText_Clear(static_cast<OpcUa_LocalizedText*>(a_pElement));
        return;
    case OpcUa_FieldKind_QualifiedName:
        OpcUa_QualifiedName_Clear(static_cast<OpcUa_QualifiedName*>(a_pElement));
        return;
    case OpcUa_FieldKind_ExtensionObject:
        OpcUa_ExtensionObject_Clear(static_cast<OpcUa_ExtensionObject*>(a_pElement));
        return;
    case OpcUa_FieldKind_DataValue:
        OpcUa_DataValue_Clear(static_cast<OpcUa_DataValue*>(a_pElement));
        return;
    case OpcUa_FieldKind_Variant:
        OpcUa_Variant_Clear(static_cast<OpcUa_Variant*>(a_pElement));
        return;
    case OpcUa_FieldKind_Encodeable:
        a_pField->Type->Clear(a_pElement);
        return;
    default:
        std::memset(a_pElement, 0, ElementSize(a_pField));
        return;
    }
}

OpcUa_StatusCode WriteScalar(OpcUa_Encoder* a_pEncoder, const OpcUa_FieldInfo* a_pInfo,
                             OpcUa_Void* a_pField, OpcUa_Int32* a_pSize)
{
    char* name = NameOf(a_pInfo);
    switch (a_pInfo->Kind)
    {
    case OpcUa_FieldKind_Boolean:
        return a_pEncoder->WriteBoolean(a_pEncoder, name, static_cast<OpcUa_Boolean*>(a_pField), a_pSize);
    case OpcUa_FieldKind_SByte:
        return a_pEncoder->WriteSByte(a_pEncoder, name, static_cast<OpcUa_SByte*>(a_pField), a_pSize);
    case OpcUa_FieldKind_Byte:
        return a_pEncoder->WriteByte(a_pEncoder, name, static_cast<OpcUa_Byte*>(a_pField), a_pSize);
    case OpcUa_FieldKind_Int16:
        return a_pEncoder->WriteInt16(a_pEncoder, name, static_cast<OpcUa_Int16*>(a_pField), a_pSize);
    case OpcUa_FieldKind_UInt16:
        return a_pEncoder->WriteUInt16(a_pEncoder, name, static_cast<OpcUa_UInt16*>(a_pField), a_pSize);
    case OpcUa_FieldKind_Int32:
        return a_pEncoder->WriteInt32(a_pEncoder, name, static_cast<OpcUa_Int32*>(a_pField), a_pSize);
    case OpcUa_FieldKind_UInt32:
        return a_pEncoder->WriteUInt32(a_pEncoder, name, static_cast<OpcUa_UInt32*>(a_pField), a_pSize);
    case OpcUa_FieldKind_Int64:
        return a_pEncoder->WriteInt64(a_pEncoder, name, static_cast<OpcUa_Int64*>(a_pField), a_pSize);
    case OpcUa_FieldKind_UInt64:
        return a_pEncoder->WriteUInt64(a_pEncoder, name, static_cast<OpcUa_UInt64*>(a_pField), a_pSize);
    case OpcUa_FieldKind_Float:
        return a_pEncoder->WriteFloat(a_pEncoder, name, static_cast<OpcUa_Float*>(a_pField), a_pSize);
    case OpcUa_FieldKind_Double:
        return a_pEncoder->WriteDouble(a_pEncoder, name, static_cast<OpcUa_Double*>(a_pField), a_pSize);
    case OpcUa_FieldKind_String:
        return a_pEncoder->WriteString(a_pEncoder, name, static_cast<OpcUa_String*>(a_pField), a_pSize);
    case OpcUa_FieldKind_DateTime:
        return a_pEncoder->WriteDateTime(a_pEncoder, name, static_cast<OpcUa_DateTime*>(a_pField), a_pSize);
    case OpcUa_FieldKind_Guid:
        return a_pEncoder->WriteGuid(a_pEncoder, name, static_cast<OpcUa_Guid*>(a_pField), a_pSize);
    case OpcUa_FieldKind_ByteString:
        return a_pEncoder->WriteByteString(a_pEncoder, name, static_cast<OpcUa_ByteString*>(a_pField), a_pSize);
    case OpcUa_FieldKind_XmlElement:
        return a_pEncoder->WriteXmlElement(a_pEncoder, name, static_cast<OpcUa_ByteString*>(a_pField), a_pSize);
    case OpcUa_FieldKind_NodeId:
        return a_pEncoder->WriteNodeId(a_pEncoder, name, static_cast<OpcUa_NodeId*>(a_pField), a_pSize);
    case OpcUa_FieldKind_ExpandedNodeId:
        return a_pEncoder->WriteExpandedNodeId(a_pEncoder, name, static_cast<OpcUa_ExpandedNodeId*>(a_pField), a_pSize);
    case OpcUa_FieldKind_StatusCode:
        return a_pEncoder->WriteStatusCode(a_pEncoder, name, static_cast<OpcUa_StatusCode*>(a_pField), a_pSize);
    case OpcUa_FieldKind_DiagnosticInfo:
        return a_pEncoder->WriteDiagnosticInfo(a_pEncoder, name, static_cast<OpcUa_DiagnosticInfo*>(a_pField), a_pSize);
    case OpcUa_FieldKind_LocalizedText:
        return a_pEncoder->WriteLocalizedText(a_pEncoder, name, static_cast<OpcUa_LocalizedText*>(a_pField), a_pSize);
    case OpcUa_FieldKind_QualifiedName:
        return a_pEncoder->WriteQualifiedName(a_pEncoder, name, static_cast<OpcUa_QualifiedName*>(a_pField), a_pSize);
    case OpcUa_FieldKind_ExtensionObject:
        return a_pEncoder->WriteExtensionObject(a_pEncoder, name, static_cast<OpcUa_ExtensionObject*>(a_pField), a_pSize);
    case OpcUa_FieldKind_DataValue:
        return a_pEncoder->WriteDataValue(a_pEncoder, name, static_cast<OpcUa_DataValue*>(a_pField), a_pSize);
    case OpcUa_FieldKind_Variant:
        return a_pEncoder->WriteVariant(a_pEncoder, name, static_cast<OpcUa_Variant*>(a_pField), a_pSize);
    case OpcUa_FieldKind_Encodeable:
        return a_pEncoder->WriteEncodeable(a_pEncoder, name, a_pField, TypeOf(a_pInfo), a_pSize);
    case OpcUa_FieldKind_Enumerated:
        return a_pEncoder->WriteEnumerated(a_pEncoder, name, static_cast<OpcUa_Int32*>(a_pField),
                                           EnumerationOf(a_pInfo), a_pSize);
    }
    return OpcUa_BadNotSupported;
}

OpcUa_StatusCode WriteArray(OpcUa_Encoder* a_pEncoder, const OpcUa_FieldInfo* a_pInfo,
                            OpcUa_Void* a_pField, OpcUa_Int32 a_iCount, OpcUa_Int32* a_pSize)
{
    char* name = NameOf(a_pInfo);
    switch (a_pInfo->Kind)
    {
    case OpcUa_FieldKind_Boolean:
        return a_pEncoder->WriteBooleanArray(a_pEncoder, name, *static_cast<OpcUa_Boolean**>(a_pField), a_iCount, a_pSize);
    case OpcUa_FieldKind_SByte:
        return a_pEncoder->WriteSByteArray(a_pEncoder, name, *static_cast<OpcUa_SByte**>(a_pField), a_iCount, a_pSize);
    case OpcUa_FieldKind_Byte:
        return a_pEncoder->WriteByteArray(a_pEncoder, name, *static_cast<OpcUa_Byte**>(a_pField), a_iCount, a_pSize);
    case OpcUa_FieldKind_Int16:
        return a_pEncoder->WriteInt16Array(a_pEncoder, name, *static_cast<OpcUa_Int16**>(a_pField), a_iCount, a_pSize);
    case OpcUa_FieldKind_UInt16:
        return a_pEncoder->WriteUInt16Array(a_pEncoder, name, *static_cast<OpcUa_UInt16**>(a_pField), a_iCount, a_pSize);
    case OpcUa_FieldKind_Int32:
        return a_pEncoder->WriteInt32Array(a_pEncoder, name, *static_cast<OpcUa_Int32**>(a_pField), a_iCount, a_pSize);
    case OpcUa_FieldKind_UInt32:
        return a_pEncoder->WriteUInt32Array(a_pEncoder, name, *static_cast<OpcUa_UInt32**>(a_pField), a_iCount, a_pSize);
    case OpcUa_FieldKind_Int64:
        return a_pEncoder->WriteInt64Array(a_pEncoder, name, *static_cast<OpcUa_Int64**>(a_pField), a_iCount, a_pSize);
    case OpcUa_FieldKind_UInt64:
        return a_pEncoder->WriteUInt64Array(a_pEncoder, name, *static_cast<OpcUa_UInt64**>(a_pField), a_iCount, a_pSize);
    case OpcUa_FieldKind_Float:
        return a_pEncoder->WriteFloatArray(a_pEncoder, name, *static_cast<OpcUa_Float**>(a_pField), a_iCount, a_pSize);
    case OpcUa_FieldKind_Double:
        return a_pEncoder->WriteDoubleArray(a_pEncoder, name, *static_cast<OpcUa_Double**>(a_pField), a_iCount, a_pSize);
    case OpcUa_FieldKind_String:
        return a_pEncoder->WriteStringArray(a_pEncoder, name, *static_cast<OpcUa_String**>(a_pField), a_iCount, a_pSize);
    case OpcUa_FieldKind_DateTime:
        return a_pEncoder->WriteDateTimeArray(a_pEncoder, name, *static_cast<OpcUa_DateTime**>(a_pField), a_iCount, a_pSize);
    case OpcUa_FieldKind_Guid:
        return a_pEncoder->WriteGuidArray(a_pEncoder, name, *static_cast<OpcUa_Guid**>(a_pField), a_iCount, a_pSize);
    case OpcUa_FieldKind_ByteString:
        return a_pEncoder->WriteByteStringArray(a_pEncoder, name, *static_cast<OpcUa_ByteString**>(a_pField), a_iCount, a_pSize);
    case OpcUa_FieldKind_XmlElement:
        return a_pEncoder->WriteXmlElementArray(a_pEncoder, name, *static_cast<OpcUa_ByteString**>(a_pField), a_iCount, a_pSize);
    case OpcUa_FieldKind_NodeId:
        return a_pEncoder->WriteNodeIdArray(a_pEncoder, name, *static_cast<OpcUa_NodeId**>(a_pField), a_iCount, a_pSize);
    case OpcUa_FieldKind_ExpandedNodeId:
        return a_pEncoder->WriteExpandedNodeIdArray(a_pEncoder, name, *static_cast<OpcUa_ExpandedNodeId**>(a_pField), a_iCount, a_pSize);
    case OpcUa_FieldKind_StatusCode:
        return a_pEncoder->WriteStatusCodeArray(a_pEncoder, name, *static_cast<OpcUa_StatusCode**>(a_pField), a_iCount, a_pSize);
    case OpcUa_FieldKind_DiagnosticInfo:
        return a_pEncoder->WriteDiagnosticInfoArray(a_pEncoder, name, *static_cast<OpcUa_DiagnosticInfo**>(a_pField), a_iCount, a_pSize);
    case OpcUa_FieldKind_LocalizedText:
        return a_pEncoder->WriteLocalizedTextArray(a_pEncoder, name, *static_cast<OpcUa_LocalizedText**>(a_pField), a_iCount, a_pSize);
    case OpcUa_FieldKind_QualifiedName:
        return a_pEncoder->WriteQualifiedNameArray(a_pEncoder, name, *static_cast<OpcUa_QualifiedName**>(a_pField), a_iCount, a_pSize);
    case OpcUa_FieldKind_ExtensionObject:
        return a_pEncoder->WriteExtensionObjectArray(a_pEncoder, name, *static_cast<OpcUa_ExtensionObject**>(a_pField), a_iCount, a_pSize);
    case OpcUa_FieldKind_DataValue:
        return a_pEncoder->WriteDataValueArray(a_pEncoder, name, *static_cast<OpcUa_DataValue**>(a_pField), a_iCount, a_pSize);
    case OpcUa_FieldKind_Variant:
        return a_pEncoder->WriteVariantArray(a_pEncoder, name, *static_cast<OpcUa_Variant**>(a_pField), a_iCount, a_pSize);
    case OpcUa_FieldKind_Encodeable:
        return a_pEncoder->WriteEncodeableArray(a_pEncoder, name, *static_cast<OpcUa_Void**>(a_pField), a_iCount,
                                                TypeOf(a_pInfo), a_pSize);
    case OpcUa_FieldKind_Enumerated:
        return a_pEncoder->WriteEnumeratedArray(a_pEncoder, name, *static_cast<OpcUa_Int32**>(a_pField), a_iCount,
                                                EnumerationOf(a_pInfo), a_pSize);
    }
    return OpcUa_BadNotSupported;
}

OpcUa_StatusCode ReadScalar(OpcUa_Decoder* a_pDecoder, const OpcUa_FieldInfo* a_pInfo, OpcUa_Void* a_pField)
{
    char* name = NameOf(a_pInfo);
    switch (a_pInfo->Kind)
    {
    case OpcUa_FieldKind_Boolean:
        return a_pDecoder->ReadBoolean(a_pDecoder, name, static_cast<OpcUa_Boolean*>(a_pField));
    case OpcUa_FieldKind_SByte:
        return a_pDecoder->ReadSByte(a_pDecoder, name, static_cast<OpcUa_SByte*>(a_pField));
    case OpcUa_FieldKind_Byte:
        return a_pDecoder->ReadByte(a_pDecoder, name, static_cast<OpcUa_Byte*>(a_pField));
    case OpcUa_FieldKind_Int16:
        return a_pDecoder->ReadInt16(a_pDecoder, name, static_cast<OpcUa_Int16*>(a_pField));
    case OpcUa_FieldKind_UInt16:
        return a_pDecoder->ReadUInt16(a_pDecoder, name, static_cast<OpcUa_UInt16*>(a_pField));
    case OpcUa_FieldKind_Int32:
        return a_pDecoder->ReadInt32(a_pDecoder, name, static_cast<OpcUa_Int32*>(a_pField));
    case OpcUa_FieldKind_UInt32:
        return a_pDecoder->ReadUInt32(a_pDecoder, name, static_cast<OpcUa_UInt32*>(a_pField));
    case OpcUa_FieldKind_Int64:
        return a_pDecoder->ReadInt64(a_pDecoder, name, static_cast<OpcUa_Int64*>(a_pField));
    case OpcUa_FieldKind_UInt64:
        return a_pDecoder->ReadUInt64(a_pDecoder, name, static_cast<OpcUa_UInt64*>(a_pField));
    case OpcUa_FieldKind_Float:
        return a_pDecoder->ReadFloat(a_pDecoder, name, static_cast<OpcUa_Float*>(a_pField));
    case OpcUa_FieldKind_Double:
        return a_pDecoder->ReadDouble(a_pDecoder, name, static_cast<OpcUa_Double*>(a_pField));
    case OpcUa_FieldKind_String:
        return a_pDecoder->ReadString(a_pDecoder, name, static_cast<OpcUa_String*>(a_pField));
    case OpcUa_FieldKind_DateTime:
        return a_pDecoder->ReadDateTime(a_pDecoder, name, static_cast<OpcUa_DateTime*>(a_pField));
    case OpcUa_FieldKind_Guid:
        return a_pDecoder->ReadGuid(a_pDecoder, name, static_cast<OpcUa_Guid*>(a_pField));
    case OpcUa_FieldKind_ByteString:
        return a_pDecoder->ReadByteString(a_pDecoder, name, static_cast<OpcUa_ByteString*>(a_pField));
    case OpcUa_FieldKind_XmlElement:
        return a_pDecoder->ReadXmlElement(a_pDecoder, name, static_cast<OpcUa_ByteString*>(a_pField));
    case OpcUa_FieldKind_NodeId:
        return a_pDecoder->ReadNodeId(a_pDecoder, name, static_cast<OpcUa_NodeId*>(a_pField));
    case OpcUa_FieldKind_ExpandedNodeId:
        return a_pDecoder->ReadExpandedNodeId(a_pDecoder, name, static_cast<OpcUa_ExpandedNodeId*>(a_pField));
    case OpcUa_FieldKind_StatusCode:
        return a_pDecoder->ReadStatusCode(a_pDecoder, name, static_cast<OpcUa_StatusCode*>(a_pField));
    case OpcUa_FieldKind_DiagnosticInfo:
        return a_pDecoder->ReadDiagnosticInfo(a_pDecoder, name, static_cast<OpcUa_DiagnosticInfo*>(a_pField));
    case OpcUa_FieldKind_LocalizedText:
        return a_pDecoder->ReadLocalizedText(a_pDecoder, name, static_cast<OpcUa_LocalizedText*>(a_pField));
    case OpcUa_FieldKind_QualifiedName:
        return a_pDecoder->ReadQualifiedName(a_pDecoder, name, static_cast<OpcUa_QualifiedName*>(a_pField));
    case OpcUa_FieldKind_ExtensionObject:
        return a_pDecoder->ReadExtensionObject(a_pDecoder, name, static_cast<OpcUa_ExtensionObject*>(a_pField));
    case OpcUa_FieldKind_DataValue:
        return a_pDecoder->ReadDataValue(a_pDecoder, name, static_cast<OpcUa_DataValue*>(a_pField));
    case OpcUa_FieldKind_Variant:
        return a_pDecoder->ReadVariant(a_pDecoder, name, static_cast<OpcUa_Variant*>(a_pField));
    case OpcUa_FieldKind_Encodeable:
        return a_pDecoder->ReadEncodeable(a_pDecoder, name, TypeOf(a_pInfo), a_pField);
    case OpcUa_FieldKind_Enumerated:
        return a_pDecoder->ReadEnumerated(a_pDecoder, name, EnumerationOf(a_pInfo), static_cast<OpcUa_Int32*>(a_pField));
    }
    return OpcUa_BadNotSupported;
}

OpcUa_StatusCode ReadArray(OpcUa_Decoder* a_pDecoder, const OpcUa_FieldInfo* a_pInfo, OpcUa_Void* a_pField,
                           OpcUa_Int32* a_pCount)
{
    char* name = NameOf(a_pInfo);
    switch (a_pInfo->Kind)
    {
    case OpcUa_FieldKind_Boolean:
        return a_pDecoder->ReadBooleanArray(a_pDecoder, name, static_cast<OpcUa_Boolean**>(a_pField), a_pCount);
    case OpcUa_FieldKind_SByte:
        return a_pDecoder->ReadSByteArray(a_pDecoder, name, static_cast<OpcUa_SByte**>(a_pField), a_pCount);
    case OpcUa_FieldKind_Byte:
        return a_pDecoder->ReadByteArray(a_pDecoder, name, static_cast<OpcUa_Byte**>(a_pField), a_pCount);
    case OpcUa_FieldKind_Int16:
        return a_pDecoder->ReadInt16Array(a_pDecoder, name, static_cast<OpcUa_Int16**>(a_pField), a_pCount);
    case OpcUa_FieldKind_UInt16:
        return a_pDecoder->ReadUInt16Array(a_pDecoder, name, static_cast<OpcUa_UInt16**>(a_pField), a_pCount);
    case OpcUa_FieldKind_Int32:
        return a_pDecoder->ReadInt32Array(a_pDecoder, name, static_cast<OpcUa_Int32**>(a_pField), a_pCount);
    case OpcUa_FieldKind_UInt32:
        return a_pDecoder->ReadUInt32Array(a_pDecoder, name, static_cast<OpcUa_UInt32**>(a_pField), a_pCount);
    case OpcUa_FieldKind_Int64:
        return a_pDecoder->ReadInt64Array(a_pDecoder, name, static_cast<OpcUa_Int64**>(a_pField), a_pCount);
    case OpcUa_FieldKind_UInt64:
        return a_pDecoder->ReadUInt64Array(a_pDecoder, name, static_cast<OpcUa_UInt64**>(a_pField), a_pCount);
    case OpcUa_FieldKind_Float:
        return a_pDecoder->ReadFloatArray(a_pDecoder, name, static_cast<OpcUa_Float**>(a_pField), a_pCount);
    case OpcUa_FieldKind_Double:
        return a_pDecoder->ReadDoubleArray(a_pDecoder, name, static_cast<OpcUa_Double**>(a_pField), a_pCount);
    case OpcUa_FieldKind_String:
        return a_pDecoder->ReadStringArray(a_pDecoder, name, static_cast<OpcUa_String**>(a_pField), a_pCount);
    case OpcUa_FieldKind_DateTime:
        return a_pDecoder->ReadDateTimeArray(a_pDecoder, name, static_cast<OpcUa_DateTime**>(a_pField), a_pCount);
    case OpcUa_FieldKind_Guid:
        return a_pDecoder->ReadGuidArray(a_pDecoder, name, static_cast<OpcUa_Guid**>(a_pField), a_pCount);
    case OpcUa_FieldKind_ByteString:
        return a_pDecoder->ReadByteStringArray(a_pDecoder, name, static_cast<OpcUa_ByteString**>(a_pField), a_pCount);
    case OpcUa_FieldKind_XmlElement:
        return a_pDecoder->ReadXmlElementArray(a_pDecoder, name, static_cast<OpcUa_ByteString**>(a_pField), a_pCount);
    case OpcUa_FieldKind_NodeId:
        return a_pDecoder->ReadNodeIdArray(a_pDecoder, name, static_cast<OpcUa_NodeId**>(a_pField), a_pCount);
    case OpcUa_FieldKind_ExpandedNodeId:
        return a_pDecoder->ReadExpandedNodeIdArray(a_pDecoder, name, static_cast<OpcUa_ExpandedNodeId**>(a_pField), a_pCount);
    case OpcUa_FieldKind_StatusCode:
        return a_pDecoder->ReadStatusCodeArray(a_pDecoder, name, static_cast<OpcUa_StatusCode**>(a_pField), a_pCount);
    case OpcUa_FieldKind_DiagnosticInfo:
        return a_pDecoder->ReadDiagnosticInfoArray(a_pDecoder, name, static_cast<OpcUa_DiagnosticInfo**>(a_pField), a_pCount);
    case OpcUa_FieldKind_LocalizedText:
        return a_pDecoder->ReadLocalizedTextArray(a_pDecoder, name, static_cast<OpcUa_LocalizedText**>(a_pField), a_pCount);
    case OpcUa_FieldKind_QualifiedName:
        return a_pDecoder->ReadQualifiedNameArray(a_pDecoder, name, static_cast<OpcUa_QualifiedName**>(a_pField), a_pCount);
    case OpcUa_FieldKind_ExtensionObject:
        return a_pDecoder->ReadExtensionObjectArray(a_pDecoder, name, static_cast<OpcUa_ExtensionObject**>(a_pField), a_pCount);
    case OpcUa_FieldKind_DataValue:
        return a_pDecoder->ReadDataValueArray(a_pDecoder, name, static_cast<OpcUa_DataValue**>(a_pField), a_pCount);
    case OpcUa_FieldKind_Variant:
        return a_pDecoder->ReadVariantArray(a_pDecoder, name, static_cast<OpcUa_Variant**>(a_pField), a_pCount);
    case OpcUa_FieldKind_Encodeable:
        return a_pDecoder->ReadEncodeableArray(a_pDecoder, name, TypeOf(a_pInfo), static_cast<OpcUa_Void**>(a_pField),
                                               a_pCount);
    case OpcUa_FieldKind_Enumerated:
        return a_pDecoder->ReadEnumeratedArray(a_pDecoder, name, EnumerationOf(a_pInfo),
                                               static_cast<OpcUa_Int32**>(a_pField), a_pCount);
    }
    return OpcUa_BadNotSupported;
}

OpcUa_StatusCode WriteField(OpcUa_Encoder* a_pEncoder, const OpcUa_FieldInfo* a_pInfo, OpcUa_Void* a_pValue,
                            OpcUa_Int32* a_pSize)
{
    OpcUa_Void* field = FieldAt(a_pValue, a_pInfo->Offset);
    if (a_pInfo->IsArray)
    {
        return WriteArray(a_pEncoder, a_pInfo, field, *CountAt(a_pValue, a_pInfo), a_pSize);
    }
    return WriteScalar(a_pEncoder, a_pInfo, field, a_pSize);
}

} // namespace

namespace {

std::atomic<OpcUa_TypeRule_PfnSizeWalk*> g_sizeWalk{nullptr};
std::atomic<OpcUa_TypeRule_PfnDecodeWalk*> g_decodeWalk{nullptr};

void InitializeFields(const OpcUa_StructInfo* a_pInfo, OpcUa_Void* a_pValue)
{
    for (OpcUa_UInt32 i = 0; i < a_pInfo->FieldCount; ++i)
    {
        const OpcUa_FieldInfo* field = &a_pInfo->Fields[i];
        if (field->IsArray)
        {
            *static_cast<OpcUa_Void**>(FieldAt(a_pValue, field->Offset)) = nullptr;
            *CountAt(a_pValue, field) = 0;
        }
        else
        {
            InitializeElement(field, FieldAt(a_pValue, field->Offset));
        }
    }
}

} // namespace

void OpcUa_TypeRule_Initialize(const OpcUa_StructInfo* a_pInfo, OpcUa_Void* a_pValue)
{
    if (a_pInfo == nullptr || a_pValue == nullptr)
    {
        return;
    }
    // The initial state allocates nothing and depends on nothing but the
    // type, so it is made once (field by field) and then copied.
    if (a_pInfo->ImageState == nullptr || a_pInfo->Image == nullptr || a_pInfo->Size == 0)
    {
        InitializeFields(a_pInfo, a_pValue);
        return;
    }
    OpcUa_Byte state = a_pInfo->ImageState->load(std::memory_order_acquire);
    if (state == 2)
    {
        std::memcpy(a_pValue, a_pInfo->Image, a_pInfo->Size);
        return;
    }
    InitializeFields(a_pInfo, a_pValue);
    if (state == 0 && a_pInfo->ImageState->compare_exchange_strong(state, 1, std::memory_order_acquire))
    {
        InitializeFields(a_pInfo, a_pInfo->Image);
        a_pInfo->ImageState->store(2, std::memory_order_release);
    }
}

void OpcUa_TypeRule_Clear(const OpcUa_StructInfo* a_pInfo, OpcUa_Void* a_pValue)
{
    if (a_pInfo == nullptr || a_pValue == nullptr)
    {
        return;
    }
    for (OpcUa_UInt32 i = 0; i < a_pInfo->FieldCount; ++i)
    {
        const OpcUa_FieldInfo* field = &a_pInfo->Fields[i];
        if (!field->IsArray)
        {
            ClearElement(field, FieldAt(a_pValue, field->Offset));
            continue;
        }
        OpcUa_Void** elements = static_cast<OpcUa_Void**>(FieldAt(a_pValue, field->Offset));
        OpcUa_Int32* count = CountAt(a_pValue, field);
        // Enumeration values own nothing: their block is only freed. A count
        // of -1 (a null array read back as such) clears nothing.
        if (field->Kind != OpcUa_FieldKind_Enumerated)
        {
            const OpcUa_UInt32 stride = ElementSize(field);
            for (OpcUa_Int32 e = 0; e < *count && *elements != nullptr; ++e)
            {
                ClearElement(field, static_cast<OpcUa_Byte*>(*elements) + static_cast<size_t>(e) * stride);
            }
        }
        OpcUa_Memory_Free(*elements);
        *elements = nullptr;
        *count = 0;
    }
}

OpcUa_StatusCode OpcUa_TypeRule_GetSize(const OpcUa_StructInfo* a_pInfo, OpcUa_Void* a_pValue,
                                        OpcUa_Encoder* a_pEncoder, OpcUa_Int32* a_pSize)
{
    if (a_pInfo == nullptr || a_pValue == nullptr || a_pEncoder == nullptr || a_pSize == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    *a_pSize = -1;
    OpcUa_StatusCode status = OpcUa_Good;
    if (OpcUa_TypeRule_PfnSizeWalk* walk = g_sizeWalk.load(std::memory_order_acquire))
    {
        OpcUa_Int32 size = -1;
        if (walk(a_pInfo, a_pValue, a_pEncoder, &status, &size))
        {
            if (OpcUa_IsBad(status))
            {
                return status;
            }
            *a_pSize = size;
            return status & 0xFFFF0000;
        }
    }
    OpcUa_UInt32 total = 0;
    for (OpcUa_UInt32 i = 0; i < a_pInfo->FieldCount; ++i)
    {
        OpcUa_Int32 fieldSize = 0;
        status = WriteField(a_pEncoder, &a_pInfo->Fields[i], a_pValue, &fieldSize);
        if (OpcUa_IsBad(status))
        {
            *a_pSize = -1;
            return status;
        }
        // Unsigned, so that an absurd total is caught below instead of
        // overflowing.
        total += static_cast<OpcUa_UInt32>(fieldSize);
        if (fieldSize < 0 || total > 0x7FFFFFFFu)
        {
            return OpcUa_BadEncodingError;
        }
    }
    *a_pSize = static_cast<OpcUa_Int32>(total);
    return status & 0xFFFF0000;
}

OpcUa_StatusCode OpcUa_TypeRule_Encode(const OpcUa_StructInfo* a_pInfo, OpcUa_Void* a_pValue,
                                       OpcUa_Encoder* a_pEncoder)
{
    if (a_pInfo == nullptr || a_pValue == nullptr || a_pEncoder == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_StatusCode status = OpcUa_Good;
    for (OpcUa_UInt32 i = 0; i < a_pInfo->FieldCount; ++i)
    {
        status = WriteField(a_pEncoder, &a_pInfo->Fields[i], a_pValue, nullptr);
        if (OpcUa_IsBad(status))
        {
            return status;
        }
    }
    return status & 0xFFFF0000;
}

OpcUa_StatusCode OpcUa_TypeRule_Decode(const OpcUa_StructInfo* a_pInfo, OpcUa_Void* a_pValue,
                                       OpcUa_Decoder* a_pDecoder)
{
    if (a_pInfo == nullptr || a_pValue == nullptr || a_pDecoder == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_TypeRule_Initialize(a_pInfo, a_pValue);
    OpcUa_StatusCode status = OpcUa_Good;
    if (OpcUa_TypeRule_PfnDecodeWalk* walk = g_decodeWalk.load(std::memory_order_acquire))
    {
        if (walk(a_pInfo, a_pValue, a_pDecoder, &status))
        {
            if (OpcUa_IsBad(status))
            {
                OpcUa_TypeRule_Clear(a_pInfo, a_pValue);
                return status;
            }
            return status & 0xFFFF0000;
        }
    }
    for (OpcUa_UInt32 i = 0; i < a_pInfo->FieldCount; ++i)
    {
        const OpcUa_FieldInfo* field = &a_pInfo->Fields[i];
        OpcUa_Void* place = FieldAt(a_pValue, field->Offset);
        status = field->IsArray ? ReadArray(a_pDecoder, field, place, CountAt(a_pValue, field))
                                : ReadScalar(a_pDecoder, field, place);
        if (OpcUa_IsBad(status))
        {
            OpcUa_TypeRule_Clear(a_pInfo, a_pValue);
            return status;
        }
    }
    return status & 0xFFFF0000;
}

void OpcUa_TypeRule_SetSizeWalk(OpcUa_TypeRule_PfnSizeWalk* a_pWalk)
{
    g_sizeWalk.store(a_pWalk, std::memory_order_release);
}

void OpcUa_TypeRule_SetDecodeWalk(OpcUa_TypeRule_PfnDecodeWalk* a_pWalk)
{
    g_decodeWalk.store(a_pWalk, std::memory_order_release);
}
