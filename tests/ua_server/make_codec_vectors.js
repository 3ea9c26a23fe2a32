#!/usr/bin/env node
// Binary encodings made by node-opcua (the pinned independent
// implementation in this folder), used as golden bytes for our encoder and
// decoder and as the messages of the speed comparison. node-opcua only
// produces data here.
//
//   node make_codec_vectors.js [output.json]
//       Writes the codec fixtures (default ../ua_codec/vectors/codec_vectors.json):
//       {"vectors": [{"name", "kind", "hex"}]}, kind one of variant,
//       datavalue, diagnosticinfo, nodeid, expandednodeid, localizedtext,
//       qualifiedname, extensionobject, message (type id then body).
//   node make_codec_vectors.js --bench DIR [--seconds S]
//       Writes the benchmark messages as DIR/<name>.bin (same kinds) and
//       prints, as JSON on stdout, node-opcua's decodes and encodes (into a
//       reused stream of the message's size) per
//       second of each.
"use strict";

const fs = require("fs");
const path = require("path");

const modules = path.join(__dirname, "node_modules");
const need = (name) => require(path.join(modules, name));
const types = need("node-opcua-types");
const basic = need("node-opcua-basic-types");
const { BinaryStream } = need("node-opcua-binary-stream");
const { Variant, DataType, VariantArrayType, encodeVariant, decodeVariant } = need("node-opcua-variant");
const { DataValue, encodeDataValue, decodeDataValue } = need("node-opcua-data-value");
const model = need("node-opcua-data-model");
const { StatusCodes } = need("node-opcua-status-code");
const { coerceNodeId, makeExpandedNodeId } = need("node-opcua-nodeid");

const when = new Date("2024-01-02T03:04:05.678Z");

function bytesOf(write) {
    const stream = new BinaryStream(1 << 23);
    write(stream);
    return Buffer.from(stream.buffer.subarray(0, stream.length));
}

function message(obj) {
    return bytesOf((s) => {
        basic.encodeExpandedNodeId(obj.schema.encodingDefaultBinary, s);
        obj.encode(s);
    });
}

const variant = (options) => bytesOf((s) => encodeVariant(new Variant(options), s));
const dataValue = (options) => bytesOf((s) => encodeDataValue(new DataValue(options), s));

function applicationDescription(i) {
    return new types.ApplicationDescription({
        applicationUri: "urn:host" + i + ".example.com:Vendor:Server" + i,
        productUri: "urn:vendor.example.com:ProductServer",
        applicationName: new model.LocalizedText({ locale: "en-US", text: "Example Server " + i }),
        applicationType: i % 4,
        gatewayServerUri: null,
        discoveryProfileUri: null,
        discoveryUrls: ["opc.tcp://host" + i + ".example.com:4840/Server", "https://host" + i + ".example.com:443/Server"],
    });
}

function responseHeader() {
    return new types.ResponseHeader({ timestamp: when, requestHandle: 42, serviceResult: StatusCodes.Good });
}

function endpoint(i) {
    const cert = Buffer.alloc(1200);
    for (let k = 0; k < cert.length; ++k) cert[k] = (k * 31 + i) & 0xff;
    const policies = ["None", "Basic128Rsa15", "Basic256"];
    return new types.EndpointDescription({
        endpointUrl: "opc.tcp://server.example.com:4840/UA/Server",
        server: applicationDescription(0),
        serverCertificate: cert,
        securityMode: 1 + (i % 3),
        securityPolicyUri: "http://opcfoundation.org/UA/SecurityPolicy#" + policies[i % 3],
        userIdentityTokens: [
            new types.UserTokenPolicy({ policyId: "anonymous", tokenType: 0 }),
            new types.UserTokenPolicy({
                policyId: "username",
                tokenType: 1,
                securityPolicyUri: "http://opcfoundation.org/UA/SecurityPolicy#Basic256",
            }),
            new types.UserTokenPolicy({ policyId: "certificate", tokenType: 2 }),
        ],
        transportProfileUri: "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary",
        securityLevel: i,
    });
}

