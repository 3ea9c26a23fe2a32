// Splitting an endpoint URL into an address text, a port and a TLS flag for
// the socket manager. Thread-safe (the system resolver is).
#pragma once

#include "opcua_statuscodes.h"

// Default ports by scheme.
inline constexpr OpcUa_UInt16 OpcUa_P_DefaultPort_UaTcp = 4840;
inline constexpr OpcUa_UInt16 OpcUa_P_DefaultPort_Https = 443;
inline constexpr OpcUa_UInt16 OpcUa_P_DefaultPort_Http = 80;

// Parses "scheme://host[:port][/path]".
//  - The host is the text after the first "//" up to ':', '/' or the end, or
//    an IPv6 literal in brackets ("[::1]"). A host name or IPv4 text is
//    resolved with the system's IPv4 lookup and *pHost receives its first
//    address in dotted-decimal form; a bracketed literal must be a numeric
//    IPv6 address and *pHost receives it in its canonical text form (without
//    brackets). *pHost is a new block the caller frees with
//    OpcUa_P_Memory_Free.
//  - *pTls is 1 when the URL begins with "https:", else 0. Schemes are
//    compared ignoring case, as URL schemes are case-insensitive.
//  - *pPort: an explicit port text after the host's ':' (up to '/' or the
//    end, all of it decimal digits, leading zeros allowed); without one,
//    4840 for a URL beginning with "opc.t", 443 for "https:", 80 for
//    "http:".
// BadInvalidArgument: a NULL URL, host or port out, or no port for the
// scheme. BadSyntaxError: no "//", an unclosed bracket or text other than a
// port or path after it, an empty port or one with a character other than
// a digit ("12ab", "+1"). BadOutOfRange: a port above 65535. BadHostUnknown:
// the host does not resolve (or a bracketed text is no IPv6 address); the
// host is judged first, so an unresolved host gives BadHostUnknown whatever
// its scheme or port. BadOutOfMemory. *pHost is set NULL first and stays NULL on every failure,
// with nothing left allocated; *pPort and *pTls are written on success only.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_ParseUrl(const OpcUa_CharA* url, OpcUa_StringA* pHost, OpcUa_UInt16* pPort,
                                                OpcUa_Byte* pTls);
