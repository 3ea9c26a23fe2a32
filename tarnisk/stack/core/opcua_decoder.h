// The decoder interface record through which structures read their fields
// and the channel reads whole messages, the binary decoder that fills it,
// and the stream-level readers of the primitive types (also used directly by
// the transports for their headers).
//
// Factory and opened decoder as with the encoder (opcua_encoder.h): Create,
// Open per message over an input stream and a message context, the
// factory's Close (which frees only an opened decoder, a factory never),
// Delete. Reads through a factory fail with
// BadInvalidState; every slot first checks its pointers, the check value and
// its own slot (BadInvalidArgument).
//
// The decoder reads untrusted input. Besides the four limits of the message
// context it holds, per opened decoder:
//  - a nesting depth bound (OpcUa_BinaryDecoder_MaxDepth levels of Variant,
//    DataValue, ExtensionObject, DiagnosticInfo and structures);
//    BadEncodingLimitsExceeded past it;
//  - an allocation budget: the context's MaxAlloc bytes (0: none) for all
//    blocks allocated for one message; BadEncodingLimitsExceeded past it;
//  - on a memory stream, and on any stream that fills GetRemaining, a check
//    that the stream still holds the bytes a declared length or count needs
//    (one per element at least) before anything is allocated for it; a
//    stream that cannot tell is bounded by the allocation budget alone;
//  - ExtensionObject bodies read within exactly their declared length
//    (reading past a body's end is BadDecodingError).
// Input that ends too soon gives BadEndOfStream on every stream and in every
// field ("need more bytes", kept apart from malformed input); a stream's own
// failure is returned unchanged.
// A failed read leaves its output as its Initialize leaves it and frees what
// was allocated for it. Successful reads return Good.
#pragma once

#include "opcua_builtintypes.h"
#include "opcua_encodeableobject.h"
#include "opcua_stream.h"

struct OpcUa_MessageContext;
struct OpcUa_StringTable;
struct OpcUa_EnumeratedType;
struct OpcUa_StructInfo;

inline constexpr OpcUa_UInt32 OpcUa_BinaryDecoder_SanityCheck = 0x032150D3;
inline constexpr OpcUa_UInt32 OpcUa_BinaryDecoder_MaxDepth = 100;

