// node-opcua's client getEndpoints, fresh connection per call (connect,
// GetEndpoints, disconnect), for the discovery benchmark.
// Usage: node bench_get_endpoints.js <url> <n>; prints the mean in µs.
"use strict";
const opcua = require("node-opcua");

async function main() {
    const [url, count] = process.argv.slice(2);
    const n = Number(count);
    const once = async () => {
        const client = opcua.OPCUAClient.create({ endpointMustExist: false, connectionStrategy: { maxRetry: 0 } });
        await client.connect(url);
        const endpoints = await client.getEndpoints();
        await client.disconnect();
        if (endpoints.length === 0) throw new Error("no endpoints");
    };
    for (let i = 0; i < 5; ++i) await once();  // warm up
    const start = process.hrtime.bigint();
    for (let i = 0; i < n; ++i) await once();
    const elapsed = Number(process.hrtime.bigint() - start) / 1000;
    process.stdout.write("KV-RESULT " + (elapsed / n).toFixed(1) + "\n");
}
main().catch((e) => { process.stderr.write(String(e) + "\n"); process.exit(1); });
