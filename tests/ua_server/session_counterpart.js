// Test counterpart of the flat session client, on 127.0.0.1: an OPC UA
// server with security None and anonymous access, and a small address space
// in its own namespace: a writable Double "Setpoint", a method "Add" (two
// Doubles in, their sum out) on the object "Kit", and a historizing Double
// "Temperature" that already holds three stored values (10, 11, 12).
//
// Usage: node session_counterpart.js <port>
// Prints "KV-READY <json>" when ready (URL, namespace index, string ids),
// then one line per session event: "SESSION-ACTIVATED <name>" and
// "SESSION-CLOSED <name>". Runs until stdin closes or SIGTERM.
"use strict";
require("./loopback_only");

const os = require("os");
const path = require("path");
const fs = require("fs");
const opcua = require("node-opcua");

const port = Number(process.argv[2]);
const host = "127.0.0.1";

function wait(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
}

async function main() {
    const pki = fs.mkdtempSync(path.join(os.tmpdir(), "kv-ua-session-"));
    const server = new opcua.OPCUAServer({
        port,
        hostname: host,
        alternateHostname: [host],
        serverCertificateManager: new opcua.OPCUACertificateManager({
            automaticallyAcceptUnknownCertificate: true,
            rootFolder: path.join(pki, "server"),
        }),
        securityPolicies: [opcua.SecurityPolicy.None],
        securityModes: [opcua.MessageSecurityMode.None],
        allowAnonymous: true,
        registerServerMethod: opcua.RegisterServerMethod.HIDDEN,
        serverInfo: { applicationUri: "urn:kv:test:session" },
    });
    await server.initialize();

    const addressSpace = server.engine.addressSpace;
    const namespace = addressSpace.getOwnNamespace();
    const kit = namespace.addObject({ organizedBy: addressSpace.rootFolder.objects, browseName: "Kit", nodeId: "s=Kit" });
    namespace.addVariable({
        componentOf: kit,
        browseName: "Setpoint",
        nodeId: "s=Setpoint",
        dataType: "Double",
        accessLevel: "CurrentRead | CurrentWrite",
        userAccessLevel: "CurrentRead | CurrentWrite",
        value: new opcua.Variant({ dataType: opcua.DataType.Double, value: 1.5 }),
    });
    const add = namespace.addMethod(kit, {
        browseName: "Add",
        nodeId: "s=Add",
        inputArguments: [
            { name: "a", dataType: opcua.DataType.Double },
            { name: "b", dataType: opcua.DataType.Double },
        ],
        outputArguments: [{ name: "sum", dataType: opcua.DataType.Double }],
    });
    add.bindMethod((inputs, _context, callback) => {
        callback(null, {
            statusCode: opcua.StatusCodes.Good,
            outputArguments: [{ dataType: opcua.DataType.Double, value: inputs[0].value + inputs[1].value }],
        });
    });
    const temperature = namespace.addVariable({
        componentOf: kit,
        browseName: "Temperature",
        nodeId: "s=Temperature",
        dataType: "Double",
        accessLevel: "CurrentRead | HistoryRead",
        userAccessLevel: "CurrentRead | HistoryRead",
        historizing: true,
        value: new opcua.Variant({ dataType: opcua.DataType.Double, value: 0 }),
    });
    addressSpace.installHistoricalDataNode(temperature);
    for (const v of [10, 11, 12]) {
        temperature.setValueFromSource({ dataType: opcua.DataType.Double, value: v });
        await wait(20);
    }

    server.on("session_activated", (session) => console.log(`SESSION-ACTIVATED ${session.sessionName}`));
    server.on("session_closed", (session) => console.log(`SESSION-CLOSED ${session.sessionName}`));

    await server.start();
    console.log("KV-READY " + JSON.stringify({
        url: `opc.tcp://${host}:${port}`,
        namespaceIndex: namespace.index,
    }));

    const stop = async () => {
        await server.shutdown(0);
        fs.rmSync(pki, { recursive: true, force: true });
        process.exit(0);
    };
    process.stdin.on("end", stop);
    process.stdin.resume();
    process.on("SIGTERM", stop);
}

main().catch((err) => {
    console.error(err);
    process.exit(1);
});
