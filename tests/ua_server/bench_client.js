// node-opcua's own client for the transport benchmark (bench/ua_transport):
// --runs times, connect (TCP, Hello/Acknowledge, OpenSecureChannel None) and
// one GetEndpoints round trip against the server at --url; prints the median
// milliseconds of each as one JSON line.
"use strict";
const opcua = require("node-opcua");

function arg(name, fallback) {
    const i = process.argv.indexOf("--" + name);
    return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

function median(values) {
    const s = values.slice().sort((a, b) => a - b);
    return s[Math.floor(s.length / 2)];
}

async function main() {
    const url = arg("url", "opc.tcp://127.0.0.1:4840");
    const runs = parseInt(arg("runs", "20"), 10);
    const connect = [];
    const roundTrip = [];
    for (let i = 0; i < runs; ++i) {
        const client = opcua.OPCUAClient.create({
            endpointMustExist: false,
            securityMode: opcua.MessageSecurityMode.None,
            securityPolicy: opcua.SecurityPolicy.None,
            connectionStrategy: { maxRetry: 0, initialDelay: 10, maxDelay: 20 },
        });
        let t = process.hrtime.bigint();
        await client.connect(url);
        connect.push(Number(process.hrtime.bigint() - t) / 1e6);
        t = process.hrtime.bigint();
        await client.getEndpoints();
        roundTrip.push(Number(process.hrtime.bigint() - t) / 1e6);
        await client.disconnect();
    }
    process.stdout.write(JSON.stringify({ connect: median(connect), roundTrip: median(roundTrip) }) + "\n");
}

main().then(() => process.exit(0), (e) => {
    process.stderr.write(String(e && e.stack ? e.stack : e) + "\n");
    process.exit(1);
});
