// The OPC UA built-in types that are records: byte strings, node ids,
// qualified names, localized texts, diagnostic infos, extension objects,
// variants and data values, each with initialise, clear, compare and deep
// copy. Strings are opcua_string.h; DateTime and OpcUa_Guid opcua_p_types.h
// with their services in opcua_datetime.h and opcua_guid.h.
//
// Rules for every type here:
//  - Initialize never fails and never allocates; NULL is ignored.
//  - Clear frees everything the record owns and leaves it reusable; NULL is
//    ignored.
//  - Compare returns 0 for equal, and 0 for the same pointer (NULL with NULL
//    included); a NULL on one side gives 1.
//  - CopyTo(source, destination) is deep. The destination must own nothing
//    (initialised, cleared or fresh memory): it is overwritten, not freed. On
//    any failure the destination is left cleared and the failure returned.
// Records are used by one thread at a time.
#pragma once

#include "opcua_p_types.h"
#include "opcua_statuscodes.h"
#include "opcua_string.h"

// ---- ByteString (length -1 null, 0 empty; Data owned) ----
OpcUa_Void OpcUa_ByteString_Initialize(OpcUa_ByteString* pValue);
OpcUa_Void OpcUa_ByteString_Clear(OpcUa_ByteString* pValue);
// Lengths differ: their difference; equal positive lengths: memcmp order;
// otherwise 0 (two null byte strings are equal; empty vs null differ).
OpcUa_Int32 OpcUa_ByteString_Compare(const OpcUa_ByteString* a, const OpcUa_ByteString* b);
// BadInvalidArgument for NULL; BadOutOfMemory.
[[nodiscard]] OpcUa_StatusCode OpcUa_ByteString_CopyTo(const OpcUa_ByteString* pSource,
                                                       OpcUa_ByteString* pDestination);
// Appends the first `length` bytes of the source (length <= 0: all of it) to
// the destination. BadInvalidArgument: a NULL argument, source and
// destination the same record, a destination that is null or empty, a source
// with nothing to append, a length above the source's length, or a result
// longer than 2^31 - 1 bytes. BadOutOfMemory. The destination is unchanged on
// failure.
[[nodiscard]] OpcUa_StatusCode OpcUa_ByteString_Concatenate(const OpcUa_ByteString* pSource,
                                                            OpcUa_ByteString* pDestination, OpcUa_Int32 length);
