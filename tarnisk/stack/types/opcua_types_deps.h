// What the generated encodeable structures (opcua_types.h, written by
// generate_types.py) need of the stack core: the scalar typedefs and status
// codes with OpcUa_IsBad, the built-in types with their Initialize and Clear
// operations, OpcUa_Memory_Free, the encoder and decoder interface records
// and the encodeable type record. This is the only file that names the core's
// headers; the generated sources include nothing else of the core.
#pragma once

#include "opcua_statuscodes.h"
#include "opcua_builtintypes.h"
#include "opcua_memory.h"
#include "opcua_encodeableobject.h"
#include "opcua_encoder.h"
#include "opcua_decoder.h"

#include "opcua_enumeratedtype.h"
