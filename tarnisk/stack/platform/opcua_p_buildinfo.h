// The platform layer's description of itself: a build-information text that
// the crypto library start-up extends with the library's version lines and
// the platform clean-up restores, and a constant configuration text. Start-up
// and shut-down only: not thread-safe.
#pragma once

#include "opcua_statuscodes.h"

// Appends a backslash, the prefix (when not NULL) and the text to the
// build-information text, which becomes a new heap text. Returns the new
// text; NULL when `text` is NULL (nothing changes) or the allocation failed
// (the text is then unchanged).
const OpcUa_CharA* OpcUa_P_AppendBuildInfo(const OpcUa_CharA* prefix, const OpcUa_CharA* text);

// The current build-information text (owned by the platform layer).
const OpcUa_CharA* OpcUa_P_GetBuildInfo();

// Frees an appended build-information text and restores the constant one.
OpcUa_Void OpcUa_P_ResetBuildInfo();

// The constant configuration text: key:value pairs separated by backslashes,
// "!0" meaning true.
const OpcUa_CharA* OpcUa_P_GetConfigString();