// The messages and values of the speed comparison: {name: [kind, object]}.
function benchObjects() {
    const results = [];
    for (let i = 0; i < 1000; ++i) {
        results.push(new DataValue({
            value: { dataType: DataType.Double, value: i * 0.25 },
            statusCode: StatusCodes.Good,
            sourceTimestamp: when,
            serverTimestamp: when,
        }));
    }
    const doubles = new Float64Array(65536);
    for (let i = 0; i < doubles.length; ++i) doubles[i] = i * 1.5;
    const strings = [];
    for (let i = 0; i < 10000; ++i) strings.push("tag" + i);
    return {
        GetEndpointsResponse8: ["message", new types.GetEndpointsResponse({
            responseHeader: responseHeader(),
            endpoints: [0, 1, 2, 3, 4, 5, 6, 7].map(endpoint),
        })],
        FindServersResponse10: ["message", new types.FindServersResponse({
            responseHeader: responseHeader(),
            servers: [0, 1, 2, 3, 4, 5, 6, 7, 8, 9].map(applicationDescription),
        })],
        ReadResponse1000: ["message", new types.ReadResponse({ responseHeader: responseHeader(), results })],
        VariantDouble65536: ["variant", new Variant({ dataType: DataType.Double, arrayType: VariantArrayType.Array, value: doubles })],
        VariantString10000: ["variant", new Variant({ dataType: DataType.String, arrayType: VariantArrayType.Array, value: strings })],
    };
}

