// Crypto keys as the security layer and the platform crypto code exchange
// them (OpcUa_Key is declared in opcua_p_types.h): a key type, the key bytes
// (types below 20) or a crypto library handle in Key.Data (types 20 and
// above, released through fpClearHandle), and the keysets of a secure
// channel. Records are used by one thread at a time.
#pragma once

#include "opcua_p_types.h"
#include "opcua_statuscodes.h"

// Type 0, byte string null, no callback. NULL is ignored.
OpcUa_Void OpcUa_Key_Initialize(OpcUa_Key* pKey);

// Types 20 and above: the clear-handle callback when set (else the handle is
// only forgotten), then length -1 and Data NULL. Other types: the key bytes
// are overwritten with zeros and freed. Type 0 in both cases; the callback
// field is kept. NULL is ignored.
OpcUa_Void OpcUa_Key_Clear(OpcUa_Key* pKey);

// The keys of one direction of a secure channel token.
struct OpcUa_SecurityKeyset
{
    OpcUa_Key SigningKey;
    OpcUa_Key EncryptionKey;
    OpcUa_Key InitializationVector;
};

OpcUa_Void OpcUa_SecurityKeyset_Initialize(OpcUa_SecurityKeyset* pKeyset);
// Clears the three keys. NULL is ignored.
OpcUa_Void OpcUa_SecurityKeyset_Clear(OpcUa_SecurityKeyset* pKeyset);

// A byte string labelled with a UInt32 value; the record owns the bytes.
struct OpcUa_TaggedByteString
{
    OpcUa_UInt32     Tag;
    OpcUa_ByteString Data;
};

// Tag 0, byte string null. NULL is ignored.
OpcUa_Void OpcUa_TaggedByteString_Initialize(OpcUa_TaggedByteString* pValue);
// Frees the bytes (byte string null again), tag 0. NULL is ignored.
OpcUa_Void OpcUa_TaggedByteString_Clear(OpcUa_TaggedByteString* pValue);
