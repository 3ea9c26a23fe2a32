// Test counterparts of the tarnisk discovery commands, all on 127.0.0.1:
// an OPC UA server with several endpoints (policies, modes, user token
// types, a non-ASCII application name) and a local discovery server with two
// servers registered. Multicast DNS is stubbed: nothing leaves loopback.
//
// Usage: node discovery_counterparts.js <serverPort> <ldsPort> <pkiDir>
// Prints one line "KV-READY <json>" when ready: the URLs and what node-opcua's own client
// reports for the server's endpoints and for the discovery server's
// FindServers. Runs until stdin closes or SIGTERM.
"use strict";
require("./loopback_only");

const path = require("path");
const opcua = require("node-opcua");

const [serverPort, ldsPort, pkiDir] = process.argv.slice(2);
const host = "127.0.0.1";
const appName = "Pr\u00fcfstand \u03a9 \u6e2c\u8a66 \ud83d\ude00";

function certificateManager(name) {
    return new opcua.OPCUACertificateManager({
        automaticallyAcceptUnknownCertificate: true,
        rootFolder: path.join(pkiDir, name),
    });
}

function endpointSummary(e) {
    return {
        applicationName: e.server.applicationName.text,
        endpointUrl: e.endpointUrl,
        securityMode: e.securityMode,
        securityPolicyUri: e.securityPolicyUri,
        tokenTypes: (e.userIdentityTokens || []).map((t) => t.tokenType),
        certificate: e.serverCertificate ? Buffer.from(e.serverCertificate).toString("hex") : "",
    };
}

async function main() {
    const server = new opcua.OPCUAServer({
        port: Number(serverPort),
        hostname: host,
        alternateHostname: [host],
        serverCertificateManager: certificateManager("server"),
        buildInfo: { productName: "kv-discovery-test" },
        serverInfo: { applicationName: { text: "kv discovery test", locale: "de" }, applicationUri: "urn:kv:test:server" },
        securityPolicies: [opcua.SecurityPolicy.None, opcua.SecurityPolicy.Basic256Sha256,
            opcua.SecurityPolicy.Aes128_Sha256_RsaOaep],
        securityModes: [opcua.MessageSecurityMode.None, opcua.MessageSecurityMode.Sign,
            opcua.MessageSecurityMode.SignAndEncrypt],
        allowAnonymous: true,
        userManager: { isValidUser: () => false },
        registerServerMethod: opcua.RegisterServerMethod.HIDDEN,
    });
    await server.initialize();
    // The name in the certificate must be plain; the endpoints carry this one.
    server.serverInfo.applicationName = new opcua.LocalizedText({ text: appName, locale: "de" });
    await server.start();
    const serverUrl = `opc.tcp://${host}:${serverPort}`;

    const lds = new opcua.OPCUADiscoveryServer({
        port: Number(ldsPort),
        hostname: host,
        alternateHostname: [host],
        serverCertificateManager: certificateManager("lds"),
        allowUnsecuredRegistration: true,
    });
    await lds.start();
    const ldsUrl = `opc.tcp://${host}:${ldsPort}`;

    const client = opcua.OPCUAClient.create({ endpointMustExist: false, connectionStrategy: { maxRetry: 0 },
        clientCertificateManager: certificateManager("client") });
    await client.connect(serverUrl);
    const endpoints = (await client.getEndpoints()).map(endpointSummary);
    await client.disconnect();

    // Two servers registered with the discovery server, over security None.
    const registered = [
        { serverUri: "urn:kv:test:alpha", productUri: "urn:kv:alpha", serverNames: [{ text: "Alpha \u00e9" }],
          serverType: opcua.ApplicationType.Server,
          discoveryUrls: ["https://127.0.0.1:1/alpha", `OPC.TCP://127.0.0.1:${serverPort}/alpha`],
          isOnline: true, semaphoreFilePath: "" },
        { serverUri: "urn:kv:test:beta", productUri: "urn:kv:beta", serverNames: [{ text: "Beta" }],
          serverType: opcua.ApplicationType.ClientAndServer,
          discoveryUrls: ["http://127.0.0.1:2/beta"], isOnline: true, semaphoreFilePath: "" },
    ];
    const registrar = opcua.OPCUAClient.create({ endpointMustExist: false, connectionStrategy: { maxRetry: 0 },
        clientCertificateManager: certificateManager("registrar") });
    await registrar.connect(ldsUrl);
    for (const server of registered) {
        const response = await new Promise((resolve, reject) =>
            registrar.performMessageTransaction(new opcua.RegisterServerRequest({ server }),
                (err, r) => (err ? reject(err) : resolve(r))));
        if (response.responseHeader.serviceResult.value !== 0)
            throw new Error("RegisterServer: " + response.responseHeader.serviceResult.toString());
    }
    const servers = (await registrar.findServers()).map((s) => ({
        applicationName: s.applicationName.text, applicationType: s.applicationType, discoveryUrls: s.discoveryUrls,
    }));
    await registrar.disconnect();

    process.stdout.write("KV-READY " + JSON.stringify({ serverUrl, ldsUrl, endpoints, servers }) + "\n");

    const stop = async () => {
        await lds.shutdown();
        await server.shutdown();
        process.exit(0);
    };
    process.on("SIGTERM", stop);
    process.stdin.on("end", stop);
    process.stdin.resume();
}

main().catch((err) => {
    process.stderr.write(String(err && err.stack ? err.stack : err) + "\n");
    process.exit(1);
});
