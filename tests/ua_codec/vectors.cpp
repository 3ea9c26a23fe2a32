/*
 * Decodes one fixture value of a named kind through an already opened decoder, optionally encodes
 * it back, and frees it. Each built-in kind goes through the One template with that type's read,
 * write, initialise and clear functions. A "structure:" kind looks its name up in the known-type
 * table and uses the encodeable calls, and any other kind is read as a whole message. After a
 * failed read, the code reports whether the output still matches a freshly initialised record,
 * using a shared 0xA5 fill pattern.
 */
#include "vectors.h"

#include <cstring>

namespace codec
{
namespace
{

// Fills a fresh record with the same 0xA5 pattern that One uses and then initialises it. The byte
// compare therefore holds only if the failed read left every byte, padding included, as Initialize
// leaves it.
template <typename T>
bool IsInitialised(const T* value, void (*init)(T*))
{
    T fresh;
    std::memset(static_cast<void*>(&fresh), 0xA5, sizeof(fresh)); // as the caller's record below
    init(&fresh);
    return std::memcmp(static_cast<const void*>(&fresh), static_cast<const void*>(value), sizeof(T)) == 0;
}

// Reads into a record pre-filled with 0xA5, so a read that skips initialising shows up in
// IsInitialised. On success with an encoder, it runs the size pass and then the write pass,
// stopping at the first bad status in encodeStatus, and then clears the value. The decode status
// is returned apart from the encode status.
template <typename T>
OpcUa_StatusCode One(OpcUa_Decoder* d, OpcUa_Encoder* e, OpcUa_StatusCode* encodeStatus, bool* initialised,
                     OpcUa_StatusCode (*read)(OpcUa_Decoder*, OpcUa_StringA, T*),
                     OpcUa_StatusCode (*write)(OpcUa_Encoder*, OpcUa_StringA, T*, OpcUa_Int32*),
                     void (*init)(T*), void (*clear)(T*))
{
    T value;
    std::memset(static_cast<void*>(&value), 0xA5, sizeof(value)); // the decoder must initialise it
    OpcUa_StatusCode st = read(d, nullptr, &value);
    // A failed read returns without clear, and the check looks at the record exactly as the
    // decoder left it.
    if (OpcUa_IsBad(st))
    {
        *initialised = IsInitialised(&value, init);
        return st;
    }
    if (e != nullptr)
    {
        OpcUa_Int32 size = -1;
        *encodeStatus = write(e, nullptr, &value, &size);
        if (!OpcUa_IsBad(*encodeStatus))
        {
            *encodeStatus = write(e, nullptr, &value, nullptr);
        }
    }
    clear(&value);
    return st;
}

} // namespace

OpcUa_StatusCode DecodeKind(const std::string& kind, OpcUa_Decoder* d, OpcUa_Encoder* e, OpcUa_StatusCode* encodeStatus,
                            bool* initialised)
{
    *initialised = true;
    *encodeStatus = OpcUa_Good;
    if (kind == "variant")
        return One<OpcUa_Variant>(d, e, encodeStatus, initialised, OpcUa_BinaryDecoder_ReadVariant, OpcUa_BinaryEncoder_WriteVariant,
                                  OpcUa_Variant_Initialize, OpcUa_Variant_Clear);
    if (kind == "datavalue")
        return One<OpcUa_DataValue>(d, e, encodeStatus, initialised, OpcUa_BinaryDecoder_ReadDataValue,
                                    OpcUa_BinaryEncoder_WriteDataValue, OpcUa_DataValue_Initialize, OpcUa_DataValue_Clear);
    if (kind == "diagnosticinfo")
        return One<OpcUa_DiagnosticInfo>(d, e, encodeStatus, initialised, OpcUa_BinaryDecoder_ReadDiagnosticInfo,
                                         OpcUa_BinaryEncoder_WriteDiagnosticInfo, OpcUa_DiagnosticInfo_Initialize,
                                         OpcUa_DiagnosticInfo_Clear);
    if (kind == "nodeid")
        return One<OpcUa_NodeId>(d, e, encodeStatus, initialised, OpcUa_BinaryDecoder_ReadNodeId, OpcUa_BinaryEncoder_WriteNodeId,
                                 OpcUa_NodeId_Initialize, OpcUa_NodeId_Clear);
    if (kind == "expandednodeid")
        return One<OpcUa_ExpandedNodeId>(d, e, encodeStatus, initialised, OpcUa_BinaryDecoder_ReadExpandedNodeId,
                                         OpcUa_BinaryEncoder_WriteExpandedNodeId, OpcUa_ExpandedNodeId_Initialize,
                                         OpcUa_ExpandedNodeId_Clear);
    if (kind == "localizedtext")
        return One<OpcUa_LocalizedText>(d, e, encodeStatus, initialised, OpcUa_BinaryDecoder_ReadLocalizedText,
                                        OpcUa_BinaryEncoder_WriteLocalizedText, OpcUa_LocalizedText_Initialize,
                                        OpcUa_LocalizedText_Clear);
    if (kind == "qualifiedname")
        return One<OpcUa_QualifiedName>(d, e, encodeStatus, initialised, OpcUa_BinaryDecoder_ReadQualifiedName,
                                        OpcUa_BinaryEncoder_WriteQualifiedName, OpcUa_QualifiedName_Initialize,
                                        OpcUa_QualifiedName_Clear);
    if (kind == "extensionobject")
        return One<OpcUa_ExtensionObject>(d, e, encodeStatus, initialised, OpcUa_BinaryDecoder_ReadExtensionObject,
                                          OpcUa_BinaryEncoder_WriteExtensionObject, OpcUa_ExtensionObject_Initialize,
                                          OpcUa_ExtensionObject_Clear);
    if (kind.rfind("structure:", 0) == 0)
    {
        // "structure:" is 10 characters, so "structure:Foo" leaves "Foo".
        std::string name = kind.substr(10);
        OpcUa_EncodeableType* type = nullptr;
        // The known-type table ends with a null entry; if names repeat, the last match wins.
        for (const OpcUa_EncodeableType* const* t = OpcUa_KnownTypes; *t != nullptr; ++t)
        {
            if (name == (*t)->TypeName) type = const_cast<OpcUa_EncodeableType*>(*t);
        }
        if (type == nullptr) return OpcUa_BadNotFound;
        void* object = nullptr;
        OpcUa_StatusCode st = OpcUa_EncodeableObject_Create(type, &object);
        if (OpcUa_IsBad(st)) return st;
        st = OpcUa_BinaryDecoder_ReadEncodeable(d, nullptr, type, object);
        if (!OpcUa_IsBad(st) && e != nullptr)
        {
            OpcUa_Int32 size = -1;
            *encodeStatus = OpcUa_BinaryEncoder_WriteEncodeable(e, nullptr, object, type, &size);
            if (!OpcUa_IsBad(*encodeStatus)) *encodeStatus = OpcUa_BinaryEncoder_WriteEncodeable(e, nullptr, object, type, nullptr);
        }
        OpcUa_EncodeableObject_Delete(type, &object);
        return st;
    }
    // message
    OpcUa_EncodeableType* type = nullptr;
    // A non-null start value lets the check below see whether a failed ReadMessage reset the
    // output to null.
    void* message = reinterpret_cast<void*>(1);
    OpcUa_StatusCode st = OpcUa_BinaryDecoder_ReadMessage(d, &type, &message);
    if (OpcUa_IsBad(st))
    {
        *initialised = type == nullptr && message == nullptr;
        return st;
    }
    // Messages get no size pass here; WriteMessage is called once.
    if (e != nullptr)
    {
        *encodeStatus = OpcUa_BinaryEncoder_WriteMessage(e, message, type);
    }
    // The message is deleted through the type the decoder reported.
    OpcUa_EncodeableObject_Delete(type, &message);
    return st;
}

} // namespace codec
