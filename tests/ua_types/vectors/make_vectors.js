#!/usr/bin/env node
// Writes structures.json: binary encodings of sample structures made by
// node-opcua (the pinned counterpart in tests/ua_server), as golden bytes for
// our own encoder and decoder. Each vector holds the type name, the value in
// our field names and the hex of the structure's body (no type id, no
// length), so a test can fill our record from "value", encode it and compare,
// and decode "hex" and compare with "value".
//
// Value notation: numbers, strings, null (a null string, byte string or an
// empty built-in), arrays, plain objects (nested structures, by our field
// names), and tagged scalars:
//   {"$nodeid": "ns=1;s=abc"}  a NodeId          {"$datetime": "2024-..Z"} a DateTime
//   {"$bytes": "0102"}         a ByteString      {"$text": [locale, text]} a LocalizedText
//   {"$status": 2148728832}    a StatusCode
// A field left out keeps its initial value (used for the empty DiagnosticInfo
// and ExtensionObject fields). Enumerations are plain Int32 numbers. Arrays
// of structures are never empty here: our encoder writes an empty one as a
// null array (-1) where node-opcua writes 0.
//
// Usage: node make_vectors.js [output]   (default: structures.json beside it)
"use strict";

const fs = require("fs");
const path = require("path");

const modules = path.join(__dirname, "..", "..", "ua_server", "node_modules");
const need = (name) => require(path.join(modules, name));
const types = need("node-opcua-types");
const { BinaryStream } = need("node-opcua-binary-stream");
const { coerceNodeId } = need("node-opcua-nodeid");
const { LocalizedText } = need("node-opcua-data-model");
const { StatusCode } = need("node-opcua-status-code");

// node-opcua's option names: our field names with a lower-case first letter,
// except where a field name starts with an acronym.
const optionNames = { EURange: "euRange" };
const lowerFirst = (s) => optionNames[s] || s.charAt(0).toLowerCase() + s.slice(1);

// Our value notation to node-opcua constructor options.
function toOptions(value) {
    if (Array.isArray(value)) {
        return value.map(toOptions);
    }
    if (value === null || typeof value !== "object") {
        return value;
    }
    if ("$nodeid" in value) {
        return coerceNodeId(value.$nodeid);
    }
    if ("$datetime" in value) {
        return new Date(value.$datetime);
    }
    if ("$bytes" in value) {
        return Buffer.from(value.$bytes, "hex");
    }
    if ("$text" in value) {
        return new LocalizedText({ locale: value.$text[0], text: value.$text[1] });
    }
    if ("$status" in value) {
        return StatusCode.makeStatusCode(value.$status);
    }
    const options = {};
    for (const [key, field] of Object.entries(value)) {
        options[lowerFirst(key)] = toOptions(field);
    }
    return options;
}

function encode(type, value) {
    const object = new types[type](toOptions(value));
    const stream = new BinaryStream(object.binaryStoreSize());
    object.encode(stream);
    return stream.buffer.toString("hex");
}

const when = { $datetime: "2024-01-02T03:04:05.678Z" };
const requestHeader = {
    AuthenticationToken: { $nodeid: "ns=0;i=0" },
    Timestamp: when,
    RequestHandle: 7,
    ReturnDiagnostics: 0,
    AuditEntryId: null,
    TimeoutHint: 4294967295,
};
const responseHeader = {
    Timestamp: when,
    RequestHandle: 7,
    ServiceResult: { $status: 0 },
    StringTable: [],
};
const faultHeader = {
    Timestamp: when,
    RequestHandle: 9,
    ServiceResult: { $status: 0x80340000 },
    StringTable: ["first", ""],
};
const application = {
    ApplicationUri: "urn:korvane:test",
    ProductUri: "urn:korvane",
    ApplicationName: { $text: ["en", "Test server"] },
    ApplicationType: 3,
    GatewayServerUri: null,
    DiscoveryProfileUri: "",
    DiscoveryUrls: ["opc.tcp://127.0.0.1:4840", "http://127.0.0.1:80"],
};
const tokenPolicy = {
    PolicyId: "anonymous",
    TokenType: 0,
    IssuedTokenType: null,
    IssuerEndpointUrl: null,
    SecurityPolicyUri: "http://opcfoundation.org/UA/SecurityPolicy#None",
};
const endpoint = {
    EndpointUrl: "opc.tcp://127.0.0.1:4840",
    Server: application,
    ServerCertificate: { $bytes: "3082010a0282010100" },
    SecurityMode: 1,
    SecurityPolicyUri: "http://opcfoundation.org/UA/SecurityPolicy#None",
    UserIdentityTokens: [tokenPolicy, { ...tokenPolicy, PolicyId: "user", TokenType: 1 }],
    TransportProfileUri: "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary",
    SecurityLevel: 255,
};

