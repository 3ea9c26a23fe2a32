// HTTP message pieces: headers, request and status lines, the header
// collection.
#include "opcua_httpsmessage.h"

#include <cstdio>
#include <cstring>

#include "opcua_memory.h"
#include "opcua_trace.h"

namespace {

// Every record starts with this version. A request line accepts only this version, and a status
// line accepts this one or kVersion10.
constexpr const OpcUa_CharA* kVersion11 = "HTTP/1.1";
constexpr const OpcUa_CharA* kVersion10 = "HTTP/1.0";

// Makes `target` own a copy of `length` bytes of `text`.
OpcUa_StatusCode CopyText(OpcUa_String* target, const OpcUa_CharA* text, OpcUa_UInt32 length)
{
    (void)OpcUa_String_Clear(target);
    // With length 0 the caller's text is never passed on, so a null or unterminated `text` is
    // accepted here; the target is attached to the one-byte empty text instead.
    if (length == 0)
    {
        static OpcUa_CharA empty[1] = {'\0'};
        return OpcUa_String_AttachToString(empty, 0, 0, OpcUa_True, OpcUa_True, target);
    }
    return OpcUa_String_AttachToString(const_cast<OpcUa_CharA*>(text), static_cast<OpcUa_Int32>(length), 0,
                                       OpcUa_True, OpcUa_True, target);
}

// A zero length skips the buffer call, so empty pieces add nothing and report Good.
OpcUa_StatusCode Append(OpcUa_Buffer* buffer, const OpcUa_CharA* text, OpcUa_UInt32 length)
{
    if (length == 0)
    {
        return OpcUa_Good;
    }
    return OpcUa_Buffer_Write(buffer, reinterpret_cast<const OpcUa_Byte*>(text), length);
}

// A string without raw text adds nothing and is not an error. Otherwise StrSize bytes are written,
// with no terminator.
OpcUa_StatusCode AppendString(OpcUa_Buffer* buffer, const OpcUa_String* text)
{
    const OpcUa_CharA* raw = OpcUa_String_GetRawString(text);
    return raw == nullptr ? OpcUa_Good : Append(buffer, raw, OpcUa_String_StrSize(text));
}

// The text must be NUL-terminated; only literal separators are passed here.
OpcUa_StatusCode AppendC(OpcUa_Buffer* buffer, const OpcUa_CharA* text)
{
    return Append(buffer, text, static_cast<OpcUa_UInt32>(std::strlen(text)));
}

// Position of the first `c` in text[from, length), or length.
OpcUa_UInt32 Find(const OpcUa_CharA* text, OpcUa_UInt32 length, OpcUa_UInt32 from, OpcUa_CharA c)
{
    // Returning `length` for "not found" lets callers test `pos < length` without a separate flag.
    // A `from` at or past `length` returns `length` at once.
    for (OpcUa_UInt32 i = from; i < length; ++i)
    {
        if (text[i] == c)
        {
            return i;
        }
    }
    return length;
}

// The lengths are compared first, so memcmp stays inside both texts and a longer text such as
// "HTTP/1.10" does not match.
bool Equals(const OpcUa_CharA* text, OpcUa_UInt32 length, const OpcUa_CharA* constant)
{
    return std::strlen(constant) == length && std::memcmp(text, constant, length) == 0;
}

// Only A-Z are folded; every other byte must match exactly. For example, "content-length" equals
// "Content-Length", but "Content_Length" does not.
bool EqualsIgnoreCase(const OpcUa_CharA* a, OpcUa_UInt32 length, const OpcUa_CharA* b)
{
    if (std::strlen(b) != length)
    {
        return false;
    }
    for (OpcUa_UInt32 i = 0; i < length; ++i)
    {
        OpcUa_CharA x = a[i];
        OpcUa_CharA y = b[i];
        if (x >= 'A' && x <= 'Z')
        {
            x = static_cast<OpcUa_CharA>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z')
        {
            y = static_cast<OpcUa_CharA>(y - 'A' + 'a');
        }
        if (x != y)
        {
            return false;
        }
    }
    return true;
}

} // namespace

// ---- Header ----------------------------------------------------------------

OpcUa_Void OpcUa_HttpsHeader_Initialize(OpcUa_HttpsHeader* pHeader)
{
    if (pHeader != nullptr)
    {
        (void)OpcUa_String_Initialize(&pHeader->Name);
        (void)OpcUa_String_Initialize(&pHeader->Value);
    }
}

OpcUa_StatusCode OpcUa_HttpsHeader_Create(const OpcUa_String* pName, const OpcUa_String* pValue,
                                          OpcUa_HttpsHeader** ppHeader)
{
    // The output is cleared before the other argument checks, so the caller sees NULL after any
    // failure.
    OpcUa_ReturnErrorIfArgumentNull(ppHeader);
    *ppHeader = nullptr;
    OpcUa_ReturnErrorIfArgumentNull(pName);
    OpcUa_ReturnErrorIfArgumentNull(pValue);
    auto* header = static_cast<OpcUa_HttpsHeader*>(OpcUa_Memory_Alloc(sizeof(OpcUa_HttpsHeader)));
    OpcUa_ReturnErrorIfAllocFailed(header);
    OpcUa_HttpsHeader_Initialize(header);
    const OpcUa_CharA* name = OpcUa_String_GetRawString(pName);
    const OpcUa_CharA* value = OpcUa_String_GetRawString(pValue);
    // A string without raw text stands as "" with its own StrSize, so a null name or value becomes
    // an empty copy rather than a failure.
    OpcUa_StatusCode status = CopyText(&header->Name, name != nullptr ? name : "", OpcUa_String_StrSize(pName));
    if (OpcUa_IsGood(status))
    {
        status = CopyText(&header->Value, value != nullptr ? value : "", OpcUa_String_StrSize(pValue));
    }
    // Delete frees whichever copies were already made, so a half-built header never leaks.
    if (OpcUa_IsBad(status))
    {
        OpcUa_HttpsHeader_Delete(&header);
        return status;
    }
    *ppHeader = header;
    return OpcUa_Good;
}

OpcUa_Void OpcUa_HttpsHeader_Clear(OpcUa_HttpsHeader* pHeader)
{
    if (pHeader != nullptr)
    {
        (void)OpcUa_String_Clear(&pHeader->Name);
        (void)OpcUa_String_Clear(&pHeader->Value);
    }
}

OpcUa_Void OpcUa_HttpsHeader_Delete(OpcUa_HttpsHeader** ppHeader)
{
    if (ppHeader == nullptr || *ppHeader == nullptr)
    {
        return;
    }
    OpcUa_HttpsHeader_Clear(*ppHeader);
    OpcUa_Memory_Free(*ppHeader);
    *ppHeader = nullptr;
}

OpcUa_StatusCode OpcUa_HttpsHeader_Parse(const OpcUa_CharA* sLine, OpcUa_UInt32 uLength, OpcUa_HttpsHeader** ppHeader)
{
    // The output is cleared first so every failure path leaves *ppHeader NULL.
    OpcUa_ReturnErrorIfArgumentNull(ppHeader);
    *ppHeader = nullptr;
    if (sLine == nullptr || uLength == 0)
    {
        return OpcUa_BadInvalidArgument;
    }
    const OpcUa_UInt32 colon = Find(sLine, uLength, 0, ':');
    // Rejects a line with no colon and a line that starts with one (an empty name, as in ": x").
    if (colon == uLength || colon == 0)
    {
        return OpcUa_BadInvalidArgument;
    }
    // Skips blanks and tabs after the colon. For "Host:  a:80", the colon is at 4, the value
    // starts at 7 and is "a:80"; later colons stay in the value.
    OpcUa_UInt32 value = colon + 1;
    while (value < uLength && (sLine[value] == ' ' || sLine[value] == '\t'))
    {
        ++value;
    }
    auto* header = static_cast<OpcUa_HttpsHeader*>(OpcUa_Memory_Alloc(sizeof(OpcUa_HttpsHeader)));
    OpcUa_ReturnErrorIfAllocFailed(header);
    OpcUa_HttpsHeader_Initialize(header);
    OpcUa_StatusCode status = CopyText(&header->Name, sLine, colon);
    if (OpcUa_IsGood(status))
    {
        // The value runs to the end of the line, so trailing blanks are kept. A line ending at the
        // colon gives an empty value.
        status = CopyText(&header->Value, sLine + value, uLength - value);
    }
    if (OpcUa_IsBad(status))
    {
        OpcUa_HttpsHeader_Delete(&header);
        return status;
    }
    *ppHeader = header;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_HttpsHeader_Serialize(const OpcUa_HttpsHeader* pHeader, OpcUa_Buffer* pBuffer)
{
    OpcUa_ReturnErrorIfArgumentNull(pHeader);
    OpcUa_ReturnErrorIfArgumentNull(pBuffer);
    OpcUa_StatusCode status = AppendString(pBuffer, &pHeader->Name);
    if (OpcUa_IsGood(status))
    {
        status = AppendC(pBuffer, ": ");
    }
    // A null value writes just "Name: ".
    if (OpcUa_IsGood(status) && !OpcUa_String_IsNull(&pHeader->Value))
    {
        status = AppendString(pBuffer, &pHeader->Value);
    }
    if (OpcUa_IsBad(status))
    {
        OpcUa_Trace(OpcUa_TraceLevel_Error, "OpcUa_HttpsHeader_Serialize: Could not serialize HTTP header. (0x%08X)\n",
                    status);
    }
    return status;
}

// ---- Request line ------------------------------------------------------------

OpcUa_Void OpcUa_HttpsRequestLine_Initialize(OpcUa_HttpsRequestLine* pLine)
{
    if (pLine != nullptr)
    {
        (void)OpcUa_String_Initialize(&pLine->Method);
        (void)OpcUa_String_Initialize(&pLine->RequestUri);
        (void)OpcUa_String_Initialize(&pLine->Version);
        (void)OpcUa_String_AttachReadOnly(&pLine->Version, kVersion11);
    }
}

OpcUa_Void OpcUa_HttpsRequestLine_Clear(OpcUa_HttpsRequestLine* pLine)
{
    if (pLine != nullptr)
    {
        (void)OpcUa_String_Clear(&pLine->Method);
        (void)OpcUa_String_Clear(&pLine->RequestUri);
        (void)OpcUa_String_Clear(&pLine->Version);
    }
}

OpcUa_StatusCode OpcUa_HttpsRequestLine_Parse(const OpcUa_CharA* sText, OpcUa_UInt32 uLength,
                                              OpcUa_HttpsRequestLine* pLine)
{
    if (sText == nullptr || uLength == 0 || pLine == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsRequestLine_Parse: %.*s\n", static_cast<int>(uLength), sText);
    // Initializing first gives the record version "HTTP/1.1". That version is never replaced,
    // because no other version is accepted.
    OpcUa_HttpsRequestLine_Initialize(pLine);
    const OpcUa_UInt32 first = Find(sText, uLength, 0, ' ');
    // The second blank is searched only when a first one exists. For "POST /ua HTTP/1.1", first is
    // 4 and second is 8, the version text starts at 9 and has length 8.
    const OpcUa_UInt32 second = first < uLength ? Find(sText, uLength, first + 1, ' ') : uLength;
    OpcUa_StatusCode status = OpcUa_BadInvalidArgument;
    // `first > 0` rejects an empty method, and `second > first + 1` rejects an empty URI. The
    // exact version comparison also rejects a third blank or trailing text.
    if (first > 0 && second < uLength && second > first + 1 &&
        Equals(sText + second + 1, uLength - second - 1, kVersion11))
    {
        status = CopyText(&pLine->Method, sText, first);
        if (OpcUa_IsGood(status))
        {
            status = CopyText(&pLine->RequestUri, sText + first + 1, second - first - 1);
        }
    }
    // Any failure, shape or copy, leaves method and URI cleared.
    if (OpcUa_IsBad(status))
    {
        OpcUa_HttpsRequestLine_Clear(pLine);
    }
    return status;
}

OpcUa_StatusCode OpcUa_HttpsRequestLine_Serialize(const OpcUa_HttpsRequestLine* pLine, OpcUa_Buffer* pBuffer)
{
    OpcUa_ReturnErrorIfArgumentNull(pLine);
    OpcUa_ReturnErrorIfArgumentNull(pBuffer);
    // Each append stops at the first failure, such as BadEndOfStream from a full buffer. The
    // pieces already written stay in the buffer.
    OpcUa_ReturnErrorIfBad(AppendString(pBuffer, &pLine->Method));
    OpcUa_ReturnErrorIfBad(AppendC(pBuffer, " "));
    OpcUa_ReturnErrorIfBad(AppendString(pBuffer, &pLine->RequestUri));
    OpcUa_ReturnErrorIfBad(AppendC(pBuffer, " "));
    OpcUa_ReturnErrorIfBad(AppendString(pBuffer, &pLine->Version));
    return AppendC(pBuffer, "\r\n");
}

// ---- Status line -------------------------------------------------------------

OpcUa_Void OpcUa_HttpsStatusLine_Initialize(OpcUa_HttpsStatusLine* pLine)
{
    if (pLine != nullptr)
    {
        (void)OpcUa_String_Initialize(&pLine->Version);
        (void)OpcUa_String_AttachReadOnly(&pLine->Version, kVersion11);
        // 200 is only a default for a record that is built rather than parsed. Parse overwrites it
        // or clears it to 0.
        pLine->StatusCode = 200;
        (void)OpcUa_String_Initialize(&pLine->Reason);
    }
}

OpcUa_Void OpcUa_HttpsStatusLine_Clear(OpcUa_HttpsStatusLine* pLine)
{
    if (pLine != nullptr)
    {
        (void)OpcUa_String_Clear(&pLine->Version);
        (void)OpcUa_String_Clear(&pLine->Reason);
        pLine->StatusCode = 0;
    }
}

OpcUa_StatusCode OpcUa_HttpsStatusLine_Parse(const OpcUa_CharA* sText, OpcUa_UInt32 uLength,
                                             OpcUa_HttpsStatusLine* pLine)
{
    if (sText == nullptr || uLength == 0 || pLine == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_HttpsStatusLine_Initialize(pLine);
    const OpcUa_UInt32 first = Find(sText, uLength, 0, ' ');
    const OpcUa_UInt32 second = first < uLength ? Find(sText, uLength, first + 1, ' ') : uLength;
    OpcUa_StatusCode status = OpcUa_BadInvalidArgument;
    // Exactly three digits: atoi would take "1x3" as 1 and " 42" as 42.
    const bool digits = second == first + 4 && sText[first + 1] >= '0' && sText[first + 1] <= '9' &&
                        sText[first + 2] >= '0' && sText[first + 2] <= '9' && sText[first + 3] >= '0' &&
                        sText[first + 3] <= '9';
    // The version must be exactly "HTTP/1.1" or "HTTP/1.0", and the second blank must exist even
    // when the reason is empty.
    if (first > 0 && second < uLength && digits &&
        (Equals(sText, first, kVersion11) || Equals(sText, first, kVersion10)))
    {
        // For "HTTP/1.1 404 Not Found", first is 8, second is 12, the code is 4*100+0*10+4 = 404
        // and the reason is "Not Found".
        const OpcUa_UInt32 code = static_cast<OpcUa_UInt32>((sText[first + 1] - '0') * 100 +
                                                            (sText[first + 2] - '0') * 10 + (sText[first + 3] - '0'));
        // "000" passes the digit test but is rejected here, so a parsed status is never 0.
        if (code != 0)
        {
            pLine->StatusCode = code;
            status = CopyText(&pLine->Version, sText, first);
            if (OpcUa_IsGood(status))
            {
                status = CopyText(&pLine->Reason, sText + second + 1, uLength - second - 1);
            }
        }
    }
    // Clear sets StatusCode to 0, so a failed parse never shows the default 200.
    if (OpcUa_IsBad(status))
    {
        OpcUa_HttpsStatusLine_Clear(pLine);
        return status;
    }
    // `first` and `second` are still valid here, because this point is reached only after the
    // shape checks passed.
    OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsStatusLine_Parse: Version %.*s; Status %u; Reason %.*s;\n",
                static_cast<int>(first), sText, pLine->StatusCode, static_cast<int>(uLength - second - 1),
                sText + second + 1);
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_HttpsStatusLine_Serialize(const OpcUa_HttpsStatusLine* pLine, OpcUa_Buffer* pBuffer)
{
    OpcUa_ReturnErrorIfArgumentNull(pLine);
    OpcUa_ReturnErrorIfArgumentNull(pBuffer);
    // Sixteen bytes hold two blanks, the ten digits of the largest 32-bit value and the
    // terminator.
    OpcUa_CharA code[16];
    // %.3u pads to at least three digits: 200 gives " 200 ", 5 gives " 005 ". `n` excludes the
    // terminator, so only the text is appended.
    const int n = std::snprintf(code, sizeof(code), " %.3u ", pLine->StatusCode);
    OpcUa_ReturnErrorIfBad(AppendString(pBuffer, &pLine->Version));
    OpcUa_ReturnErrorIfBad(Append(pBuffer, code, static_cast<OpcUa_UInt32>(n)));
    // A null reason is skipped, leaving "HTTP/1.1 200 " followed by the line end.
    if (!OpcUa_String_IsNull(&pLine->Reason))
    {
        OpcUa_ReturnErrorIfBad(AppendString(pBuffer, &pLine->Reason));
    }
    return AppendC(pBuffer, "\r\n");
}

// ---- Header collection ---------------------------------------------------------

OpcUa_StatusCode OpcUa_HttpsHeaderCollection_Create(OpcUa_HttpsHeaderCollection** ppCollection)
{
    return OpcUa_List_Create(ppCollection);
}

OpcUa_StatusCode OpcUa_HttpsHeaderCollection_AddHeader(OpcUa_HttpsHeaderCollection* pCollection,
                                                       OpcUa_HttpsHeader* pHeader)
{
    // The header is deleted even when the arguments are invalid, so after this call the caller
    // never owns it.
    if (pCollection == nullptr || pHeader == nullptr)
    {
        OpcUa_HttpsHeader_Delete(&pHeader);
        return OpcUa_BadInvalidArgument;
    }
    // Width and precision both equal the string size, so the non-terminated texts print with their
    // exact lengths.
    OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsHeaderCollection_AddHeader: %*.*s: %*.*s\n",
                static_cast<int>(OpcUa_String_StrSize(&pHeader->Name)),
                static_cast<int>(OpcUa_String_StrSize(&pHeader->Name)), OpcUa_String_GetRawString(&pHeader->Name),
                static_cast<int>(OpcUa_String_StrSize(&pHeader->Value)),
                static_cast<int>(OpcUa_String_StrSize(&pHeader->Value)), OpcUa_String_GetRawString(&pHeader->Value));
    OpcUa_StatusCode status = OpcUa_List_AddElementToEnd(pCollection, pHeader);
    // A failed append deletes the header, which keeps the rule that the collection takes the
    // header in every case.
    if (OpcUa_IsBad(status))
    {
        OpcUa_HttpsHeader_Delete(&pHeader);
    }
    return status;
}

OpcUa_StatusCode OpcUa_HttpsHeaderCollection_FindHeader(OpcUa_HttpsHeaderCollection* pCollection,
                                                        const OpcUa_CharA* sName, OpcUa_HttpsHeader** ppHeader)
{
    OpcUa_ReturnErrorIfArgumentNull(ppHeader);
    *ppHeader = nullptr;
    // An empty name is rejected rather than searched for.
    if (pCollection == nullptr || sName == nullptr || sName[0] == '\0')
    {
        return OpcUa_BadInvalidArgument;
    }
    // This is a linear scan in the order added. With duplicate names, the earliest header wins.
    for (OpcUa_ListElement* e = pCollection->firstElement; e != nullptr; e = e->nextElement)
    {
        auto* header = static_cast<OpcUa_HttpsHeader*>(e->data);
        const OpcUa_CharA* name = OpcUa_String_GetRawString(&header->Name);
        if (name != nullptr && EqualsIgnoreCase(name, OpcUa_String_StrSize(&header->Name), sName))
        {
            *ppHeader = header;
            return OpcUa_Good;
        }
    }
    // GoodNoData counts as Good, so callers must check the header pointer, not only the status.
    return OpcUa_GoodNoData;
}

OpcUa_StatusCode OpcUa_HttpsHeaderCollection_GetValue(OpcUa_HttpsHeaderCollection* pCollection,
                                                      const OpcUa_CharA* sName, OpcUa_Boolean bCopy,
                                                      OpcUa_String* pValue)
{
    OpcUa_ReturnErrorIfArgumentNull(pValue);
    (void)OpcUa_String_Clear(pValue);
    OpcUa_HttpsHeader* header = nullptr;
    OpcUa_StatusCode status = OpcUa_HttpsHeaderCollection_FindHeader(pCollection, sName, &header);
    // `header == nullptr` catches the GoodNoData case and returns it with *pValue left empty.
    if (OpcUa_IsBad(status) || header == nullptr)
    {
        return status;
    }
    if (bCopy)
    {
        return OpcUa_String_StrnCpy(pValue, &header->Value, OpcUa_String_All);
    }
    // A shallow copy shares the header's text, so it is valid only while the header lives and
    // keeps its value.
    return OpcUa_String_ShallowCopy(pValue, &header->Value);
}

OpcUa_StatusCode OpcUa_HttpsHeaderCollection_SetValue(OpcUa_HttpsHeaderCollection* pCollection,
                                                      const OpcUa_CharA* sName, const OpcUa_CharA* sValue)
{
    if (pCollection == nullptr || sName == nullptr || sName[0] == '\0' || sValue == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_HttpsHeader* header = nullptr;
    OpcUa_ReturnErrorIfBad(OpcUa_HttpsHeaderCollection_FindHeader(pCollection, sName, &header));
    // A missing header is created, so a first SetValue for a name appends at the end of the list.
    if (header == nullptr)
    {
        OpcUa_String name;
        OpcUa_String value;
        (void)OpcUa_String_Initialize(&name);
        (void)OpcUa_String_Initialize(&value);
        (void)OpcUa_String_AttachReadOnly(&name, sName);
        // An empty sValue is left unattached. Create then sees no raw text and copies an empty
        // value.
        if (sValue[0] != '\0')
        {
            (void)OpcUa_String_AttachReadOnly(&value, sValue);
        }
        // Create copies both texts, so `sName` and `sValue` need not outlive the call.
        OpcUa_ReturnErrorIfBad(OpcUa_HttpsHeader_Create(&name, &value, &header));
        return OpcUa_HttpsHeaderCollection_AddHeader(pCollection, header);
    }
    OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsHeaderCollection_SetValue: %.*s: %.*s\n",
                static_cast<int>(OpcUa_String_StrSize(&header->Name)), OpcUa_String_GetRawString(&header->Name),
                static_cast<int>(OpcUa_String_StrSize(&header->Value)), OpcUa_String_GetRawString(&header->Value));
    OpcUa_String value;
    (void)OpcUa_String_Initialize(&value);
    // The new value is built before the old one is cleared, so a failed copy leaves the header
    // unchanged.
    OpcUa_ReturnErrorIfBad(CopyText(&value, sValue, static_cast<OpcUa_UInt32>(std::strlen(sValue))));
    (void)OpcUa_String_Clear(&header->Value);
    // The struct assignment hands ownership of the new copy to the header. The local string is not
    // cleared afterward.
    header->Value = value;
    return OpcUa_Good;
}

OpcUa_Void OpcUa_HttpsHeaderCollection_Clear(OpcUa_HttpsHeaderCollection* pCollection)
{
    if (pCollection == nullptr)
    {
        return;
    }
    // Removing the first element on each pass until the list is empty deletes every header and
    // list element; the list object itself remains.
    while (pCollection->firstElement != nullptr)
    {
        auto* header = static_cast<OpcUa_HttpsHeader*>(OpcUa_List_RemoveFirstElement(pCollection));
        OpcUa_HttpsHeader_Delete(&header);
    }
}

OpcUa_Void OpcUa_HttpsHeaderCollection_Delete(OpcUa_HttpsHeaderCollection** ppCollection)
{
    if (ppCollection == nullptr || *ppCollection == nullptr)
    {
        return;
    }
    // The headers are deleted before the list, because List_Delete frees only the list itself.
    OpcUa_HttpsHeaderCollection_Clear(*ppCollection);
    OpcUa_List_Delete(ppCollection);
}

OpcUa_StatusCode OpcUa_HttpsHeaderCollection_Serialize(OpcUa_HttpsHeaderCollection* pCollection,
                                                       OpcUa_Buffer* pBuffer)
{
    OpcUa_ReturnErrorIfArgumentNull(pCollection);
    OpcUa_ReturnErrorIfArgumentNull(pBuffer);
    for (OpcUa_ListElement* e = pCollection->firstElement; e != nullptr; e = e->nextElement)
    {
        OpcUa_ReturnErrorIfBad(OpcUa_HttpsHeader_Serialize(static_cast<OpcUa_HttpsHeader*>(e->data), pBuffer));
        // Each header gets its own "\r\n". The final one after the loop ends the header block, so
        // an empty collection writes just "\r\n".
        OpcUa_ReturnErrorIfBad(AppendC(pBuffer, "\r\n"));
    }
    return AppendC(pBuffer, "\r\n");
}

OpcUa_StatusCode OpcUa_HttpsHeaderCollection_Parse(const OpcUa_CharA* sText, OpcUa_UInt32 uLength,
                                                   OpcUa_HttpsHeaderCollection** ppCollection)
{
    OpcUa_ReturnErrorIfArgumentNull(ppCollection);
    *ppCollection = nullptr;
    OpcUa_ReturnErrorIfArgumentNull(sText);
    OpcUa_HttpsHeaderCollection* collection = nullptr;
    OpcUa_ReturnErrorIfBad(OpcUa_HttpsHeaderCollection_Create(&collection));
    OpcUa_StatusCode status = OpcUa_Good;
    OpcUa_UInt32 start = 0;
    // Empty text (uLength 0) never enters the loop and gives an empty collection with Good.
    while (start < uLength && OpcUa_IsGood(status))
    {
        OpcUa_UInt32 end = start;
        // Scans for "\r\n". For "A: 1\r\nB: 2\r\n" (length 12), the first line ends at 4 and the
        // next starts at 6; the second ends at 10 and the next start is 12, which ends the loop.
        while (end + 1 < uLength && !(sText[end] == '\r' && sText[end + 1] == '\n'))
        {
            ++end;
        }
        // No "\r\n" before the end of the text means the last line is unterminated, and the whole
        // parse fails.
        if (end + 1 >= uLength)
        {
            status = OpcUa_BadInvalidArgument; // no line end
            break;
        }
        OpcUa_HttpsHeader* header = nullptr;
        // An empty line ("\r\n") reaches Header_Parse with length 0 and fails there, so the caller
        // must pass the text without the blank line that ends the block.
        status = OpcUa_HttpsHeader_Parse(sText + start, end - start, &header);
        if (OpcUa_IsGood(status))
        {
            // AddHeader takes the header, so a failure here needs no separate delete.
            status = OpcUa_HttpsHeaderCollection_AddHeader(collection, header);
        }
        start = end + 2;
    }
    if (OpcUa_IsBad(status))
    {
        // Deleting the collection frees every header added before the failure.
        OpcUa_HttpsHeaderCollection_Delete(&collection);
        return status;
    }
    *ppCollection = collection;
    return OpcUa_Good;
}
