// The pieces of an HTTP/1.1 message: one header (name and value), the
// request line, the status line and the header collection of a received
// message. The HTTPS message stream builds requests and parses responses
// from them.
//
// Parsing reads one protocol line that the stream has already cut out
// (without its "\r\n"), given as text and length. Every record filled by
// parsing owns copies of its texts, so it may outlive the line it came from
// (a line assembled from two receive buffers lives in a scratch string).
// Serializing appends text to an OpcUa_Buffer; a buffer that is full passes
// its BadEndOfStream on. Records are used by one thread at a time.
//
// Failures common to every operation: BadInvalidArgument for a missing
// argument or text without the required shape (a failed parse leaves its
// target cleared), BadOutOfMemory.
#pragma once

#include "opcua_buffer.h"
#include "opcua_list.h"
#include "opcua_string.h"

struct OpcUa_HttpsHeader
{
    OpcUa_String Name;
    OpcUa_String Value;
};

struct OpcUa_HttpsRequestLine
{
    OpcUa_String Method;
    OpcUa_String RequestUri;
    OpcUa_String Version;
};

struct OpcUa_HttpsStatusLine
{
    OpcUa_String Version;
    OpcUa_UInt32 StatusCode;
    OpcUa_String Reason;
};

// A list of OpcUa_HttpsHeader* in the order added; it owns the headers.
typedef OpcUa_List OpcUa_HttpsHeaderCollection;

// ---- Header ----------------------------------------------------------------

// Name and value empty.
OpcUa_Void OpcUa_HttpsHeader_Initialize(OpcUa_HttpsHeader* pHeader);
// A new header owning copies of both texts into *ppHeader (NULL on failure).
[[nodiscard]] OpcUa_StatusCode OpcUa_HttpsHeader_Create(const OpcUa_String* pName, const OpcUa_String* pValue,
                                                        OpcUa_HttpsHeader** ppHeader);
OpcUa_Void OpcUa_HttpsHeader_Clear(OpcUa_HttpsHeader* pHeader);
// Clears and frees the header; *ppHeader NULL. NULL is ignored.
OpcUa_Void OpcUa_HttpsHeader_Delete(OpcUa_HttpsHeader** ppHeader);
// "Name: value". The name (before the first ":") must not be empty; blanks
// and tabs after the ":" are skipped; the value is the rest, trailing blanks
// included. A new header into *ppHeader (NULL on failure).
[[nodiscard]] OpcUa_StatusCode OpcUa_HttpsHeader_Parse(const OpcUa_CharA* sLine, OpcUa_UInt32 uLength,
                                                       OpcUa_HttpsHeader** ppHeader);
// Appends name, ": " and the value (when not null); no line end.
[[nodiscard]] OpcUa_StatusCode OpcUa_HttpsHeader_Serialize(const OpcUa_HttpsHeader* pHeader, OpcUa_Buffer* pBuffer);

// ---- Request line ------------------------------------------------------------

// Method and URI empty, version "HTTP/1.1".
OpcUa_Void OpcUa_HttpsRequestLine_Initialize(OpcUa_HttpsRequestLine* pLine);
OpcUa_Void OpcUa_HttpsRequestLine_Clear(OpcUa_HttpsRequestLine* pLine);
// "METHOD URI HTTP/1.1": method and URI non-empty, the version exactly
// "HTTP/1.1".
[[nodiscard]] OpcUa_StatusCode OpcUa_HttpsRequestLine_Parse(const OpcUa_CharA* sText, OpcUa_UInt32 uLength,
                                                            OpcUa_HttpsRequestLine* pLine);
// Appends method, " ", URI, " ", version, "\r\n".
[[nodiscard]] OpcUa_StatusCode OpcUa_HttpsRequestLine_Serialize(const OpcUa_HttpsRequestLine* pLine,
                                                                OpcUa_Buffer* pBuffer);

// ---- Status line -------------------------------------------------------------