function fixtures() {
    const v = [];
    const add = (name, kind, buffer) => v.push({ name, kind, hex: buffer.toString("hex") });
    const guid = "72962B91-FA75-4AE6-8D28-B404DC7DAF63";
    const scalars = [
        ["Boolean", DataType.Boolean, true],
        ["SByte", DataType.SByte, -5],
        ["Byte", DataType.Byte, 200],
        ["Int16", DataType.Int16, -300],
        ["UInt16", DataType.UInt16, 60000],
        ["Int32", DataType.Int32, -100000],
        ["UInt32", DataType.UInt32, 4000000000],
        ["Int64", DataType.Int64, [0x7fffffff, 0xfffffffe]],
        ["UInt64", DataType.UInt64, [0x12345678, 0x9abcdef0]],
        ["Float", DataType.Float, 1.5],
        ["Double", DataType.Double, -2.25e100],
        ["String", DataType.String, "h\u00e9llo w\u00f6rld"],
        ["EmptyString", DataType.String, ""],
        ["NullString", DataType.String, null],
        ["DateTime", DataType.DateTime, when],
        ["Guid", DataType.Guid, guid],
        ["ByteString", DataType.ByteString, Buffer.from("00ff10", "hex")],
        ["XmlElement", DataType.XmlElement, "<a>b</a>"],
        ["NodeIdString", DataType.NodeId, coerceNodeId("ns=2;s=Tank.Level")],
        ["NodeIdGuid", DataType.NodeId, coerceNodeId("ns=1;g=" + guid)],
        ["NodeIdOpaque", DataType.NodeId, coerceNodeId("ns=3;b=AAEC")],
        ["ExpandedNodeId", DataType.ExpandedNodeId, makeExpandedNodeId(coerceNodeId("ns=0;i=2253"), 0)],
        ["StatusCode", DataType.StatusCode, StatusCodes.BadTimeout],
        ["QualifiedName", DataType.QualifiedName, new model.QualifiedName({ namespaceIndex: 2, name: "Level" })],
        ["LocalizedText", DataType.LocalizedText, new model.LocalizedText({ locale: "de", text: "F\u00fcllstand" })],
        ["ExtensionObject", DataType.ExtensionObject, new types.ChannelSecurityToken({ channelId: 1, tokenId: 2, createdAt: when, revisedLifetime: 600000 })],
        ["DataValue", DataType.DataValue, new DataValue({ value: { dataType: DataType.Int32, value: 5 }, statusCode: StatusCodes.BadNodeIdUnknown })],
    ];
    for (const [name, dataType, value] of scalars) {
        add("Variant" + name, "variant", variant({ dataType, arrayType: VariantArrayType.Scalar, value }));
    }
    const arrays = [
        ["Boolean", DataType.Boolean, [true, false, true]],
        ["Int32", DataType.Int32, new Int32Array([1, -2, 3])],
        ["Double", DataType.Double, new Float64Array([0.5, -1e-300])],
        ["String", DataType.String, ["a", "", null, "\u6c34"]],
        ["ByteString", DataType.ByteString, [Buffer.from("01", "hex"), null]],
        ["Guid", DataType.Guid, [guid, guid]],
        ["NodeId", DataType.NodeId, [coerceNodeId("i=85"), coerceNodeId("ns=1;i=70000")]],
        ["LocalizedText", DataType.LocalizedText, [new model.LocalizedText({ text: "t" })]],
        ["Variant", DataType.Variant, [new Variant({ dataType: DataType.Int32, value: 7 }), new Variant({ dataType: DataType.String, value: "x" })]],
        ["Empty", DataType.Double, new Float64Array(0)],
    ];
    for (const [name, dataType, value] of arrays) {
        add("VariantArray" + name, "variant", variant({ dataType, arrayType: VariantArrayType.Array, value }));
    }
    add("VariantMatrixInt32", "variant", variant({ dataType: DataType.Int32, arrayType: VariantArrayType.Matrix, dimensions: [2, 3], value: new Int32Array([1, 2, 3, 4, 5, 6]) }));
    add("VariantMatrixString", "variant", variant({ dataType: DataType.String, arrayType: VariantArrayType.Matrix, dimensions: [2, 1, 2], value: ["a", "b", "c", "d"] }));

    add("DataValueEmpty", "datavalue", dataValue({}));
    add("DataValueFull", "datavalue", dataValue({
        value: { dataType: DataType.Double, value: 3.5 }, statusCode: StatusCodes.UncertainInitialValue,
        sourceTimestamp: when, sourcePicoseconds: 10, serverTimestamp: when, serverPicoseconds: 20,
    }));
    add("DataValueStatusOnly", "datavalue", dataValue({ statusCode: StatusCodes.BadTimeout }));

    add("DiagnosticInfoFull", "diagnosticinfo", bytesOf((s) => model.encodeDiagnosticInfo(new model.DiagnosticInfo({
        symbolicId: 1, namespaceURI: 2, locale: 4, localizedText: 3, additionalInfo: "more",
        innerStatusCode: StatusCodes.BadTimeout, innerDiagnosticInfo: new model.DiagnosticInfo({ symbolicId: 9, innerDiagnosticInfo: new model.DiagnosticInfo({ locale: 1 }) }),
    }), s)));
    add("DiagnosticInfoEmpty", "diagnosticinfo", bytesOf((s) => model.encodeDiagnosticInfo(new model.DiagnosticInfo({}), s)));

    for (const id of ["i=13", "i=2253", "ns=5;i=13", "ns=300;i=1", "i=4000000000", "ns=1;s=abc", "ns=2;g=" + guid, "ns=4;b=3q2+7w=="]) {
        add("NodeId " + id, "nodeid", bytesOf((s) => basic.encodeNodeId(coerceNodeId(id), s)));
    }
    add("ExpandedNodeIdServer", "expandednodeid", bytesOf((s) => basic.encodeExpandedNodeId(makeExpandedNodeId(coerceNodeId("ns=1;i=5"), 3), s)));
    add("LocalizedTextBoth", "localizedtext", bytesOf((s) => model.encodeLocalizedText(new model.LocalizedText({ locale: "en", text: "Hi" }), s)));
    add("LocalizedTextNeither", "localizedtext", bytesOf((s) => model.encodeLocalizedText(new model.LocalizedText({}), s)));
    add("QualifiedName", "qualifiedname", bytesOf((s) => model.encodeQualifiedName(new model.QualifiedName({ namespaceIndex: 7, name: "Q" }), s)));

    add("FindServersRequest", "message", message(new types.FindServersRequest({
        requestHeader: new types.RequestHeader({ timestamp: when, requestHandle: 1, timeoutHint: 10000 }),
        endpointUrl: "opc.tcp://localhost:4840", localeIds: ["en"], serverUris: [],
    })));
    add("FindServersResponse", "message", message(new types.FindServersResponse({
        responseHeader: responseHeader(), servers: [applicationDescription(1), applicationDescription(2)],
    })));
    add("GetEndpointsRequest", "message", message(new types.GetEndpointsRequest({
        requestHeader: new types.RequestHeader({ timestamp: when, requestHandle: 2 }),
        endpointUrl: "opc.tcp://localhost:4840", profileUris: ["http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary"],
    })));
    add("GetEndpointsResponse", "message", message(new types.GetEndpointsResponse({
        responseHeader: responseHeader(), endpoints: [endpoint(0), endpoint(1)],
    })));
    add("ServiceFault", "message", message(new types.ServiceFault({
        responseHeader: new types.ResponseHeader({
            timestamp: when, requestHandle: 3, serviceResult: StatusCodes.BadTimeout,
            serviceDiagnostics: new model.DiagnosticInfo({ symbolicId: 0, additionalInfo: "late" }), stringTable: ["BadTimeout"],
        }),
    })));
    add("OpenSecureChannelResponse", "message", message(new types.OpenSecureChannelResponse({
        responseHeader: responseHeader(), serverProtocolVersion: 0,
        securityToken: new types.ChannelSecurityToken({ channelId: 5, tokenId: 1, createdAt: when, revisedLifetime: 3600000 }),
        serverNonce: Buffer.alloc(32, 7),
    })));
    const small = [];
    for (let i = 0; i < 5; ++i) {
        small.push(new DataValue({ value: { dataType: DataType.Int32, value: i }, sourceTimestamp: when }));
    }
    add("ReadResponse", "message", message(new types.ReadResponse({ responseHeader: responseHeader(), results: small })));
    return v;
}

