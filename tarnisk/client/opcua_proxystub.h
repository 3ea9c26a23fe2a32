// The proxy stub: the stack's reference-counted start-up and shut-down point
// and the keeper of its process-wide state (the configuration in force, the
// type table, the namespace table and the counts of users and channels).
//
// The first OpcUa_ProxyStub_Initialize takes the configuration, starts the
// trace and the network module and loads the type and namespace tables; the
// last OpcUa_ProxyStub_Clear stops the network and the platform timer module
// and frees them again. The platform layer (OpcUa_P_Initialize) is started
// before the first and cleaned after the last by the caller.
//
// Threads: the counts and the configuration are guarded by the global mutex;
// start-up and shut-down run on the caller's thread after the count decided
// who does them. The tables are read-only between the two.
#pragma once

#include "opcua_configuration.h"
#include "opcua_encodeableobject.h"
#include "opcua_stringtable.h"

// The tables of the running stack (valid between the first Initialize and
// the last Clear). The type table OpcUa_ProxyStub_g_EncodeableTypes is the
// core's (opcua_encodeableobject.h): this start-up fills it.
extern OpcUa_StringTable OpcUa_ProxyStub_g_NamespaceUris;

// The standard's namespace-0 URI.
extern const OpcUa_CharA* const OpcUa_ProxyStub_StandardNamespaceUri;

// Reference-counted start-up. BadInvalidArgument for NULL. A later user only
// raises the count (its configuration is ignored). The first user sets the
// configuration, then starts the trace and the network module and loads the
// tables; on a failure it undoes exactly the steps that succeeded, leaves the
// stack stopped and returns the failure (BadInvalidState when a channel of an
// earlier cycle still exists).
[[nodiscard]] OpcUa_StatusCode OpcUa_ProxyStub_Initialize(const OpcUa_StackConfiguration* pConfiguration);

// Lowers the reference count; the last user stops the network module and
// the platform timer module, then frees the tables, the trace and the global
// mutex. Without a running stack (count 0) it does nothing.
OpcUa_Void OpcUa_ProxyStub_Clear();

// Copies the configuration into OpcUa_ProxyStubConfiguration, every numeric
// -1 with a default replaced by it. BadInvalidArgument for NULL;
// BadInvalidState while a channel (or a user of the second count) exists or
// before the first Initialize made the global mutex.
[[nodiscard]] OpcUa_StatusCode OpcUa_ProxyStub_SetConfiguration(const OpcUa_StackConfiguration* pConfiguration);

// Channel count (changed by channel create and delete) and the second user
// count (which nothing in this system uses). Counted whether the stack runs
// or not, so a channel deleted after the last Clear leaves the count and the
// next start is not refused for it. Thread-safe; a count never drops below 0.
OpcUa_Void OpcUa_ProxyStub_IncrementChannelCount();
OpcUa_Void OpcUa_ProxyStub_DecrementChannelCount();
OpcUa_Void OpcUa_ProxyStub_IncrementSecondCount();
OpcUa_Void OpcUa_ProxyStub_DecrementSecondCount();
// Channels in existence (for tests and the start-up check).
OpcUa_Int32 OpcUa_ProxyStub_GetChannelCount();

// Adds the NULL-terminated array of types to the type table. BadInvalidArgument
// for NULL, BadInvalidState without a running stack.
[[nodiscard]] OpcUa_StatusCode OpcUa_ProxyStub_AddKnownTypes(OpcUa_EncodeableType** ppTypes);

// Replaces the namespace table by the NULL-terminated list of texts (copied
// when bMakeCopy). BadInvalidArgument for NULL, BadInvalidState without a
// running stack.
[[nodiscard]] OpcUa_StatusCode OpcUa_ProxyStub_ReplaceNamespaceTable(const OpcUa_CharA** ppNamespaceUris,
                                                                     OpcUa_Boolean bMakeCopy);

// Static texts: the version (stack version, source time stamp, build date and
// time, vendor name and information, the compiler and its version, taken
// from the compiler's own macros, separated by backslashes) and the
// compile-time settings.
const OpcUa_CharA* OpcUa_ProxyStub_GetVersionString();
const OpcUa_CharA* OpcUa_ProxyStub_GetStaticConfigurationString();

// The configuration in force as "key:value\" pairs, built on demand and kept
// until the last Clear; "ProxyStub not initialized!" without a running stack,
// "Could not update ConfigString!" when it cannot be built.
const OpcUa_CharA* OpcUa_ProxyStub_GetConfigurationString();