struct OpcUa_Decoder
{
    OpcUa_Handle Handle;      // OpcUa_BinaryDecoderState
    OpcUa_Int32  DecoderType; // 0; not read
    OpcUa_StatusCode (*Open)(OpcUa_Decoder* pFactory, OpcUa_InputStream* pStream, OpcUa_MessageContext* pContext,
                             OpcUa_Decoder** ppInstance);
    OpcUa_StatusCode (*Close)(OpcUa_Decoder* pFactory, OpcUa_Decoder** ppInstance);
    OpcUa_Void (*Delete)(OpcUa_Decoder** ppDecoder);
    OpcUa_StatusCode (*PushNamespace)(OpcUa_Decoder* pDecoder, OpcUa_String* pNamespaceUri);
    OpcUa_StatusCode (*PopNamespace)(OpcUa_Decoder* pDecoder);
    OpcUa_StatusCode (*ReadBoolean)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_Boolean* pValue);
    OpcUa_StatusCode (*ReadSByte)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_SByte* pValue);
    OpcUa_StatusCode (*ReadByte)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_Byte* pValue);
    OpcUa_StatusCode (*ReadInt16)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_Int16* pValue);
    OpcUa_StatusCode (*ReadUInt16)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_UInt16* pValue);
    OpcUa_StatusCode (*ReadInt32)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_Int32* pValue);
    OpcUa_StatusCode (*ReadUInt32)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_UInt32* pValue);
    OpcUa_StatusCode (*ReadInt64)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_Int64* pValue);
    OpcUa_StatusCode (*ReadUInt64)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_UInt64* pValue);
    OpcUa_StatusCode (*ReadFloat)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_Float* pValue);
    OpcUa_StatusCode (*ReadDouble)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_Double* pValue);
    OpcUa_StatusCode (*ReadString)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_String* pValue);
    OpcUa_StatusCode (*ReadDateTime)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_DateTime* pValue);
    OpcUa_StatusCode (*ReadGuid)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_Guid* pValue);
    OpcUa_StatusCode (*ReadByteString)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_ByteString* pValue);
    OpcUa_StatusCode (*ReadXmlElement)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_XmlElement* pValue);
    OpcUa_StatusCode (*ReadNodeId)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_NodeId* pValue);
    OpcUa_StatusCode (*ReadExpandedNodeId)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_ExpandedNodeId* pValue);
    OpcUa_StatusCode (*ReadStatusCode)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_StatusCode* pValue);
    OpcUa_StatusCode (*ReadDiagnosticInfo)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_DiagnosticInfo* pValue);
    OpcUa_StatusCode (*ReadLocalizedText)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_LocalizedText* pValue);
    OpcUa_StatusCode (*ReadQualifiedName)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_QualifiedName* pValue);
    OpcUa_StatusCode (*ReadExtensionObject)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_ExtensionObject* pValue);
    OpcUa_StatusCode (*ReadDataValue)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_DataValue* pValue);
    OpcUa_StatusCode (*ReadVariant)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_Variant* pValue);
    // Initialises *pValue through the type and decodes it; on failure it is
    // cleared through the type.
    OpcUa_StatusCode (*ReadEncodeable)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_EncodeableType* pType,
                                       OpcUa_Void* pValue);
    OpcUa_StatusCode (*ReadEnumerated)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_EnumeratedType* pType,
                                       OpcUa_Int32* pValue);
    // Arrays: (NULL, -1) for a null array, (NULL, 0) for an empty one;
    // (NULL, 0) on failure.
    OpcUa_StatusCode (*ReadBooleanArray)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_Boolean** ppArray, OpcUa_Int32* pCount);
    OpcUa_StatusCode (*ReadSByteArray)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_SByte** ppArray, OpcUa_Int32* pCount);
    OpcUa_StatusCode (*ReadByteArray)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_Byte** ppArray, OpcUa_Int32* pCount);
    OpcUa_StatusCode (*ReadInt16Array)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_Int16** ppArray, OpcUa_Int32* pCount);
    OpcUa_StatusCode (*ReadUInt16Array)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_UInt16** ppArray, OpcUa_Int32* pCount);
    OpcUa_StatusCode (*ReadInt32Array)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_Int32** ppArray, OpcUa_Int32* pCount);
    OpcUa_StatusCode (*ReadUInt32Array)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_UInt32** ppArray, OpcUa_Int32* pCount);
    OpcUa_StatusCode (*ReadInt64Array)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_Int64** ppArray, OpcUa_Int32* pCount);
    OpcUa_StatusCode (*ReadUInt64Array)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_UInt64** ppArray, OpcUa_Int32* pCount);
    OpcUa_StatusCode (*ReadFloatArray)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_Float** ppArray, OpcUa_Int32* pCount);
    OpcUa_StatusCode (*ReadDoubleArray)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_Double** ppArray, OpcUa_Int32* pCount);
    OpcUa_StatusCode (*ReadStringArray)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_String** ppArray, OpcUa_Int32* pCount);
    OpcUa_StatusCode (*ReadDateTimeArray)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_DateTime** ppArray, OpcUa_Int32* pCount);
    OpcUa_StatusCode (*ReadGuidArray)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_Guid** ppArray, OpcUa_Int32* pCount);
    OpcUa_StatusCode (*ReadByteStringArray)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_ByteString** ppArray, OpcUa_Int32* pCount);
    OpcUa_StatusCode (*ReadXmlElementArray)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_XmlElement** ppArray, OpcUa_Int32* pCount);
    OpcUa_StatusCode (*ReadNodeIdArray)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_NodeId** ppArray, OpcUa_Int32* pCount);
    OpcUa_StatusCode (*ReadExpandedNodeIdArray)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_ExpandedNodeId** ppArray, OpcUa_Int32* pCount);
    OpcUa_StatusCode (*ReadStatusCodeArray)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_StatusCode** ppArray, OpcUa_Int32* pCount);
    OpcUa_StatusCode (*ReadDiagnosticInfoArray)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_DiagnosticInfo** ppArray, OpcUa_Int32* pCount);
    OpcUa_StatusCode (*ReadLocalizedTextArray)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_LocalizedText** ppArray, OpcUa_Int32* pCount);
    OpcUa_StatusCode (*ReadQualifiedNameArray)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_QualifiedName** ppArray, OpcUa_Int32* pCount);
    OpcUa_StatusCode (*ReadExtensionObjectArray)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_ExtensionObject** ppArray, OpcUa_Int32* pCount);
    OpcUa_StatusCode (*ReadDataValueArray)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_DataValue** ppArray, OpcUa_Int32* pCount);
    OpcUa_StatusCode (*ReadVariantArray)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName, OpcUa_Variant** ppArray, OpcUa_Int32* pCount);
    // A null array gives (NULL, 0).
    OpcUa_StatusCode (*ReadEncodeableArray)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName,
                                            OpcUa_EncodeableType* pType, OpcUa_Void** ppArray, OpcUa_Int32* pCount);
    OpcUa_StatusCode (*ReadEnumeratedArray)(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName,
                                            OpcUa_EnumeratedType* pType, OpcUa_Int32** ppArray, OpcUa_Int32* pCount);
    // A numeric namespace-0 type id, then the structure. *ppType may hold the
    // expected type and receives the type found (a different known type,
    // a ServiceFault say, is decoded as such). BadNotSupported for another
    // kind of id, BadNotFound for an unknown one; both outputs NULL on failure.
    OpcUa_StatusCode (*ReadMessage)(OpcUa_Decoder* pDecoder, OpcUa_EncodeableType** ppType, OpcUa_Void** ppMessage);
    // The fast walk: the codec's own reading of a structure's fields, which
    // the structure rule (opcua_typerule.h) takes in place of the slots
    // above, with exactly their results. Open sets it in the opened record
    // when every slot it copied is the binary decoder's own, else leaves it
    // NULL and the rule reads each field through its slot. Whoever replaces
    // a slot of an opened record sets this NULL as well.
    OpcUa_StatusCode (*DecodeFields)(OpcUa_Decoder* pDecoder, const OpcUa_StructInfo* pInfo, OpcUa_Void* pValue);
};

