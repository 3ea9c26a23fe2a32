// The record of one enumeration that structure fields use. An enumeration
// field is a plain Int32 in memory and on the wire; the encoder and decoder
// require its record but never check a value against it.
#pragma once

#include "opcua_builtintypes.h"

// One entry: its name and value.
struct OpcUa_EnumeratedValue
{
    const OpcUa_CharA* Name;
    OpcUa_Int32 Value;
};

// The enumeration's name and its entries in stored order, ended by an entry
// whose Name is NULL. Every record is constant data.
struct OpcUa_EnumeratedType
{
    const OpcUa_CharA* TypeName;
    const OpcUa_EnumeratedValue* Entries;
};
