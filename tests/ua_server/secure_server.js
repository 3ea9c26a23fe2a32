// A node-opcua server on 127.0.0.1 for the transport and secure-conversation
// tests: the policies and modes asked for, a temporary PKI folder, unknown
// client certificates accepted. Prints "READY <port>" once it listens and
// stops by itself after --lifetime seconds (or when stdin closes).
//
// Usage: node secure_server.js --port P [--policies None,Basic128Rsa15,Basic256]
//        [--modes None,Sign,SignAndEncrypt] [--pki DIR] [--cert-out FILE]
//        [--lifetime SECONDS]
"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");
const opcua = require("node-opcua");

function arg(name, fallback) {
    const i = process.argv.indexOf("--" + name);
    return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const port = parseInt(arg("port", "4840"), 10);
const policies = arg("policies", "None,Basic128Rsa15,Basic256").split(",").map((p) => {
    if (!opcua.SecurityPolicy[p]) {
        throw new Error("unknown security policy " + p);
    }
    return opcua.SecurityPolicy[p];
});
const modes = arg("modes", "None,Sign,SignAndEncrypt").split(",").map((m) => opcua.MessageSecurityMode[m]);
const pki = arg("pki", fs.mkdtempSync(path.join(os.tmpdir(), "kv-ua-pki-")));
const certOut = arg("cert-out", "");
const lifetime = parseInt(arg("lifetime", "120"), 10);

async function main() {
    const serverCertificateManager = new opcua.OPCUACertificateManager({
        rootFolder: path.join(pki, "server"),
        automaticallyAcceptUnknownCertificate: true,
    });
    await serverCertificateManager.initialize();
    const server = new opcua.OPCUAServer({
        port,
        hostname: "127.0.0.1",
        securityPolicies: policies,
        securityModes: modes,
        serverCertificateManager,
        allowAnonymous: true,
    });
    await server.initialize();
    await server.start();
    if (certOut) {
        fs.writeFileSync(certOut, server.getCertificate());
    }
    process.stdout.write("READY " + port + "\n");
    const stop = async () => {
        try {
            await server.shutdown(0);
        } finally {
            process.exit(0);
        }
    };
    setTimeout(stop, lifetime * 1000).unref();
    process.stdin.on("end", stop);
    process.stdin.resume();
}

main().catch((e) => {
    process.stderr.write(String(e && e.stack ? e.stack : e) + "\n");
    process.exit(1);
});
