// The encoder interface record through which structures write their fields
// and the channel writes whole messages, the binary encoder that fills it,
// the stream-level writers of the primitive types (also used directly by the
// transports for their headers) and the byte-order converters.
//
// Factory and instance: OpcUa_BinaryEncoder_Create makes a factory; its Open
// makes an instance over one output stream and one message context, through
// which values are written; the factory's Close frees the instance (and
// refuses, with BadInvalidArgument, anything but an opened one: a factory
// passed as its own instance stays whole). Writes
// through a factory fail with BadInvalidState. The factory's Open is
// thread-safe; an instance belongs to one thread.
//
// Every write takes a size pointer last: non-NULL stores the encoded size
// and writes nothing (same checks and codes as writing); NULL writes. A
// failure stops at once; what was written stays on the stream. Successful
// writes return Good. Every slot first checks its required pointers, the
// state's check value and that the record's slot holds itself
// (BadInvalidArgument), then the factory flag (BadInvalidState).
#pragma once

#include "opcua_builtintypes.h"
#include "opcua_encodeableobject.h"
#include "opcua_stream.h"

// These forward declarations leave the four types incomplete here, which is enough because the
// header only passes them by pointer. Code that reads their members has to include their own
// headers.
struct OpcUa_MessageContext;
// Appears only as the namespace table parameter of OpcUa_EncodeableObject_Encode.
struct OpcUa_StringTable;
// Reaches the encoder only as the pType of WriteEnumerated and WriteEnumeratedArray, beside the
// Int32 values themselves.
struct OpcUa_EnumeratedType;
// Used only by the WriteFields slot, where it describes the structure whose fields are walked.
struct OpcUa_StructInfo;

// Declared inline constexpr, so every file that includes the header sees one compile-time UInt32
// with no separate definition needed anywhere.
inline constexpr OpcUa_UInt32 OpcUa_BinaryEncoder_SanityCheck = 0x323278DA;

