// The platform layer's own functions over byte strings and keys (used by the
// socket, crypto and PKI code of the platform instead of the stack core's).
// Records are used by one thread at a time.
#pragma once

#include "opcua_statuscodes.h"

// Length -1, Data NULL. NULL is ignored.
OpcUa_Void OpcUa_P_ByteString_Initialize(OpcUa_ByteString* pValue);
// Frees Data, length -1. NULL is ignored.
OpcUa_Void OpcUa_P_ByteString_Clear(OpcUa_ByteString* pValue);

// The destination takes the source's length and, for a positive length with
// data, a new copy of the bytes (else Data NULL). The destination must own
// nothing. BadInvalidArgument for NULL; BadOutOfMemory (destination length
// -1, Data NULL).
[[nodiscard]] OpcUa_StatusCode OpcUa_P_ByteString_Copy(const OpcUa_ByteString* pSource,
                                                       OpcUa_ByteString* pDestination);

// Key types below 20: the key bytes are overwritten with zeros and freed.
// From 20 on (a crypto library handle): the clear-handle callback is called
// when set, else the handle is only forgotten (it is no memory of ours).
// Then length -1, Data NULL, type 0. NULL is ignored.
OpcUa_Void OpcUa_P_Key_Clear(OpcUa_Key* pKey);

// Copies type and key bytes; the destination's clear-handle callback is set
// NULL. BadInvalidArgument for NULL or a key type above 20 (nothing copied);
// otherwise the byte-string copy's status.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_Key_Copy(const OpcUa_Key* pSource, OpcUa_Key* pDestination);
