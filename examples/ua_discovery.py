"""OPC UA discovery with tarnisk: starts a local node-opcua server and a
local discovery server (tests/ua_server, on 127.0.0.1 only), asks the
discovery server for its servers ("getServerList"), each listed server's
DiscoveryUrl and the server for their endpoints ("getEndpointConfig"),
prints them, and stops the servers again."""

import sys
from pathlib import Path

import korvane

# The peers' starter lives beside them, with the node that runs them.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "ua_server"))
import ua_peers  # noqa: E402

MODES = {1: "None", 2: "Sign", 3: "SignAndEncrypt"}


def table(headers, rows):
    widths = [max(len(str(x)) for x in [h] + [r[i] for r in rows]) for i, h in enumerate(headers)]
    line = "  ".join("%-*s" % (w, h) for w, h in zip(widths, headers))
    print(line)
    print("-" * len(line))
    for r in rows:
        print("  ".join("%-*s" % (w, x) for w, x in zip(widths, r)))
    print()


def text(v):
    return v if isinstance(v, str) else ""


def auth_names(bits):
    names = [n for b, n in ((1, "Anonymous"), (2, "UserName"), (4, "Certificate")) if bits & b]
    return ",".join(names) or "-"


def main():
    if not ua_peers.installed():
        print("node-opcua is not installed: run scripts/deps.sh")
        return 1
    try:
        peers = ua_peers.DiscoveryCounterparts()
    except ua_peers.PeerError as e:
        print(e)
        return 1
    with peers:
        tarnisk = korvane.load("tarnisk")

        servers, status = tarnisk("getServerList", peers.lds_url, nargout=2)
        print("Servers known to the discovery server %s (status 0x%08X):\n" % (peers.lds_url, int(status[0, 0])))
        table(["ApplicationName", "DiscoveryUrl"],
              [(servers[i]["ApplicationName"], text(servers[i]["DiscoveryUrl"])) for i in range(servers.shape[0])])

        # Each DiscoveryUrl the discovery server handed out (the scheme as the
        # server wrote it, in any case) leads to that server's endpoints.
        for i in range(servers.shape[0]):
            url = text(servers[i]["DiscoveryUrl"])
            if url:
                found, status = tarnisk("getEndpointConfig", url, nargout=2)
                print("%s: %d endpoints (status 0x%08X)" % (url, found.shape[0], int(status[0, 0])))
        print()

        endpoints, status = tarnisk("getEndpointConfig", peers.server_url, nargout=2)
        print("Endpoints of %s (status 0x%08X):\n" % (peers.server_url, int(status[0, 0])))
        rows = []
        for i in range(endpoints.shape[0]):
            e = endpoints[i]
            rows.append((e["EndpointUrl"], MODES.get(int(e["MessageSecurityModeNumber"][0, 0]), "?"),
                         e["ChannelSecurityPolicy"].rsplit("#", 1)[-1], auth_names(int(e["UserAuthTypes"][0, 0])),
                         "%d bytes" % e["ServerCertificate"].size, e["ApplicationName"]))
        table(["EndpointUrl", "Mode", "Policy", "UserTokens", "Certificate", "ApplicationName"], rows)

        _, status = tarnisk("getEndpointConfig", "opc.tcp://127.0.0.1:1", nargout=2)
        print("A port where nothing listens gives status 0x%08X and no endpoints." % int(status[0, 0]))
        return 0


if __name__ == "__main__":
    sys.exit(main())