// A C-style table of function pointers shared by factories and instances. A caller goes through
// the record it holds, as pEncoder->WriteInt32(pEncoder, name, &v, NULL), and hands that same
// record back as the first argument. Each binary slot checks that the slot it was reached through
// still holds that very function. So a record that is copied and then given a different WriteInt32
// is refused with BadInvalidArgument when the binary WriteInt32 is called on it directly.
struct OpcUa_Encoder
{
    // Copying the record by value copies only this pointer, so a copy and its source share one
    // encoder state rather than each getting its own.
    OpcUa_Handle Handle;      // OpcUa_BinaryEncoderState
    OpcUa_Int32  EncoderType; // 0; not read
    // Takes the factory record and yields a new record through ppInstance, which every later write
    // for that stream uses. The stream and context are bound here, so both have to stay usable
    // until that instance is closed, because its writes go to that stream.
    OpcUa_StatusCode (*Open)(OpcUa_Encoder* pFactory, OpcUa_OutputStream* pStream, OpcUa_MessageContext* pContext,
                             OpcUa_Encoder** ppInstance);
    // Pair each Open with this Close on the factory that did the Open. The instance comes by the
    // address of the caller's pointer, not by value.
    OpcUa_StatusCode (*Close)(OpcUa_Encoder* pFactory, OpcUa_Encoder** ppInstance);
    // Takes the address of the caller's pointer, as Close does for the instance, so the slot works
    // on the caller's own variable rather than a copy of it.
    OpcUa_Void (*Delete)(OpcUa_Encoder** ppEncoder);
    // Paired with PopNamespace, which takes only the encoder and so cannot name the URI it drops.
    OpcUa_StatusCode (*PushNamespace)(OpcUa_Encoder* pEncoder, OpcUa_String* pNamespaceUri);
    OpcUa_StatusCode (*PopNamespace)(OpcUa_Encoder* pEncoder);
    // Every write slot has this shape: the encoder, a field name as OpcUa_StringA, the value by
    // pointer, and pSize last. Sizing and then writing is the same call made twice.
    // WriteBoolean(p, name, &b, &n) stores n (one byte in the OPC UA binary encoding) and writes
    // nothing; WriteBoolean(p, name, &b, NULL) then puts that byte on the stream.
    OpcUa_StatusCode (*WriteBoolean)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_Boolean* pValue, OpcUa_Int32* pSize);
    OpcUa_StatusCode (*WriteSByte)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_SByte* pValue, OpcUa_Int32* pSize);
    OpcUa_StatusCode (*WriteByte)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_Byte* pValue, OpcUa_Int32* pSize);
    // Two bytes on the wire, low byte first, so -2 goes out as FE FF.
    OpcUa_StatusCode (*WriteInt16)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_Int16* pValue, OpcUa_Int32* pSize);
    OpcUa_StatusCode (*WriteUInt16)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_UInt16* pValue, OpcUa_Int32* pSize);
    // Four bytes whatever the value, so a size-mode call stores 4; the value 1 goes out as 01 00
    // 00 00.
    OpcUa_StatusCode (*WriteInt32)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_Int32* pValue, OpcUa_Int32* pSize);
    OpcUa_StatusCode (*WriteUInt32)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_UInt32* pValue, OpcUa_Int32* pSize);
    // Eight bytes, low byte first.
    OpcUa_StatusCode (*WriteInt64)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_Int64* pValue, OpcUa_Int32* pSize);
    OpcUa_StatusCode (*WriteUInt64)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_UInt64* pValue, OpcUa_Int32* pSize);
    // The IEEE 754 single-precision bit pattern in four little-endian bytes, so 1.0f (pattern
    // 3F800000) goes out as 00 00 80 3F.
    OpcUa_StatusCode (*WriteFloat)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_Float* pValue, OpcUa_Int32* pSize);
    // Eight bytes of the IEEE 754 double-precision pattern, low byte first.
    OpcUa_StatusCode (*WriteDouble)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_Double* pValue, OpcUa_Int32* pSize);
    // Length-prefixed with an Int32, so "abc" sizes to 4 + 3 = 7 and a null string to 4. Because
    // the size depends on the content, size mode is how a caller learns it without writing.
    OpcUa_StatusCode (*WriteString)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_String* pValue, OpcUa_Int32* pSize);
    // An Int64 in the binary encoding, so size mode stores eight.
    OpcUa_StatusCode (*WriteDateTime)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_DateTime* pValue, OpcUa_Int32* pSize);
    // A fixed 16 bytes: a UInt32 and two UInt16 values, each little-endian, then eight bytes in
    // order.
    OpcUa_StatusCode (*WriteGuid)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_Guid* pValue, OpcUa_Int32* pSize);
    // Sized like a String: an Int32 length then the bytes, so three bytes take 7 and a null one
    // takes 4.
    OpcUa_StatusCode (*WriteByteString)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_ByteString* pValue, OpcUa_Int32* pSize);
    // In the binary encoding an XmlElement is written like a ByteString: an Int32 length and then
    // the bytes of its text.
    OpcUa_StatusCode (*WriteXmlElement)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_XmlElement* pValue, OpcUa_Int32* pSize);
    // The binary NodeId chooses its form from the namespace index and the identifier, so its size
    // varies. Numeric id 5 in namespace 0 fits the two-byte form. The same id in namespace 300
    // needs the full numeric form: an encoding byte, a UInt16 index and a UInt32 id, 7 bytes in
    // all.
    OpcUa_StatusCode (*WriteNodeId)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_NodeId* pValue, OpcUa_Int32* pSize);
    // Written as a NodeId whose encoding byte also flags an optional namespace URI String and an
    // optional UInt32 server index, which follow it when flagged.
    OpcUa_StatusCode (*WriteExpandedNodeId)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_ExpandedNodeId* pValue, OpcUa_Int32* pSize);
    // A UInt32, four bytes.
    OpcUa_StatusCode (*WriteStatusCode)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_StatusCode* pValue, OpcUa_Int32* pSize);
    // An encoding mask byte followed only by the fields it flags. An inner DiagnosticInfo is
    // written the same way, so the nesting depth drives the size.
    OpcUa_StatusCode (*WriteDiagnosticInfo)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_DiagnosticInfo* pValue, OpcUa_Int32* pSize);
    // A mask byte, then only the locale and text strings the mask flags. The locale "en" alone
    // with no text takes 1 + (4 + 2) = 7 bytes.
    OpcUa_StatusCode (*WriteLocalizedText)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_LocalizedText* pValue, OpcUa_Int32* pSize);
    // A UInt16 namespace index and then the name as a String, so index 2 with the name "abc" takes
    // 2 + 7 = 9 bytes.
    OpcUa_StatusCode (*WriteQualifiedName)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_QualifiedName* pValue, OpcUa_Int32* pSize);
    // A NodeId type id, an encoding byte, and then the body, length-prefixed when there is one.
    OpcUa_StatusCode (*WriteExtensionObject)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_ExtensionObject* pValue, OpcUa_Int32* pSize);
    // A mask byte, then the value, status, timestamps and picoseconds that the mask flags, in that
    // order.
    OpcUa_StatusCode (*WriteDataValue)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_DataValue* pValue, OpcUa_Int32* pSize);
    // A type byte whose high bits mark an array and dimensions, then either the single value or an
    // Int32 count and the elements.
    OpcUa_StatusCode (*WriteVariant)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_Variant* pValue, OpcUa_Int32* pSize);
    // pValue is untyped here; pType is what describes the structure it points to.
    OpcUa_StatusCode (*WriteEncodeable)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_Void* pValue,
                                        OpcUa_EncodeableType* pType, OpcUa_Int32* pSize);
    // Written as an Int32 in the binary encoding, four bytes; pType comes along with the value.
    OpcUa_StatusCode (*WriteEnumerated)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_Int32* pValue,
                                        OpcUa_EnumeratedType* pType, OpcUa_Int32* pSize);
    // Arrays take the element pointer and a count instead of a single value. In the binary
    // encoding the count goes first as an Int32, so three Booleans size to 4 + 3 = 7.
    OpcUa_StatusCode (*WriteBooleanArray)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_Boolean* pArray, OpcUa_Int32 count, OpcUa_Int32* pSize);
    OpcUa_StatusCode (*WriteSByteArray)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_SByte* pArray, OpcUa_Int32 count, OpcUa_Int32* pSize);
    // For the same bytes, a Byte array and a ByteString have matching binary forms: an Int32
    // length followed by the bytes.
    OpcUa_StatusCode (*WriteByteArray)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_Byte* pArray, OpcUa_Int32 count, OpcUa_Int32* pSize);
    // Two elements size to 4 + 2 × 2 = 8 bytes.
    OpcUa_StatusCode (*WriteInt16Array)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_Int16* pArray, OpcUa_Int32 count, OpcUa_Int32* pSize);
    OpcUa_StatusCode (*WriteUInt16Array)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_UInt16* pArray, OpcUa_Int32 count, OpcUa_Int32* pSize);
    // Count 3 sizes to 4 + 3 × 4 = 16 bytes.
    OpcUa_StatusCode (*WriteInt32Array)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_Int32* pArray, OpcUa_Int32 count, OpcUa_Int32* pSize);
    OpcUa_StatusCode (*WriteUInt32Array)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_UInt32* pArray, OpcUa_Int32 count, OpcUa_Int32* pSize);
    OpcUa_StatusCode (*WriteInt64Array)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_Int64* pArray, OpcUa_Int32 count, OpcUa_Int32* pSize);
    OpcUa_StatusCode (*WriteUInt64Array)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_UInt64* pArray, OpcUa_Int32 count, OpcUa_Int32* pSize);
    OpcUa_StatusCode (*WriteFloatArray)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_Float* pArray, OpcUa_Int32 count, OpcUa_Int32* pSize);
    OpcUa_StatusCode (*WriteDoubleArray)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_Double* pArray, OpcUa_Int32 count, OpcUa_Int32* pSize);
    // Each element carries its own length, so {"a", "bc"} sizes to 4 + (4 + 1) + (4 + 2) = 15.
    OpcUa_StatusCode (*WriteStringArray)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_String* pArray, OpcUa_Int32 count, OpcUa_Int32* pSize);
    OpcUa_StatusCode (*WriteDateTimeArray)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_DateTime* pArray, OpcUa_Int32 count, OpcUa_Int32* pSize);
    OpcUa_StatusCode (*WriteGuidArray)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_Guid* pArray, OpcUa_Int32 count, OpcUa_Int32* pSize);
    OpcUa_StatusCode (*WriteByteStringArray)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_ByteString* pArray, OpcUa_Int32 count, OpcUa_Int32* pSize);
    OpcUa_StatusCode (*WriteXmlElementArray)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_XmlElement* pArray, OpcUa_Int32 count, OpcUa_Int32* pSize);
    // Each element may take a different NodeId form, so the array's size is the count prefix plus
    // the sum of the elements' own sizes.
    OpcUa_StatusCode (*WriteNodeIdArray)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_NodeId* pArray, OpcUa_Int32 count, OpcUa_Int32* pSize);
    OpcUa_StatusCode (*WriteExpandedNodeIdArray)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_ExpandedNodeId* pArray, OpcUa_Int32 count, OpcUa_Int32* pSize);
    // Four bytes per element after the count, so n codes take 4 + 4n.
    OpcUa_StatusCode (*WriteStatusCodeArray)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_StatusCode* pArray, OpcUa_Int32 count, OpcUa_Int32* pSize);
    OpcUa_StatusCode (*WriteDiagnosticInfoArray)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_DiagnosticInfo* pArray, OpcUa_Int32 count, OpcUa_Int32* pSize);
    // Each element has its own mask byte, so elements with and without a locale differ in size.
    OpcUa_StatusCode (*WriteLocalizedTextArray)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_LocalizedText* pArray, OpcUa_Int32 count, OpcUa_Int32* pSize);
    OpcUa_StatusCode (*WriteQualifiedNameArray)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_QualifiedName* pArray, OpcUa_Int32 count, OpcUa_Int32* pSize);
    OpcUa_StatusCode (*WriteExtensionObjectArray)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_ExtensionObject* pArray, OpcUa_Int32 count, OpcUa_Int32* pSize);
    OpcUa_StatusCode (*WriteDataValueArray)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_DataValue* pArray, OpcUa_Int32 count, OpcUa_Int32* pSize);
    // Each Variant element carries its own type byte, so elements of one array may hold different
    // types.
    OpcUa_StatusCode (*WriteVariantArray)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_Variant* pArray, OpcUa_Int32 count, OpcUa_Int32* pSize);
    // pArray is untyped, like WriteEncodeable's pValue; pType describes each element.
    OpcUa_StatusCode (*WriteEncodeableArray)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_Void* pArray,
                                             OpcUa_Int32 count, OpcUa_EncodeableType* pType, OpcUa_Int32* pSize);
    // Each element is an Int32, so n elements size to 4 + 4n; a count of 2 gives 12.
    OpcUa_StatusCode (*WriteEnumeratedArray)(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName, OpcUa_Int32* pArray,
                                             OpcUa_Int32 count, OpcUa_EnumeratedType* pType, OpcUa_Int32* pSize);
    // The binary encoding id of the type as a namespace-0 NodeId, then the
    // fields. BadNotSupported for a type with a namespace URI; no size mode.
    OpcUa_StatusCode (*WriteMessage)(OpcUa_Encoder* pEncoder, OpcUa_Void* pMessage, OpcUa_EncodeableType* pType);
    // The fast walk: the codec's own writing (pSize NULL) or sizing of a
    // structure's fields, which the structure rule (opcua_typerule.h) takes
    // in place of the slots above, with exactly their results (in size mode
    // *pSize, -1 on failure). Open sets it in the opened record when every
    // slot it copied is the binary encoder's own, else leaves it NULL and the
    // rule writes each field through its slot. Whoever replaces a slot of an
    // opened record sets this NULL as well.
    OpcUa_StatusCode (*WriteFields)(OpcUa_Encoder* pEncoder, const OpcUa_StructInfo* pInfo, OpcUa_Void* pValue,
                                    OpcUa_Int32* pSize);
};