const samples = [
    ["RequestHeader", requestHeader],
    ["ResponseHeader", faultHeader],
    ["ServiceFault", { ResponseHeader: faultHeader }],
    ["ApplicationDescription", application],
    ["UserTokenPolicy", tokenPolicy],
    ["EndpointDescription", endpoint],
    ["EndpointDescription", { ...endpoint, ServerCertificate: null, SecurityMode: 3 }],
    ["FindServersRequest", {
        RequestHeader: requestHeader,
        EndpointUrl: "opc.tcp://127.0.0.1:4840",
        LocaleIds: ["en"],
        ServerUris: [],
    }],
    ["FindServersResponse", {
        ResponseHeader: responseHeader,
        Servers: [application, { ...application, ApplicationUri: "urn:second", ApplicationType: 0, DiscoveryUrls: [] }],
    }],
    ["GetEndpointsRequest", {
        RequestHeader: requestHeader,
        EndpointUrl: "opc.tcp://127.0.0.1:4840",
        LocaleIds: ["en", "de"],
        ProfileUris: [],
    }],
    ["GetEndpointsResponse", { ResponseHeader: responseHeader, Endpoints: [endpoint, { ...endpoint, SecurityLevel: 0 }] }],
    ["ChannelSecurityToken", {
        ChannelId: 1, TokenId: 2, CreatedAt: { $datetime: "2024-01-02T00:00:00.000Z" }, RevisedLifetime: 600000,
    }],
    ["OpenSecureChannelRequest", {
        RequestHeader: requestHeader,
        ClientProtocolVersion: 0,
        RequestType: 0,
        SecurityMode: 1,
        ClientNonce: { $bytes: "00" },
        RequestedLifetime: 3600000,
    }],
    ["OpenSecureChannelResponse", {
        ResponseHeader: responseHeader,
        ServerProtocolVersion: 0,
        SecurityToken: {
            ChannelId: 5, TokenId: 1, CreatedAt: when, RevisedLifetime: 3600000,
        },
        ServerNonce: null,
    }],
    ["CloseSecureChannelRequest", { RequestHeader: requestHeader }],
    // A sample of the further service types.
    ["ViewDescription", { ViewId: { $nodeid: "ns=1;i=1000" }, Timestamp: when, ViewVersion: 3 }],
    ["BrowseRequest", {
        RequestHeader: requestHeader,
        View: { ViewId: { $nodeid: "ns=0;i=0" }, Timestamp: { $datetime: "1601-01-01T00:00:00.000Z" }, ViewVersion: 0 },
        RequestedMaxReferencesPerNode: 100,
        NodesToBrowse: [{
            NodeId: { $nodeid: "ns=0;i=85" },
            BrowseDirection: 2,
            ReferenceTypeId: { $nodeid: "ns=0;i=33" },
            IncludeSubtypes: true,
            NodeClassMask: 0,
            ResultMask: 63,
        }],
    }],
    ["ReadRequest", {
        RequestHeader: requestHeader,
        MaxAge: 0.5,
        TimestampsToReturn: 2,
        NodesToRead: [{
            NodeId: { $nodeid: "ns=2;s=Demo.Value" },
            AttributeId: 13,
            IndexRange: null,
            DataEncoding: { NamespaceIndex: 0, Name: null },
        }],
    }],
    ["CreateSubscriptionRequest", {
        RequestHeader: requestHeader,
        RequestedPublishingInterval: 250.0,
        RequestedLifetimeCount: 600,
        RequestedMaxKeepAliveCount: 20,
        MaxNotificationsPerPublish: 0,
        PublishingEnabled: true,
        Priority: 1,
    }],
    ["SubscriptionAcknowledgement", { SubscriptionId: 5, SequenceNumber: 9 }],
    ["CallMethodRequest", {
        ObjectId: { $nodeid: "ns=0;i=2253" },
        MethodId: { $nodeid: "ns=0;i=11492" },
        InputArguments: [],
    }],
    ["BuildInfo", {
        ProductUri: "urn:korvane",
        ManufacturerName: "Korvane",
        ProductName: "tarnisk",
        SoftwareVersion: "1.0",
        BuildNumber: "42",
        BuildDate: when,
    }],
    ["EndpointConfiguration", {
        OperationTimeout: 120000,
        UseBinaryEncoding: true,
        MaxStringLength: 16777216,
        MaxByteStringLength: 16777216,
        MaxArrayLength: 65536,
        MaxMessageSize: 16777216,
        MaxBufferSize: 65535,
        ChannelLifetime: 300000,
        SecurityTokenLifetime: 3600000,
    }],
    ["DeleteNodesItem", { NodeId: { $nodeid: "ns=0;i=85" }, DeleteTargetReferences: true }],
    // More of the further service types: requests and responses of the view,
    // read, monitored item, subscription and call services, and data types of
    // the diagnostics (three of them off the usual id rule).
    ["TranslateBrowsePathsToNodeIdsRequest", {
        RequestHeader: requestHeader,
        BrowsePaths: [{
            StartingNode: { $nodeid: "ns=0;i=84" },
            RelativePath: {
                Elements: [
                    {
                        ReferenceTypeId: { $nodeid: "ns=0;i=35" },
                        IsInverse: false,
                        IncludeSubtypes: true,
                        TargetName: { NamespaceIndex: 0, Name: "Objects" },
                    },
                    {
                        ReferenceTypeId: { $nodeid: "ns=0;i=47" },
                        IsInverse: true,
                        IncludeSubtypes: false,
                        TargetName: { NamespaceIndex: 2, Name: "Demo" },
                    },
                ],
            },
        }],
    }],
    ["BrowseNextRequest", {
        RequestHeader: requestHeader,
        ReleaseContinuationPoints: true,
        ContinuationPoints: [{ $bytes: "0102" }, { $bytes: "" }],
    }],
    ["RegisterNodesResponse", {
        ResponseHeader: responseHeader,
        RegisteredNodeIds: [{ $nodeid: "ns=2;s=Demo.Value" }, { $nodeid: "ns=300;i=70000" }],
    }],
    ["HistoryReadRequest", {
        RequestHeader: requestHeader,
        TimestampsToReturn: 1,
        ReleaseContinuationPoints: false,
        NodesToRead: [{
            NodeId: { $nodeid: "ns=2;s=Demo.History" },
            IndexRange: "1:3",
            DataEncoding: { NamespaceIndex: 0, Name: "Default Binary" },
            ContinuationPoint: null,
        }],
    }],
    ["CreateMonitoredItemsRequest", {
        RequestHeader: requestHeader,
        SubscriptionId: 5,
        TimestampsToReturn: 2,
        ItemsToCreate: [{
            ItemToMonitor: {
                NodeId: { $nodeid: "ns=2;s=Demo.Value" },
                AttributeId: 13,
                IndexRange: null,
                DataEncoding: { NamespaceIndex: 0, Name: null },
            },
            MonitoringMode: 2,
            RequestedParameters: {
                ClientHandle: 17,
                SamplingInterval: 100.0,
                QueueSize: 10,
                DiscardOldest: true,
            },
        }],
    }],
    ["CreateSubscriptionResponse", {
        ResponseHeader: responseHeader,
        SubscriptionId: 5,
        RevisedPublishingInterval: 500.0,
        RevisedLifetimeCount: 1200,
        RevisedMaxKeepAliveCount: 10,
    }],
    ["PublishRequest", {
        RequestHeader: requestHeader,
        SubscriptionAcknowledgements: [{ SubscriptionId: 5, SequenceNumber: 9 }, { SubscriptionId: 5, SequenceNumber: 10 }],
    }],
    ["SetPublishingModeRequest", {
        RequestHeader: requestHeader,
        PublishingEnabled: false,
        SubscriptionIds: [5, 6, 4294967295],
    }],
    ["DeleteSubscriptionsResponse", {
        ResponseHeader: responseHeader,
        Results: [{ $status: 0 }, { $status: 0x80280000 }],
        DiagnosticInfos: [],
    }],
    ["CallRequest", {
        RequestHeader: requestHeader,
        MethodsToCall: [{
            ObjectId: { $nodeid: "ns=0;i=2253" },
            MethodId: { $nodeid: "ns=0;i=11492" },
            InputArguments: [],
        }],
    }],
    ["ContentFilterElement", { FilterOperator: 17, FilterOperands: [] }],
    ["ServerStatusDataType", {
        StartTime: { $datetime: "2024-01-01T00:00:00.000Z" },
        CurrentTime: when,
        State: 0,
        BuildInfo: {
            ProductUri: "urn:korvane",
            ManufacturerName: "Korvane",
            ProductName: "tarnisk",
            SoftwareVersion: "1.0",
            BuildNumber: "42",
            BuildDate: when,
        },
        SecondsTillShutdown: 0,
        ShutdownReason: { $text: [null, null] },
    }],
    ["RedundantServerDataType", { ServerId: "urn:korvane:second", ServiceLevel: 200, ServerState: 3 }],
    ["AxisInformation", {
        EngineeringUnits: {
            NamespaceUri: "http://www.opcfoundation.org/UA/units/un/cefact",
            UnitId: 4408652,
            DisplayName: { $text: [null, "\u00b0C"] },
            Description: { $text: ["en", "degree Celsius"] },
        },
        EURange: { Low: -40.0, High: 125.0 },
        Title: { $text: ["en", "Temperature"] },
        AxisScaleType: 1,
        AxisSteps: [-40.0, 0.0, 125.0],
    }],
    ["XVType", { X: 2.5, Value: -1.25 }],
    ["ComplexNumberType", { Real: 1.5, Imaginary: -0.5 }],
];

const vectors = samples.map(([type, value]) => ({ type, value, hex: encode(type, value) }));
const output = process.argv[2] || path.join(__dirname, "structures.json");
fs.writeFileSync(output, JSON.stringify({
    note: "Made by make_vectors.js with the pinned node-opcua; regenerate, do not edit.",
    vectors,
}, null, 1) + "\n");
