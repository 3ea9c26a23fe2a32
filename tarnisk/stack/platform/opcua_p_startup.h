// Start-up and shut-down of the platform layer around every use of the
// stack: OpcUa_P_Initialize before the stack starts, the stack's shut-down
// (which stops the network and then the timer module with
// OpcUa_P_Timer_Cleanup), then OpcUa_P_Clean. Nothing persists between two
// cycles. Called on one thread; not thread-safe.
#pragma once

#include "opcua_statuscodes.h"

// Starts the timer module (opcua_p_timer.h), the crypto library
// (OpcUa_P_OpenSSL_Initialize) and the random source
// (OpcUa_P_CryptoApi_Initialize), in this order. Each step's
// Bad status is returned at once without undoing earlier steps; the caller
// then runs the usual shut-down (OpcUa_P_Timer_Cleanup, OpcUa_P_Clean),
// which is safe after any failure. The bounded text and memory functions of
// this layer report refusals by return value, so no runtime handler is
// installed.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_Initialize();

// Restores the constant build-information text (freeing an appended one),
// cleans up the crypto library and releases the random source. Does not
// stop the timer module or the network. Always Good; safe without a prior
// start.
OpcUa_StatusCode OpcUa_P_Clean();