// A new factory into *ppEncoder (NULL first). BadInvalidArgument,
// BadOutOfMemory, the mutex's failure; nothing stays allocated on failure.
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_Create(OpcUa_Encoder** ppEncoder);
// The factory's Close / Delete slot when present; otherwise nothing.
OpcUa_Void OpcUa_Encoder_Close(OpcUa_Encoder* pFactory, OpcUa_Encoder** ppInstance);
// Works through the record's own Delete slot, so it frees whichever encoder implementation the
// record belongs to.
OpcUa_Void OpcUa_Encoder_Delete(OpcUa_Encoder** ppEncoder);

// The binary encoder's operations: the functions its Create puts in the
// record's slots, one per slot, named after it (arguments, checks and results
// as the slot's). Called directly, a writing one takes a record this encoder
// opened, whose slot must still hold that very function (else
// BadInvalidArgument), as through the slot. OpcUa_BinaryEncoder_Delete frees
// only a record that holds this encoder's state and leaves any other alone.
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_Open(OpcUa_Encoder* pFactory, OpcUa_OutputStream* pStream,
                                                        OpcUa_MessageContext* pContext, OpcUa_Encoder** ppInstance);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_Close(OpcUa_Encoder* pFactory, OpcUa_Encoder** ppInstance);
// OpcUa_Encoder_Delete reaches this through a binary factory's Delete slot, so the two calls free
// the same record.
OpcUa_Void OpcUa_BinaryEncoder_Delete(OpcUa_Encoder** ppEncoder);
// A direct call still checks the record's slot. If a caller has put its own function into
// PushNamespace, calling this function on that record returns BadInvalidArgument and does not pass
// over the replacement.
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_PushNamespace(OpcUa_Encoder* pEncoder,
                                                                 OpcUa_String* pNamespaceUri);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_PopNamespace(OpcUa_Encoder* pEncoder);
