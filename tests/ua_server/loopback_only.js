// Keeps a node-opcua process on loopback: multicast DNS (service
// announcement and discovery) is replaced by an inert stand-in, and UDP
// sockets refuse to send anywhere. Required first by every counterpart that
// starts a discovery server.
"use strict";
const Module = require("module");
const dgram = require("dgram");
const { EventEmitter } = require("events");

// An object that accepts every call and property access and does nothing,
// except that it reports success: a service it "publishes" announces itself
// ("up"), and a plain completion callback is called once, soon. A browser
// finds nothing.
function inert(origin) {
    const target = function () {};
    let lastProperty = null;
    const handler = {
        get: (_t, prop) => {
            if (prop === "then") return undefined;  // not a promise
            if (prop === Symbol.toPrimitive) return () => "";
            if (prop === Symbol.iterator) return function* () {};
            if (prop === "services") return [];
            lastProperty = prop;
            return inert(prop);
        },
        apply: (_t, _this, args) => {
            const callbacks = args.filter((a) => typeof a === "function");
            const event = typeof args[0] === "string" ? args[0] : null;
            const isListener = origin === "on" || origin === "once" || origin === "addListener";
            if (callbacks.length > 0) {
                if (isListener ? event === "up" && handler.announces : event === null) setImmediate(callbacks[0]);
            }
            const result = inert(origin);
            if (origin === "publish") markAnnouncing(result);
            return result;
        },
        construct: () => inert(origin),
    };
    const proxy = new Proxy(target, handler);
    registry.set(proxy, handler);
    void lastProperty;
    return proxy;
}
const registry = new WeakMap();
function markAnnouncing(proxy) {
    const handler = registry.get(proxy);
    // Listeners are reached through "on" of this object: they inherit the mark.
    const get = handler.get;
    handler.get = (t, prop) => {
        const child = get(t, prop);
        const h = registry.get(child);
        if (h) h.announces = true;
        return child;
    };
}

const stubbed = new Set(["multicast-dns", "sterfive-bonjour-service", "bonjour-service", "bonjour"]);
const load = Module._load;
Module._load = function (request, parent, isMain) {
    if (stubbed.has(request)) {
        const stub = inert("module");
        return stub;
    }
    return load.call(this, request, parent, isMain);
};

// UDP: a socket that never leaves the process.
dgram.createSocket = function () {
    const socket = new EventEmitter();
    for (const name of ["bind", "send", "close", "addMembership", "dropMembership", "setMulticastTTL",
        "setMulticastLoopback", "setBroadcast", "setTTL", "setMulticastInterface", "unref", "ref"]) {
        socket[name] = function () {
            const cb = arguments[arguments.length - 1];
            if (typeof cb === "function" && name !== "send") setImmediate(cb);
            return socket;
        };
    }
    socket.address = () => ({ address: "127.0.0.1", family: "IPv4", port: 0 });
    return socket;
};
