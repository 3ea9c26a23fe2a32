#!/usr/bin/env node
// An HTTPS test peer of ours for the HTTPS connection: Node's https module on
// 127.0.0.1 with a certificate made by the test, answering POSTs of OPC UA
// binary bodies with bodies encoded by node-opcua (independent of our codec).
// The request path selects the behaviour, so each test picks its script by
// the URL it connects to. Stops by itself after 120 s.
//
//   node https_peer.js CERT KEY
// Prints "LISTEN <port>", then per connection "CONN <SNI name>" and
// "HEAD <base64 of its first request's raw start line and headers>".
//
// Paths:
//   /, /ua          GetEndpoints: decodes the request, answers with 2 endpoints
//   /close          as /ua with "Connection: CLOSE", then the server closes
//   /connection/V   as /ua with "Connection: V" (V URL-decoded)
//   /idleclose      as /ua, then closes the idle connection after 100 ms
//   /status/NNN     status NNN, empty body
//   /early413       status 413 at once, before the request body is read
//   /ctype/VALUE    status 200, Content-Type VALUE (URL-decoded), 1 byte
//   /silent         never answers
//   /drop           closes the connection instead of answering
//   /slowloris      headers and a 100-byte length, then 1 byte every 200 ms
//   /slowread       reads the body slowly, answers "<bytes> <sha256 hex>"
//   /body/N         N bytes of pattern, Content-Length
//   /chunked/N      N bytes of pattern, chunked in 64 KiB writes
//   /split          a raw response written in pieces, split after "\r"
//   /continue       as /ua, raw, after an unasked "100 Continue"
//   /http10         as /ua, raw, as "HTTP/1.0" without keep-alive, and the
//                   connection left open
"use strict";

const fs = require("fs");
const path = require("path");
const https = require("https");
const crypto = require("crypto");

const modules = path.join(__dirname, "..", "ua_server", "node_modules");
const need = (name) => require(path.join(modules, name));
const types = need("node-opcua-types");
const basic = need("node-opcua-basic-types");
const { BinaryStream } = need("node-opcua-binary-stream");
const model = need("node-opcua-data-model");

const [certFile, keyFile] = process.argv.slice(2);
setTimeout(() => process.exit(0), 120000).unref();

function pattern(n) {
    const b = Buffer.alloc(n);
    for (let i = 0; i < n; i++) b[i] = (i * 131 + (i >> 8)) & 0xff;
    return b;
}

function getEndpointsResponse(body) {
    const stream = new BinaryStream(body);
    const id = basic.decodeExpandedNodeId(stream);
    const request = new types.GetEndpointsRequest();
    request.decode(stream);
    const endpoint = (i) => new types.EndpointDescription({
        endpointUrl: request.endpointUrl || "https://localhost/",
        server: new types.ApplicationDescription({
            applicationUri: "urn:kv:https-peer",
            productUri: "urn:kv:https-peer",
            applicationName: new model.LocalizedText({ text: "HTTPS peer" }),
            applicationType: 0,
            discoveryUrls: [request.endpointUrl],
        }),
        securityMode: 1,
        securityPolicyUri: "http://opcfoundation.org/UA/SecurityPolicy#None",
        transportProfileUri: "http://opcfoundation.org/UA-Profile/Transport/https-uabinary",
        securityLevel: i,
    });
    const response = new types.GetEndpointsResponse({
        responseHeader: { requestHandle: request.requestHeader.requestHandle, serviceResult: 0 },
        endpoints: [endpoint(0), endpoint(1)],
    });
    const out = new BinaryStream(1 << 20);
    basic.encodeExpandedNodeId(response.schema.encodingDefaultBinary, out);
    response.encode(out);
    if (id.value !== 428) throw new Error("not a GetEndpointsRequest: " + id.value);
    return Buffer.from(out.buffer.subarray(0, out.length));
}

const server = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile), keepAliveTimeout: 60000 });

