// The host error identifiers of the OPC HDA plug-in and its own result codes.
// Every failure the plug-in raises uses one of these identifiers; messages
// that carry server- or user-supplied text pass it as a "%s" argument.
#pragma once

#include "kvwin/base.h"

namespace quessen::ids {

inline constexpr const char* kArgumentInvalid = "opc:hda:Zek:ArgumentInvalid";
inline constexpr const char* kIncorrectArguments = "opc:hda:Zek:IncorrectArguments";
inline constexpr const char* kInvalidArgument = "opc:hda:Zek:InvalidArgument";
inline constexpr const char* kCreateClientFailed = "opc:hda:Zek:CreateClientFailed";
inline constexpr const char* kClientAdditionFailed = "opc:hda:Zek:ClientAdditionFailed";
inline constexpr const char* kInvalidClientObject = "opc:hda:Zek:InvalidClientObject";
inline constexpr const char* kBusy = "opc:hda:Zek:Busy";
// A client without a worker. The plug-in raises this reason in three
// spellings that users match on, each kept: "ID" from the commands that send
// a request, "Id" from the two that stop a client, and readModified's own.
inline constexpr const char* kInvalidThreadID = "opc:hda:Zek:InvalidThreadID";
inline constexpr const char* kStopInvalidThreadId = "opc:hda:Zek:InvalidThreadId";  // deleteClient, reset
inline constexpr const char* kReadModifiedInvalidThreadID = "opc:zekHdaReadModified:InvalidThreadID";
inline constexpr const char* kClientNotConnected = "opc:hda:Zek:ClientNotConnected";
inline constexpr const char* kTimeout = "opc:hda:Zek:Timeout";
inline constexpr const char* kCtrlC = "opc:hda:Zek:CtrlC";
inline constexpr const char* kConnectFailed = "opc:hda:Zek:ConnectFailed";
inline constexpr const char* kServerIDNotFound = "opc:hda:Zek:ServerIDNotFound";
inline constexpr const char* kProgIDNotFound = "opc:hda:Zek:ProgIDNotFound";
inline constexpr const char* kAccessDenied = "opc:hda:Zek:AccessDenied";
inline constexpr const char* kRPCServerUnavailable = "opc:hda:Zek:RPCServerUnavailable";
inline constexpr const char* kNoInterfaces = "opc:hda:Zek:NoInterfaces";
inline constexpr const char* kNotAllInterfaces = "opc:hda:Zek:NotAllInterfaces";
inline constexpr const char* kNoAggregation = "opc:hda:Zek:NoAggregation";
inline constexpr const char* kRegistryReadError = "opc:hda:Zek:RegistryReadError";
inline constexpr const char* kClassNotRegistered = "opc:hda:Zek:ClassNotRegistered";
inline constexpr const char* kInsufficientMemory = "opc:hda:Zek:InsufficientMemory";
inline constexpr const char* kUnhandledException = "opc:hda:Zek:UnhandledException";
inline constexpr const char* kReconnectFailed = "opc:hda:Zek:ReconnectFailed";
inline constexpr const char* kFailed = "opc:hda:Zek:Failed";
inline constexpr const char* kNamespaceBrowseFailed = "opc:hda:Zek:NamespaceBrowseFailed";
inline constexpr const char* kChangeBrowsePositionFailed = "opc:hda:Zek:ChangeBrowsePositionFailed";
inline constexpr const char* kChangeBrowsePositionToParentFailed = "opc:hda:Zek:ChangeBrowsePositionToParentFailed";
inline constexpr const char* kGetEnumFailed = "opc:hda:Zek:GetEnumFailed";
inline constexpr const char* kGetStatusFailed = "opc:hda:Zek:GetStatusFailed";
inline constexpr const char* kGetAttributesFailed = "opc:hda:Zek:GetAttributesFailed";
inline constexpr const char* kGetAggregatesFailed = "opc:hda:Zek:GetAggregatesFailed";
inline constexpr const char* kInsufficientOutputs = "opc:hda:Zek:InsufficientOutputs";
inline constexpr const char* kGetItemHandlesFailed = "opc:hda:Zek:GetItemHandlesFailed";
inline constexpr const char* kReadRawFailed = "opc:hda:Zek:ReadRawFailed";
inline constexpr const char* kReadAttributeFailed = "opc:hda:Zek:ReadAttributeFailed";
inline constexpr const char* kServerFault = "opc:hda:Zek:ServerFault";
inline constexpr const char* kMaxExceeded = "opc:hda:Zek:MaxExceeded";
inline constexpr const char* kNotImplemented = "opc:hda:Zek:NotImplemented";
inline constexpr const char* kInvalidHandle = "opc:hda:Zek:InvalidHandle";
inline constexpr const char* kReadNoItems = "opc:hda:Zek:ReadNoItems";
inline constexpr const char* kReadModifiedReadNoItems = "opc:zekHdaReadModified:ReadNoItems";

}  // namespace quessen::ids

namespace quessen {

// The plug-in's own result codes, produced on the worker thread.
inline constexpr HRESULT kBrowseStartFailed = static_cast<HRESULT>(0x8004F001u);   // moving to the start node
inline constexpr HRESULT kBrowseDownFailed = static_cast<HRESULT>(0x8004F002u);    // moving into a branch
inline constexpr HRESULT kBrowseUpFailed = static_cast<HRESULT>(0x8004F003u);      // moving back to the parent
inline constexpr HRESULT kBrowseEnumFailed = static_cast<HRESULT>(0x8004F004u);    // enumerating branches (E_FAIL)
inline constexpr HRESULT kProgIdNotFound = static_cast<HRESULT>(0x8004F005u);      // ProgID has no CLSID
// Item result codes of the read results.
inline constexpr HRESULT kMixedTypes = static_cast<HRESULT>(0x4004D001u);          // values of several VARTYPEs
inline constexpr HRESULT kNoMatrixType = static_cast<HRESULT>(0xC004D002u);        // no type for the matrix form

}  // namespace quessen