// Version "HTTP/1.1", status 200, reason empty.
OpcUa_Void OpcUa_HttpsStatusLine_Initialize(OpcUa_HttpsStatusLine* pLine);
// Clears version and reason, status 0.
OpcUa_Void OpcUa_HttpsStatusLine_Clear(OpcUa_HttpsStatusLine* pLine);
// "HTTP/1.x NNN reason": the version exactly "HTTP/1.1" or "HTTP/1.0", a
// status of exactly three digits and not 0, the second blank present (the
// reason after it may be empty).
[[nodiscard]] OpcUa_StatusCode OpcUa_HttpsStatusLine_Parse(const OpcUa_CharA* sText, OpcUa_UInt32 uLength,
                                                           OpcUa_HttpsStatusLine* pLine);
// Appends the version, " ", the status as at least three digits, " ", the
// reason (when not empty) and "\r\n".
[[nodiscard]] OpcUa_StatusCode OpcUa_HttpsStatusLine_Serialize(const OpcUa_HttpsStatusLine* pLine,
                                                               OpcUa_Buffer* pBuffer);

// ---- Header collection ---------------------------------------------------------

// A new empty collection into *ppCollection.
[[nodiscard]] OpcUa_StatusCode OpcUa_HttpsHeaderCollection_Create(OpcUa_HttpsHeaderCollection** ppCollection);
// Appends the header; the collection takes it (also on failure, when it is
// deleted).
[[nodiscard]] OpcUa_StatusCode OpcUa_HttpsHeaderCollection_AddHeader(OpcUa_HttpsHeaderCollection* pCollection,
                                                                     OpcUa_HttpsHeader* pHeader);
// The first header, in the order added, whose name equals `sName` ignoring
// ASCII letter case (header names are case-insensitive in HTTP). None:
// GoodNoData and *ppHeader NULL.
[[nodiscard]] OpcUa_StatusCode OpcUa_HttpsHeaderCollection_FindHeader(OpcUa_HttpsHeaderCollection* pCollection,
                                                                      const OpcUa_CharA* sName,
                                                                      OpcUa_HttpsHeader** ppHeader);
// Clears *pValue, then gives it the value of the header found as above: a
// copy (bCopy) or a view of the header's text. None: GoodNoData, *pValue
// empty.
[[nodiscard]] OpcUa_StatusCode OpcUa_HttpsHeaderCollection_GetValue(OpcUa_HttpsHeaderCollection* pCollection,
                                                                    const OpcUa_CharA* sName, OpcUa_Boolean bCopy,
                                                                    OpcUa_String* pValue);
// Sets the value of the header (created with copies when missing).
[[nodiscard]] OpcUa_StatusCode OpcUa_HttpsHeaderCollection_SetValue(OpcUa_HttpsHeaderCollection* pCollection,
                                                                    const OpcUa_CharA* sName,
                                                                    const OpcUa_CharA* sValue);
// Deletes every header and the list's elements (the list stays usable).
OpcUa_Void OpcUa_HttpsHeaderCollection_Clear(OpcUa_HttpsHeaderCollection* pCollection);
// Clears and frees the collection; *ppCollection NULL. NULL is ignored.
OpcUa_Void OpcUa_HttpsHeaderCollection_Delete(OpcUa_HttpsHeaderCollection** ppCollection);
// Each header and "\r\n", then a final "\r\n".
[[nodiscard]] OpcUa_StatusCode OpcUa_HttpsHeaderCollection_Serialize(OpcUa_HttpsHeaderCollection* pCollection,
                                                                     OpcUa_Buffer* pBuffer);
// A new collection from "\r\n"-terminated header lines; a line without
// "\r\n" or one that is not a header (an empty one included) fails.
[[nodiscard]] OpcUa_StatusCode OpcUa_HttpsHeaderCollection_Parse(const OpcUa_CharA* sText, OpcUa_UInt32 uLength,
                                                                 OpcUa_HttpsHeaderCollection** ppCollection);