// One line per connection, and the raw bytes of its first request head as
// they arrived.
server.on("secureConnection", (socket) => {
    process.stdout.write("CONN " + (socket.servername || "") + "\n");
    let head = Buffer.alloc(0);
    const capture = (chunk) => {
        head = Buffer.concat([head, chunk]);
        const end = head.indexOf("\r\n\r\n");
        if (end >= 0) {
            process.stdout.write("HEAD " + head.subarray(0, end + 4).toString("base64") + "\n");
            socket.removeListener("data", capture);
        }
    };
    socket.on("data", capture);
});

server.on("request", (req, res) => {
    const parts = req.url.split("/").filter((p) => p.length > 0);
    const what = parts[0] || "ua";
    const chunks = [];
    if (what === "slowread") {
        let total = 0;
        const hash = crypto.createHash("sha256");
        req.on("data", (c) => {
            total += c.length;
            hash.update(c);
            req.pause();
            setTimeout(() => req.resume(), 2);
        });
        req.on("end", () => {
            res.writeHead(200, { "Content-Type": "application/octet-stream" });
            res.end(total + " " + hash.digest("hex"));
        });
        return;
    }
    if (what === "early413") {
        // Refuses the request before reading its body.
        res.writeHead(413, { "Content-Length": 0 });
        res.end();
        return;
    }
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
        const body = Buffer.concat(chunks);
        const octet = { "Content-Type": "application/octet-stream" };
        switch (what) {
        case "ua":
        case "close":
        case "connection":
        case "idleclose": {
            const answer = getEndpointsResponse(body);
            const headers = Object.assign({ "Content-Length": answer.length }, octet);
            if (what === "close") headers.Connection = "CLOSE";
            if (what === "connection") headers.Connection = decodeURIComponent(parts[1] || "");
            res.writeHead(200, headers);
            res.end(answer);
            if (what === "close") res.socket.end();
            if (what === "idleclose") setTimeout(() => req.socket.destroy(), 100);
            break;
        }
        case "status":
            res.writeHead(Number(parts[1]), { "Content-Length": 0 });
            res.end();
            break;
        case "ctype":
            res.writeHead(200, { "Content-Type": decodeURIComponent(parts[1] || ""), "Content-Length": 1 });
            res.end("x");
            break;
        case "silent":
            break;
        case "drop":
            req.socket.destroy();
            break;
        case "slowloris": {
            res.writeHead(200, Object.assign({ "Content-Length": 100 }, octet));
            let sent = 0;
            const timer = setInterval(() => {
                if (sent >= 99 || res.destroyed) { clearInterval(timer); return; }
                res.write("s");
                sent++;
            }, 200);
            break;
        }
        case "body": {
            const data = pattern(Number(parts[1]));
            res.writeHead(200, Object.assign({ "Content-Length": data.length }, octet));
            res.end(data);
            break;
        }
        case "chunked": {
            const data = pattern(Number(parts[1]));
            res.writeHead(200, octet);
            for (let i = 0; i < data.length; i += 65536) res.write(data.subarray(i, i + 65536));
            res.end();
            break;
        }
        case "continue":
        case "http10": {
            const answer = getEndpointsResponse(body);
            const version = what === "http10" ? "HTTP/1.0" : "HTTP/1.1";
            const head = version + " 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                answer.length + "\r\n\r\n";
            const socket = req.socket;
            if (what === "continue") socket.write("HTTP/1.1 100 Continue\r\n\r\n");
            setTimeout(() => socket.write(Buffer.concat([Buffer.from(head), answer])), 50);
            break;
        }
        case "split": {
            const raw = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 3\r\n\r\nabc";
            const cut = raw.indexOf("\r") + 1;
            const socket = req.socket;
            socket.write(raw.substring(0, cut));
            setTimeout(() => socket.write(raw.substring(cut, cut + 20)), 100);
            setTimeout(() => socket.write(raw.substring(cut + 20)), 200);
            break;
        }
        default:
            res.writeHead(404, { "Content-Length": 0 });
            res.end();
        }
    });
});

server.listen(0, "127.0.0.1", () => {
    process.stdout.write("LISTEN " + server.address().port + "\n");
});