[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_Create(OpcUa_Decoder** ppDecoder);
OpcUa_Void OpcUa_Decoder_Close(OpcUa_Decoder* pFactory, OpcUa_Decoder** ppInstance);
OpcUa_Void OpcUa_Decoder_Delete(OpcUa_Decoder** ppDecoder);

// The binary decoder's operations: the functions its Create puts in the
// record's slots, one per slot, named after it (arguments, checks and results
// as the slot's). Called directly, a reading one takes a record this decoder
// opened, whose slot must still hold that very function (else
// BadInvalidArgument), as through the slot. OpcUa_BinaryDecoder_Delete frees
// only a record that holds this decoder's state and leaves any other alone.
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_Open(OpcUa_Decoder* pFactory, OpcUa_InputStream* pStream,
                                                        OpcUa_MessageContext* pContext, OpcUa_Decoder** ppInstance);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_Close(OpcUa_Decoder* pFactory, OpcUa_Decoder** ppInstance);
OpcUa_Void OpcUa_BinaryDecoder_Delete(OpcUa_Decoder** ppDecoder);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_PushNamespace(OpcUa_Decoder* pDecoder,
                                                                 OpcUa_String* pNamespaceUri);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_PopNamespace(OpcUa_Decoder* pDecoder);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadBoolean(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName,
                                                               OpcUa_Boolean* pValue);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadSByte(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName,
                                                             OpcUa_SByte* pValue);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadByte(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName,
                                                            OpcUa_Byte* pValue);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadInt16(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName,
                                                             OpcUa_Int16* pValue);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadUInt16(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName,
                                                              OpcUa_UInt16* pValue);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadInt32(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName,
                                                             OpcUa_Int32* pValue);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadUInt32(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName,
                                                              OpcUa_UInt32* pValue);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadInt64(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName,
                                                             OpcUa_Int64* pValue);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadUInt64(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName,
                                                              OpcUa_UInt64* pValue);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadFloat(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName,
                                                             OpcUa_Float* pValue);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadDouble(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName,
                                                              OpcUa_Double* pValue);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadString(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName,
                                                              OpcUa_String* pValue);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadDateTime(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName,
                                                                OpcUa_DateTime* pValue);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadGuid(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName,
                                                            OpcUa_Guid* pValue);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadByteString(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName,
                                                                  OpcUa_ByteString* pValue);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadXmlElement(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName,
                                                                  OpcUa_XmlElement* pValue);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadNodeId(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName,
                                                              OpcUa_NodeId* pValue);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadExpandedNodeId(OpcUa_Decoder* pDecoder,
                                                                      OpcUa_StringA fieldName,
                                                                      OpcUa_ExpandedNodeId* pValue);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadStatusCode(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName,
                                                                  OpcUa_StatusCode* pValue);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadDiagnosticInfo(OpcUa_Decoder* pDecoder,
                                                                      OpcUa_StringA fieldName,
                                                                      OpcUa_DiagnosticInfo* pValue);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadLocalizedText(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName,
                                                                     OpcUa_LocalizedText* pValue);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadQualifiedName(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName,
                                                                     OpcUa_QualifiedName* pValue);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadExtensionObject(OpcUa_Decoder* pDecoder,
                                                                       OpcUa_StringA fieldName,
                                                                       OpcUa_ExtensionObject* pValue);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadDataValue(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName,
                                                                 OpcUa_DataValue* pValue);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadVariant(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName,
                                                               OpcUa_Variant* pValue);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadEncodeable(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName,
                                                                  OpcUa_EncodeableType* pType, OpcUa_Void* pValue);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadEnumerated(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName,
                                                                  OpcUa_EnumeratedType* pType, OpcUa_Int32* pValue);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadBooleanArray(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName,
                                                                    OpcUa_Boolean** ppArray, OpcUa_Int32* pCount);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadSByteArray(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName,
                                                                  OpcUa_SByte** ppArray, OpcUa_Int32* pCount);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadByteArray(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName,
                                                                 OpcUa_Byte** ppArray, OpcUa_Int32* pCount);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadInt16Array(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName,
                                                                  OpcUa_Int16** ppArray, OpcUa_Int32* pCount);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadUInt16Array(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName,
                                                                   OpcUa_UInt16** ppArray, OpcUa_Int32* pCount);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadInt32Array(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName,
                                                                  OpcUa_Int32** ppArray, OpcUa_Int32* pCount);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadUInt32Array(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName,
                                                                   OpcUa_UInt32** ppArray, OpcUa_Int32* pCount);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadInt64Array(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName,
                                                                  OpcUa_Int64** ppArray, OpcUa_Int32* pCount);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadUInt64Array(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName,
                                                                   OpcUa_UInt64** ppArray, OpcUa_Int32* pCount);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadFloatArray(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName,
                                                                  OpcUa_Float** ppArray, OpcUa_Int32* pCount);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadDoubleArray(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName,
                                                                   OpcUa_Double** ppArray, OpcUa_Int32* pCount);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadStringArray(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName,
                                                                   OpcUa_String** ppArray, OpcUa_Int32* pCount);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadDateTimeArray(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName,
                                                                     OpcUa_DateTime** ppArray, OpcUa_Int32* pCount);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadGuidArray(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName,
                                                                 OpcUa_Guid** ppArray, OpcUa_Int32* pCount);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadByteStringArray(OpcUa_Decoder* pDecoder,
                                                                       OpcUa_StringA fieldName,
                                                                       OpcUa_ByteString** ppArray,
                                                                       OpcUa_Int32* pCount);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadXmlElementArray(OpcUa_Decoder* pDecoder,
                                                                       OpcUa_StringA fieldName,
                                                                       OpcUa_XmlElement** ppArray,
                                                                       OpcUa_Int32* pCount);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadNodeIdArray(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName,
                                                                   OpcUa_NodeId** ppArray, OpcUa_Int32* pCount);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadExpandedNodeIdArray(OpcUa_Decoder* pDecoder,
                                                                           OpcUa_StringA fieldName,
                                                                           OpcUa_ExpandedNodeId** ppArray,
                                                                           OpcUa_Int32* pCount);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadStatusCodeArray(OpcUa_Decoder* pDecoder,
                                                                       OpcUa_StringA fieldName,
                                                                       OpcUa_StatusCode** ppArray,
                                                                       OpcUa_Int32* pCount);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadDiagnosticInfoArray(OpcUa_Decoder* pDecoder,
                                                                           OpcUa_StringA fieldName,
                                                                           OpcUa_DiagnosticInfo** ppArray,
                                                                           OpcUa_Int32* pCount);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadLocalizedTextArray(OpcUa_Decoder* pDecoder,
                                                                          OpcUa_StringA fieldName,
                                                                          OpcUa_LocalizedText** ppArray,
                                                                          OpcUa_Int32* pCount);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadQualifiedNameArray(OpcUa_Decoder* pDecoder,
                                                                          OpcUa_StringA fieldName,
                                                                          OpcUa_QualifiedName** ppArray,
                                                                          OpcUa_Int32* pCount);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadExtensionObjectArray(OpcUa_Decoder* pDecoder,
                                                                            OpcUa_StringA fieldName,
                                                                            OpcUa_ExtensionObject** ppArray,
                                                                            OpcUa_Int32* pCount);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadDataValueArray(OpcUa_Decoder* pDecoder,
                                                                      OpcUa_StringA fieldName,
                                                                      OpcUa_DataValue** ppArray, OpcUa_Int32* pCount);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadVariantArray(OpcUa_Decoder* pDecoder, OpcUa_StringA fieldName,
                                                                    OpcUa_Variant** ppArray, OpcUa_Int32* pCount);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadEncodeableArray(OpcUa_Decoder* pDecoder,
                                                                       OpcUa_StringA fieldName,
                                                                       OpcUa_EncodeableType* pType,
                                                                       OpcUa_Void** ppArray, OpcUa_Int32* pCount);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadEnumeratedArray(OpcUa_Decoder* pDecoder,
                                                                       OpcUa_StringA fieldName,
                                                                       OpcUa_EnumeratedType* pType,
                                                                       OpcUa_Int32** ppArray, OpcUa_Int32* pCount);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadMessage(OpcUa_Decoder* pDecoder, OpcUa_EncodeableType** ppType,
                                                               OpcUa_Void** ppMessage);

// The NodeId body that an encoding byte's low six bits select (its two high
// bits are ignored), read through an opened decoder into *pValue as
// ReadNodeId reads the rest after that byte: forms 0 to 5; any other form is
// BadDecodingError. On failure *pValue is the null NodeId, nothing of it
// allocated. BadInvalidArgument for a NULL value or a record that is no
// decoder of this kind; BadInvalidState for a factory.
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_ReadNodeIdBody(OpcUa_Decoder* pDecoder, OpcUa_Byte encoding,
                                                                  OpcUa_NodeId* pValue);

// The structure type that an ExtensionObject's type id announces, looked up
// in the context's type table: the id must be numeric and be the type's
// binary encoding id, in namespace 0 or in the namespace whose URI the
// context's namespace table gives for its index (the type's NamespaceUri).
// *ppType NULL first; Good with the type, or Good with NULL when no type is
// announced (another id kind, an index beyond the namespace table, no such
// type, or the type's data type or XML encoding id). BadInvalidArgument for
// a NULL argument; a failure of either table unchanged.
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryDecoder_FindEncodeableType(OpcUa_MessageContext* pContext,
                                                                      const OpcUa_NodeId* pTypeId,
                                                                      OpcUa_EncodeableType** ppType);

// Stream-level readers (output first, stream last). Fixed-size values: the
// stream's failure unchanged, BadEndOfStream when fewer bytes arrive; the
// output is then zero (a null GUID). Strings and byte strings: length -1 is
// null, 0 empty; above a non-zero maxLength BadEncodingLimitsExceeded (a
// length below -1 counts as above it), and without a maxLength a length
// below -1 is BadDecodingError; fewer bytes than the length
// BadEndOfStream (refused before allocating when the stream tells what it
// holds); the output is null on failure.
[[nodiscard]] OpcUa_StatusCode OpcUa_Boolean_BinaryDecode(OpcUa_Boolean* pValue, OpcUa_InputStream* pStream);
[[nodiscard]] OpcUa_StatusCode OpcUa_SByte_BinaryDecode(OpcUa_SByte* pValue, OpcUa_InputStream* pStream);
[[nodiscard]] OpcUa_StatusCode OpcUa_Byte_BinaryDecode(OpcUa_Byte* pValue, OpcUa_InputStream* pStream);
[[nodiscard]] OpcUa_StatusCode OpcUa_Int16_BinaryDecode(OpcUa_Int16* pValue, OpcUa_InputStream* pStream);
[[nodiscard]] OpcUa_StatusCode OpcUa_UInt16_BinaryDecode(OpcUa_UInt16* pValue, OpcUa_InputStream* pStream);
[[nodiscard]] OpcUa_StatusCode OpcUa_Int32_BinaryDecode(OpcUa_Int32* pValue, OpcUa_InputStream* pStream);
[[nodiscard]] OpcUa_StatusCode OpcUa_UInt32_BinaryDecode(OpcUa_UInt32* pValue, OpcUa_InputStream* pStream);
[[nodiscard]] OpcUa_StatusCode OpcUa_Int64_BinaryDecode(OpcUa_Int64* pValue, OpcUa_InputStream* pStream);
[[nodiscard]] OpcUa_StatusCode OpcUa_UInt64_BinaryDecode(OpcUa_UInt64* pValue, OpcUa_InputStream* pStream);
[[nodiscard]] OpcUa_StatusCode OpcUa_Float_BinaryDecode(OpcUa_Float* pValue, OpcUa_InputStream* pStream);
[[nodiscard]] OpcUa_StatusCode OpcUa_Double_BinaryDecode(OpcUa_Double* pValue, OpcUa_InputStream* pStream);
[[nodiscard]] OpcUa_StatusCode OpcUa_DateTime_BinaryDecode(OpcUa_DateTime* pValue, OpcUa_InputStream* pStream);
[[nodiscard]] OpcUa_StatusCode OpcUa_Guid_BinaryDecode(OpcUa_Guid* pValue, OpcUa_InputStream* pStream);
[[nodiscard]] OpcUa_StatusCode OpcUa_String_BinaryDecode(OpcUa_String* pValue, OpcUa_Int32 maxLength,
                                                         OpcUa_InputStream* pStream);
[[nodiscard]] OpcUa_StatusCode OpcUa_ByteString_BinaryDecode(OpcUa_ByteString* pValue, OpcUa_Int32 maxLength,
                                                             OpcUa_InputStream* pStream);

// Decodes one instance of the type (its fields, no type id) from the
// stream into pInstance (AllocationSize bytes, initialised by the call)
// with a binary decoder of its own, over a message context of the
// configured limits, the namespace table given (may be NULL) and the stack's
// type table, which decides the structures found inside ExtensionObjects.
// BadInvalidArgument for a NULL type, stream or instance (the instance is
// then untouched); else the first failure of the set-up or the decoding,
// with the instance left initialised (nothing of it allocated).
[[nodiscard]] OpcUa_StatusCode OpcUa_EncodeableObject_Decode(OpcUa_EncodeableType* pType, OpcUa_InputStream* pStream,
                                                             OpcUa_StringTable* pNamespaceTable,
                                                             OpcUa_Void* pInstance);

// Decodes the binary body of the extension object as one new instance of
// the type into *ppObject (NULL first; NULL again on failure, nothing left
// allocated). BadInvalidArgument; BadNotSupported for a body that is not
// binary bytes.
[[nodiscard]] OpcUa_StatusCode OpcUa_EncodeableObject_ParseExtension(OpcUa_ExtensionObject* pExtension,
                                                                      OpcUa_MessageContext* pContext,
                                                                      OpcUa_EncodeableType* pType,
                                                                      OpcUa_Void** ppObject);