// The checks run in a fixed order: pointer, check-value and slot checks give BadInvalidArgument
// before the factory flag gives BadInvalidState. So WriteBoolean on a factory with a NULL pValue
// returns BadInvalidArgument.
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteBoolean(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName,
                                                                OpcUa_Boolean* pValue, OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteSByte(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName,
                                                              OpcUa_SByte* pValue, OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteByte(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName,
                                                             OpcUa_Byte* pValue, OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteInt16(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName,
                                                              OpcUa_Int16* pValue, OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteUInt16(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName,
                                                               OpcUa_UInt16* pValue, OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteInt32(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName,
                                                              OpcUa_Int32* pValue, OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteUInt32(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName,
                                                               OpcUa_UInt32* pValue, OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteInt64(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName,
                                                              OpcUa_Int64* pValue, OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteUInt64(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName,
                                                               OpcUa_UInt64* pValue, OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteFloat(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName,
                                                              OpcUa_Float* pValue, OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteDouble(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName,
                                                               OpcUa_Double* pValue, OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteString(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName,
                                                               OpcUa_String* pValue, OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteDateTime(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName,
                                                                 OpcUa_DateTime* pValue, OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteGuid(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName,
                                                             OpcUa_Guid* pValue, OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteByteString(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName,
                                                                   OpcUa_ByteString* pValue, OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteXmlElement(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName,
                                                                   OpcUa_XmlElement* pValue, OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteNodeId(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName,
                                                               OpcUa_NodeId* pValue, OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteExpandedNodeId(OpcUa_Encoder* pEncoder,
                                                                       OpcUa_StringA fieldName,
                                                                       OpcUa_ExpandedNodeId* pValue,
                                                                       OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteStatusCode(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName,
                                                                   OpcUa_StatusCode* pValue, OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteDiagnosticInfo(OpcUa_Encoder* pEncoder,
                                                                       OpcUa_StringA fieldName,
                                                                       OpcUa_DiagnosticInfo* pValue,
                                                                       OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteLocalizedText(OpcUa_Encoder* pEncoder,
                                                                      OpcUa_StringA fieldName,
                                                                      OpcUa_LocalizedText* pValue,
                                                                      OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteQualifiedName(OpcUa_Encoder* pEncoder,
                                                                      OpcUa_StringA fieldName,
                                                                      OpcUa_QualifiedName* pValue,
                                                                      OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteExtensionObject(OpcUa_Encoder* pEncoder,
                                                                        OpcUa_StringA fieldName,
                                                                        OpcUa_ExtensionObject* pValue,
                                                                        OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteDataValue(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName,
                                                                  OpcUa_DataValue* pValue, OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteVariant(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName,
                                                                OpcUa_Variant* pValue, OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteEncodeable(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName,
                                                                   OpcUa_Void* pValue, OpcUa_EncodeableType* pType,
                                                                   OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteEnumerated(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName,
                                                                   OpcUa_Int32* pValue, OpcUa_EnumeratedType* pType,
                                                                   OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteBooleanArray(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName,
                                                                     OpcUa_Boolean* pArray, OpcUa_Int32 count,
                                                                     OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteSByteArray(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName,
                                                                   OpcUa_SByte* pArray, OpcUa_Int32 count,
                                                                   OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteByteArray(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName,
                                                                  OpcUa_Byte* pArray, OpcUa_Int32 count,
                                                                  OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteInt16Array(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName,
                                                                   OpcUa_Int16* pArray, OpcUa_Int32 count,
                                                                   OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteUInt16Array(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName,
                                                                    OpcUa_UInt16* pArray, OpcUa_Int32 count,
                                                                    OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteInt32Array(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName,
                                                                   OpcUa_Int32* pArray, OpcUa_Int32 count,
                                                                   OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteUInt32Array(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName,
                                                                    OpcUa_UInt32* pArray, OpcUa_Int32 count,
                                                                    OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteInt64Array(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName,
                                                                   OpcUa_Int64* pArray, OpcUa_Int32 count,
                                                                   OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteUInt64Array(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName,
                                                                    OpcUa_UInt64* pArray, OpcUa_Int32 count,
                                                                    OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteFloatArray(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName,
                                                                   OpcUa_Float* pArray, OpcUa_Int32 count,
                                                                   OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteDoubleArray(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName,
                                                                    OpcUa_Double* pArray, OpcUa_Int32 count,
                                                                    OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteStringArray(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName,
                                                                    OpcUa_String* pArray, OpcUa_Int32 count,
                                                                    OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteDateTimeArray(OpcUa_Encoder* pEncoder,
                                                                      OpcUa_StringA fieldName, OpcUa_DateTime* pArray,
                                                                      OpcUa_Int32 count, OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteGuidArray(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName,
                                                                  OpcUa_Guid* pArray, OpcUa_Int32 count,
                                                                  OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteByteStringArray(OpcUa_Encoder* pEncoder,
                                                                        OpcUa_StringA fieldName,
                                                                        OpcUa_ByteString* pArray, OpcUa_Int32 count,
                                                                        OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteXmlElementArray(OpcUa_Encoder* pEncoder,
                                                                        OpcUa_StringA fieldName,
                                                                        OpcUa_XmlElement* pArray, OpcUa_Int32 count,
                                                                        OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteNodeIdArray(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName,
                                                                    OpcUa_NodeId* pArray, OpcUa_Int32 count,
                                                                    OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteExpandedNodeIdArray(OpcUa_Encoder* pEncoder,
                                                                            OpcUa_StringA fieldName,
                                                                            OpcUa_ExpandedNodeId* pArray,
                                                                            OpcUa_Int32 count, OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteStatusCodeArray(OpcUa_Encoder* pEncoder,
                                                                        OpcUa_StringA fieldName,
                                                                        OpcUa_StatusCode* pArray, OpcUa_Int32 count,
                                                                        OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteDiagnosticInfoArray(OpcUa_Encoder* pEncoder,
                                                                            OpcUa_StringA fieldName,
                                                                            OpcUa_DiagnosticInfo* pArray,
                                                                            OpcUa_Int32 count, OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteLocalizedTextArray(OpcUa_Encoder* pEncoder,
                                                                           OpcUa_StringA fieldName,
                                                                           OpcUa_LocalizedText* pArray,
                                                                           OpcUa_Int32 count, OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteQualifiedNameArray(OpcUa_Encoder* pEncoder,
                                                                           OpcUa_StringA fieldName,
                                                                           OpcUa_QualifiedName* pArray,
                                                                           OpcUa_Int32 count, OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteExtensionObjectArray(OpcUa_Encoder* pEncoder,
                                                                             OpcUa_StringA fieldName,
                                                                             OpcUa_ExtensionObject* pArray,
                                                                             OpcUa_Int32 count, OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteDataValueArray(OpcUa_Encoder* pEncoder,
                                                                       OpcUa_StringA fieldName,
                                                                       OpcUa_DataValue* pArray, OpcUa_Int32 count,
                                                                       OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteVariantArray(OpcUa_Encoder* pEncoder, OpcUa_StringA fieldName,
                                                                     OpcUa_Variant* pArray, OpcUa_Int32 count,
                                                                     OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteEncodeableArray(OpcUa_Encoder* pEncoder,
                                                                        OpcUa_StringA fieldName, OpcUa_Void* pArray,
                                                                        OpcUa_Int32 count,
                                                                        OpcUa_EncodeableType* pType,
                                                                        OpcUa_Int32* pSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteEnumeratedArray(OpcUa_Encoder* pEncoder,
                                                                        OpcUa_StringA fieldName, OpcUa_Int32* pArray,
                                                                        OpcUa_Int32 count,
                                                                        OpcUa_EnumeratedType* pType,
                                                                        OpcUa_Int32* pSize);
// It has no field name and no pSize, so each call writes. A failure after the type id leaves that
// id, and any fields already written, on the stream.
[[nodiscard]] OpcUa_StatusCode OpcUa_BinaryEncoder_WriteMessage(OpcUa_Encoder* pEncoder, OpcUa_Void* pMessage,
                                                                OpcUa_EncodeableType* pType);

// Encodes one instance of the type (its fields, no type id) to the stream
// with a binary encoder of its own, over a message context of the
// configured limits, the namespace table given (may be NULL when no value
// names a namespace URI) and the stack's type table. BadInvalidArgument for
// a NULL type, instance or stream; else the first failure of the encoder's
// set-up or of the encoding (what was written stays on the stream). The
// stream is neither flushed nor closed.
[[nodiscard]] OpcUa_StatusCode OpcUa_EncodeableObject_Encode(OpcUa_EncodeableType* pType, OpcUa_Void* pInstance,
                                                             OpcUa_StringTable* pNamespaceTable,
                                                             OpcUa_OutputStream* pStream);

// Stream-level writers (little-endian). BadInvalidArgument for a NULL stream
// or value; the stream's Write failure unchanged.
[[nodiscard]] OpcUa_StatusCode OpcUa_Boolean_BinaryEncode(OpcUa_Boolean value, OpcUa_OutputStream* pStream);
// These take the value itself and need no encoder, field name or size pointer; they go straight to
// the stream. The Boolean takes one byte.
[[nodiscard]] OpcUa_StatusCode OpcUa_SByte_BinaryEncode(OpcUa_SByte value, OpcUa_OutputStream* pStream);
[[nodiscard]] OpcUa_StatusCode OpcUa_Byte_BinaryEncode(OpcUa_Byte value, OpcUa_OutputStream* pStream);
[[nodiscard]] OpcUa_StatusCode OpcUa_Int16_BinaryEncode(OpcUa_Int16 value, OpcUa_OutputStream* pStream);
// 258 goes out as 02 01.
[[nodiscard]] OpcUa_StatusCode OpcUa_UInt16_BinaryEncode(OpcUa_UInt16 value, OpcUa_OutputStream* pStream);
// -1 goes out as FF FF FF FF, and 256 as 00 01 00 00.
[[nodiscard]] OpcUa_StatusCode OpcUa_Int32_BinaryEncode(OpcUa_Int32 value, OpcUa_OutputStream* pStream);
// Four bytes, low byte first, with no sign handling, so 0xFFFFFFFF and the Int32 -1 give the same
// bytes.
[[nodiscard]] OpcUa_StatusCode OpcUa_UInt32_BinaryEncode(OpcUa_UInt32 value, OpcUa_OutputStream* pStream);
[[nodiscard]] OpcUa_StatusCode OpcUa_Int64_BinaryEncode(OpcUa_Int64 value, OpcUa_OutputStream* pStream);
// Eight bytes, low byte first, so 1 goes out as 01 followed by seven 00 bytes.
[[nodiscard]] OpcUa_StatusCode OpcUa_UInt64_BinaryEncode(OpcUa_UInt64 value, OpcUa_OutputStream* pStream);
// The IEEE 754 single-precision pattern in four little-endian bytes.
[[nodiscard]] OpcUa_StatusCode OpcUa_Float_BinaryEncode(OpcUa_Float value, OpcUa_OutputStream* pStream);
// The IEEE 754 double-precision pattern in eight little-endian bytes.
[[nodiscard]] OpcUa_StatusCode OpcUa_Double_BinaryEncode(OpcUa_Double value, OpcUa_OutputStream* pStream);
// A null string is the length -1 alone; otherwise the byte length and the
// bytes without a terminating zero.
[[nodiscard]] OpcUa_StatusCode OpcUa_String_BinaryEncode(const OpcUa_String* pValue, OpcUa_OutputStream* pStream);
// Taken by pointer and written as an Int64, eight bytes.
[[nodiscard]] OpcUa_StatusCode OpcUa_DateTime_BinaryEncode(const OpcUa_DateTime* pValue, OpcUa_OutputStream* pStream);
// Taken by pointer and written as a fixed 16 bytes: the leading UInt32 and two UInt16 values
// little-endian, then the last eight bytes in order.
[[nodiscard]] OpcUa_StatusCode OpcUa_Guid_BinaryEncode(const OpcUa_Guid* pValue, OpcUa_OutputStream* pStream);
// Length -1 (no data or a negative length) or the length and the bytes.
[[nodiscard]] OpcUa_StatusCode OpcUa_ByteString_BinaryEncode(const OpcUa_ByteString* pValue,
                                                             OpcUa_OutputStream* pStream);

// Byte-order converters: the host is little-endian, so each copies the
// value's width. BadInvalidArgument for a NULL pointer.
#define OPCUA_DECLARE_WIRE_CONVERTERS(T)                                                                       \
    [[nodiscard]] OpcUa_StatusCode OpcUa_##T##_NativeToWire(OpcUa_##T* pWire, const OpcUa_##T* pNative);       \
    [[nodiscard]] OpcUa_StatusCode OpcUa_##T##_WireToNative(OpcUa_##T* pNative, const OpcUa_##T* pWire);
// Each use declares a pair with the destination first. OPCUA_DECLARE_WIRE_CONVERTERS(UInt16) gives
// OpcUa_UInt16_NativeToWire(OpcUa_UInt16* pWire, const OpcUa_UInt16* pNative) and the matching
// WireToNative. On a little-endian host both directions copy the bytes unchanged, so 0x0102 stays
// 0x0102 and sits in memory as 02 01. The #undef below keeps the macro from reaching files that
// include this header.
OPCUA_DECLARE_WIRE_CONVERTERS(Boolean)
OPCUA_DECLARE_WIRE_CONVERTERS(SByte)
OPCUA_DECLARE_WIRE_CONVERTERS(Byte)
OPCUA_DECLARE_WIRE_CONVERTERS(Int16)
OPCUA_DECLARE_WIRE_CONVERTERS(UInt16)
OPCUA_DECLARE_WIRE_CONVERTERS(Int32)
OPCUA_DECLARE_WIRE_CONVERTERS(UInt32)
OPCUA_DECLARE_WIRE_CONVERTERS(Int64)
OPCUA_DECLARE_WIRE_CONVERTERS(UInt64)
OPCUA_DECLARE_WIRE_CONVERTERS(Float)
OPCUA_DECLARE_WIRE_CONVERTERS(Double)
#undef OPCUA_DECLARE_WIRE_CONVERTERS
