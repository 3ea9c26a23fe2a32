// Random GUIDs from the system's random source. Thread-safe.
#pragma once

#include "opcua_statuscodes.h"

// Fills *pGuid with a new random (version 4) GUID and returns pGuid; NULL
// when pGuid is NULL or the random source fails (*pGuid then unchanged).
OpcUa_Guid* OpcUa_P_Guid_Create(OpcUa_Guid* pGuid);
