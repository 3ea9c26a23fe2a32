// GUID services of the stack core. The text form is
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower-case hexadecimal (36
// characters). Stateless and thread-safe.
#pragma once

#include "opcua_statuscodes.h"
#include "opcua_string.h"

// The all-zero GUID.
extern const OpcUa_Guid OpcUa_Guid_Null;

// Bytes a GUID text needs: 36 characters and the NUL.
inline constexpr OpcUa_UInt32 OpcUa_Guid_TextSize = 37;

// Fills *pGuid with a new random GUID; returns pGuid, NULL when pGuid is NULL
// or the platform fails.
OpcUa_Guid* OpcUa_Guid_Create(OpcUa_Guid* pGuid);

// Reads the text form, optionally after one '{' (text after the 36
// characters is ignored). Each group must have exactly its number of
// hexadecimal digits (either case). BadInvalidArgument for a NULL argument,
// an empty text or a malformed one; *pGuid is then the null GUID (when
// given).
[[nodiscard]] OpcUa_StatusCode OpcUa_Guid_FromString(const OpcUa_CharA* text, OpcUa_Guid* pGuid);

// Writes the 36-character text and a NUL into `buffer` (at least 37 bytes);
// returns buffer, NULL when an argument is missing.
OpcUa_CharA* OpcUa_Guid_ToStringBuffer(const OpcUa_Guid* pGuid, OpcUa_CharA* buffer);

// *ppString = a new heap OpcUa_String holding the text (single block; free
// with OpcUa_String_Delete). BadInvalidArgument, BadOutOfMemory (*ppString
// NULL).
[[nodiscard]] OpcUa_StatusCode OpcUa_Guid_ToString(const OpcUa_Guid* pGuid, OpcUa_String** ppString);

// True for the same pointer, or both given with equal bytes.
OpcUa_Boolean OpcUa_Guid_IsEqual(const OpcUa_Guid* a, const OpcUa_Guid* b);
// True for NULL and the all-zero GUID.
OpcUa_Boolean OpcUa_Guid_IsNull(const OpcUa_Guid* pGuid);

// *ppDestination = a new heap copy (free with OpcUa_Memory_Free).
// BadInvalidArgument, BadOutOfMemory (*ppDestination untouched).
[[nodiscard]] OpcUa_StatusCode OpcUa_Guid_Copy(const OpcUa_Guid* pSource, OpcUa_Guid** ppDestination);