function measure(seconds, fn) {
    const end = process.hrtime.bigint() + BigInt(Math.round(seconds * 1e9));
    let n = 0;
    do {
        for (let k = 0; k < 10; ++k) fn();
        n += 10;
    } while (process.hrtime.bigint() < end);
    const start = process.hrtime.bigint();
    for (let k = 0; k < n; ++k) fn();
    const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
    return n / elapsed;
}

function bench(dir, seconds) {
    fs.mkdirSync(dir, { recursive: true });
    const report = {};
    for (const [name, [kind, obj]] of Object.entries(benchObjects())) {
        const bytes = kind === "message" ? message(obj) : bytesOf((s) => encodeVariant(obj, s));
        fs.writeFileSync(path.join(dir, name + ".bin"), bytes);
        const Ctor = obj.constructor;
        const decode = kind === "message"
            ? () => { const s = new BinaryStream(bytes); basic.decodeExpandedNodeId(s); const m = new Ctor(); m.decode(s); return m; }
            : () => decodeVariant(new BinaryStream(bytes));
        // Encodes into one reused stream of exactly the message's size, as
        // ours writes into one reused buffer: no allocation, no copy out.
        const sized = new BinaryStream(bytes.length);
        const encode = kind === "message"
            ? () => { sized.rewind(); basic.encodeExpandedNodeId(obj.schema.encodingDefaultBinary, sized); obj.encode(sized); }
            : () => { sized.rewind(); encodeVariant(obj, sized); };
        encode();
        if (sized.length !== bytes.length || !Buffer.from(sized.buffer.subarray(0, sized.length)).equals(bytes)) {
            throw new Error(name + ": the reused stream does not give the same bytes");
        }
        report[name] = { bytes: bytes.length, decode_per_s: measure(seconds, decode), encode_per_s: measure(seconds, encode) };
    }
    process.stdout.write(JSON.stringify(report) + "\n");
}

const args = process.argv.slice(2);
if (args[0] === "--bench") {
    const i = args.indexOf("--seconds");
    bench(args[1], i >= 0 ? Number(args[i + 1]) : 1);
} else {
    const out = args[0] || path.join(__dirname, "..", "ua_codec", "vectors", "codec_vectors.json");
    fs.mkdirSync(path.dirname(out), { recursive: true });
    const doc = { note: "Made by tests/ua_server/make_codec_vectors.js with the pinned node-opcua; regenerate, do not edit.", vectors: fixtures() };
    fs.writeFileSync(out, JSON.stringify(doc, null, 1) + "\n");
}
