"""The discovery commands end to end through the host's Python face: against
node-opcua (compared with what its own client reports), against a scripted
fake server for content and failure cases, and the host's input errors."""

import os
import socket
import subprocess
import sys
import time

import numpy as np
import pytest

import korvane
from conftest import process_resources, set_wait_bound
import ua_fake as ua

ENDPOINT_FIELDS = ["ApplicationName", "UserAuthTypes", "ServerCertificate", "EndpointUrl",
                   "MessageSecurityModeNumber", "ChannelSecurityPolicy"]
SERVER_FIELDS = ["ApplicationName", "DiscoveryUrl"]


def status_of(out):
    s = out[1]
    assert s.dtype == np.uint32 and s.shape == (1, 1)
    return int(s[0, 0])


def auth_bits(token_types):
    bits = 0
    for t in token_types:
        if t in (0, 1, 2):
            bits |= 1 << t
    return bits


def text(v):
    return "" if v is None or (hasattr(v, "size") and v.size == 0) else v


# A bound on a call that only catches a hang or a wait of the full default
# bound (30 s): far above any legitimate call on a slow or loaded machine
# (under ThreadSanitizer too), yet well short of that bound. The speed of a
# call is measured by bench/tarnisk_discovery.
SLACK = 20.0


# ---- Against node-opcua ----------------------------------------------------

def test_endpoints_match_what_node_opcua_reports(tarnisk, counterparts):
    endpoints, status = tarnisk("getEndpointConfig", counterparts.server_url, nargout=2)
    assert status_of((endpoints, status)) == 0
    assert endpoints.fields == tuple(ENDPOINT_FIELDS)
    expected = counterparts.report["endpoints"]
    assert endpoints.shape == (len(expected), 1) and len(expected) >= 5
    for i, want in enumerate(expected):
        got = endpoints[i]
        assert got["ApplicationName"] == want["applicationName"]
        assert got["EndpointUrl"] == want["endpointUrl"]
        assert got["ChannelSecurityPolicy"] == want["securityPolicyUri"]
        mode = got["MessageSecurityModeNumber"]
        assert mode.dtype == np.int8 and mode.shape == (1, 1) and int(mode[0, 0]) == want["securityMode"]
        auth = got["UserAuthTypes"]
        assert auth.dtype == np.uint8 and int(auth[0, 0]) == auth_bits(want["tokenTypes"])
        cert = got["ServerCertificate"]
        assert cert.dtype == np.uint8 and cert.shape == (1, len(want["certificate"]) // 2)
        assert bytes(cert.ravel()).hex() == want["certificate"]
    assert {int(endpoints[i]["MessageSecurityModeNumber"][0, 0]) for i in range(len(expected))} == {1, 2, 3}


def test_no_pki_folder_is_needed_for_security_none(tarnisk, counterparts, tmp_path, monkeypatch):
    """The commands name an OpenSSL trust list relative to the working
    directory; with security None it is never read, so a working directory
    without it changes nothing."""
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    assert not any(p.name.upper() == "PKI" for p in tmp_path.iterdir())
    for command in ("getEndpointConfig", "getServerList"):
        out = tarnisk(command, counterparts.server_url, nargout=2)
        assert status_of(out) == 0, command
        assert out[0].shape[0] >= 1, command


def test_discovery_server_lists_its_two_servers_without_itself(tarnisk, counterparts):
    servers, status = tarnisk("getServerList", counterparts.lds_url, nargout=2)
    assert status_of((servers, status)) == 0
    assert servers.fields == tuple(SERVER_FIELDS)
    names = [s["applicationName"] for s in counterparts.report["servers"] if s["applicationType"] != 3]
    assert servers.shape == (2, 1)
    assert [servers[i]["ApplicationName"] for i in range(2)] == names
    port = counterparts.server_url.rsplit(":", 1)[1]
    by_name = {servers[i]["ApplicationName"]: text(servers[i]["DiscoveryUrl"]) for i in range(2)}
    # https first, then the scheme in capitals: the second one counts.
    assert by_name["Alpha \u00e9"] == "OPC.TCP://127.0.0.1:%s/alpha" % port
    assert by_name["Beta"] == ""


def test_each_listed_discovery_url_answers_get_endpoints(tarnisk, counterparts):
    """The URLs "getServerList" hands out (the scheme as the server wrote it,
    here in capitals) are what "getEndpointConfig" takes."""
    servers, status = tarnisk("getServerList", counterparts.lds_url, nargout=2)
    assert status_of((servers, status)) == 0
    urls = [text(servers[i]["DiscoveryUrl"]) for i in range(servers.shape[0])]
    urls = [u for u in urls if u]
    assert urls and urls[0].startswith("OPC.TCP://")
    for url in urls:
        endpoints, status = tarnisk("getEndpointConfig", url, nargout=2)
        assert status_of((endpoints, status)) == 0, url
        assert endpoints.shape == (len(counterparts.report["endpoints"]), 1)


def test_a_plain_server_lists_itself(tarnisk, counterparts):
    servers, status = tarnisk("getServerList", counterparts.server_url, nargout=2)
    assert status_of((servers, status)) == 0
    assert servers.shape == (1, 1)
    assert servers[0]["ApplicationName"] == counterparts.report["endpoints"][0]["applicationName"]
    assert servers[0]["DiscoveryUrl"].lower().startswith("opc.tcp://")


def test_nothing_persists_between_calls(tarnisk, counterparts):
    tarnisk("getEndpointConfig", counterparts.server_url, nargout=2)  # loads what loads once
    before = process_resources()
    for command, url in [("getEndpointConfig", counterparts.server_url), ("getServerList", counterparts.lds_url),
                         ("getEndpointConfig", "opc.tcp://127.0.0.1:1")] * 5:
        start = time.monotonic()
        tarnisk(command, url, nargout=2)
        assert time.monotonic() - start < SLACK, (command, url)
        assert process_resources() == before


# ---- Content cases against the scripted fake server -----------------------

def fake_reply(body, **kw):
    return lambda type_id: ua.Reply(body=body, **kw)


def one_endpoint(**kw):
    return ua.get_endpoints_response([ua.endpoint_description("opc.tcp://fake:1", **kw)])


CONTENT_CASES = [
    ("service fault", "getEndpointConfig", ua.Reply(body=ua.service_fault(0x80340000)), 0x80340000, 0),
    ("bad result with an array", "getEndpointConfig",
     ua.Reply(body=ua.get_endpoints_response([ua.endpoint_description("opc.tcp://x:1")], 0x80070000)),
     0x80070000, 0),
    ("find servers answer to get endpoints", "getEndpointConfig",
     ua.Reply(body=ua.find_servers_response([ua.application_description("x")])), 0x80090000, 0),
    ("error message code 0", "getEndpointConfig", ua.Reply(err=0), None, 0),
    ("error message connection rejected", "getEndpointConfig", ua.Reply(err=0x80AC0000), None, 0),
    ("error message waiting for response", "getEndpointConfig", ua.Reply(err=0x80B20000), None, 0),
    ("no endpoints", "getEndpointConfig", ua.Reply(body=ua.get_endpoints_response([])), 0, 0),
    ("only discovery servers", "getServerList",
     ua.Reply(body=ua.find_servers_response([ua.application_description("lds", 3)])), 0, 0),
    ("closed after the request", "getServerList", ua.Reply(close=True), None, 0),
    ("no answer to the request", "getServerList", ua.Reply(silent=True), 0x800A0000, 0),
]


@pytest.mark.parametrize("name,command,reply,expected,rows", CONTENT_CASES, ids=[c[0] for c in CONTENT_CASES])
def test_answers_that_give_no_records(tarnisk, name, command, reply, expected, rows):
    # Only a peer that never answers is waited out, with a short bound; every
    # other answer must end the call, whatever the machine's load, long
    # before the default bound.
    bound = 0.3 if reply.silent else 0.0
    set_wait_bound(tarnisk, int(bound * 1000))
    try:
        with ua.FakeServer(reply=lambda t: reply) as server:
            start = time.monotonic()
            out = tarnisk(command, server.url, nargout=2)
            elapsed = time.monotonic() - start
    finally:
        set_wait_bound(tarnisk, 0)
    status = status_of(out)
    assert out[0].shape == (0, 0)
    if expected is None:
        assert status & 0x80000000, hex(status)
    else:
        assert status == expected, hex(status)
    assert elapsed < bound + SLACK


def test_endpoint_contents(tarnisk):
    big = bytes(range(256)) * 256  # 64 KiB
    endpoints = [
        ua.endpoint_description("opc.tcp://a:1", name="\U0001F600 non-BMP \u00fc", token_types=(0, 2, 3)),
        ua.endpoint_description("opc.tcp://b:1", certificate=b"", token_types=(99,)),
        ua.endpoint_description("opc.tcp://c:1", certificate=big, mode=3, token_types=(1,)),
        ua.endpoint_description("opc.tcp://d:1", name="n" * 4095),
        ua.endpoint_description("opc.tcp://e:1", name="n" * 4096),
        ua.endpoint_description("opc.tcp://f:1", name="n" * 4097),
    ]
    with ua.FakeServer(reply=fake_reply(ua.get_endpoints_response(endpoints), chunk=1000)) as server:
        out, status = tarnisk("getEndpointConfig", server.url, nargout=2)
    assert status_of((out, status)) == 0
    assert out.shape == (6, 1)
    assert out[0]["ApplicationName"] == "\U0001F600 non-BMP \u00fc"
    assert int(out[0]["UserAuthTypes"][0, 0]) == 5
    assert out[0]["ServerCertificate"].shape == (1, 0)  # null certificate
    assert int(out[1]["UserAuthTypes"][0, 0]) == 0
    assert out[1]["ServerCertificate"].shape == (1, 0)
    assert bytes(out[2]["ServerCertificate"].ravel()) == big
    assert int(out[2]["MessageSecurityModeNumber"][0, 0]) == 3
    assert out[3]["ApplicationName"] == "n" * 4095
    assert text(out[4]["ApplicationName"]) == ""  # no room for the terminator
    assert text(out[5]["ApplicationName"]) == ""


def test_server_contents(tarnisk):
    servers = [
        ua.application_description("a", 0, ["https://h:1", "OPC.TCP://h:2", "opc.tcp://h:3"]),
        ua.application_description("lds", 3, ["opc.tcp://h:4"]),
        ua.application_description("b", 1, ["http://h:5", "opc.tc"]),
        ua.application_description("c", 2, None),
    ]
    with ua.FakeServer(reply=fake_reply(ua.find_servers_response(servers))) as server:
        out, status = tarnisk("getServerList", server.url, nargout=2)
    assert status_of((out, status)) == 0
    assert out.shape == (3, 1)
    assert [out[i]["ApplicationName"] for i in range(3)] == ["a", "b", "c"]
    assert [text(out[i]["DiscoveryUrl"]) for i in range(3)] == ["OPC.TCP://h:2", "", ""]


def test_ten_thousand_endpoints(tarnisk):
    endpoint = ua.endpoint_description("opc.tcp://e:1", name="e", certificate=b"\x01" * 16, token_types=(0,))
    with ua.FakeServer(reply=fake_reply(ua.get_endpoints_response([endpoint] * 10000))) as server:
        start = time.monotonic()
        out, status = tarnisk("getEndpointConfig", server.url, nargout=2)
        elapsed = time.monotonic() - start
    assert status_of((out, status)) == 0
    assert out.shape == (10000, 1)
    assert bytes(out[9999]["ServerCertificate"].ravel()) == b"\x01" * 16
    print("10000 endpoints: %.3f s" % elapsed)


# The smallest encodings: every text, array and certificate null.
MINIMAL_SERVER = ua.i32(-1) * 2 + ua.u8(0) + ua.i32(0) + ua.i32(-1) * 3
MINIMAL_ENDPOINT = ua.i32(-1) + MINIMAL_SERVER + ua.i32(-1) + ua.i32(1) + ua.i32(-1) * 3 + ua.u8(0)
MEASURE = """
import sys
import korvane

def kib(field):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith(field + ":"))

tarnisk = korvane.load("tarnisk")
tarnisk("getEndpointConfig", "opc.tcp://127.0.0.1:1", nargout=2)  # what loads once
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak starts again from the present size
before = kib("VmRSS")
out, status = tarnisk(sys.argv[1], sys.argv[2], nargout=2)
print(out.shape[0], int(status[0, 0]), kib("VmHWM") - before)
"""


@pytest.mark.parametrize("command,answer", [
    ("getEndpointConfig", ua.get_endpoints_response([MINIMAL_ENDPOINT] * 65536)),
    ("getServerList", ua.find_servers_response([MINIMAL_SERVER] * 65536)),
], ids=["65536 endpoints", "65536 servers"])
def test_a_reply_whose_records_would_pass_the_limit_is_refused(command, answer):
    """A few MB of minimal entries would cost hundreds of MB of fixed-size
    records: refused with BadResponseTooLarge, measured in a process of its
    own so that the peak memory is this call's."""
    with ua.FakeServer(reply=fake_reply(answer)) as server:
        r = subprocess.run([sys.executable, "-c", MEASURE, command, server.url], capture_output=True, text=True,
                           timeout=300, env=dict(os.environ))
    assert r.returncode == 0, r.stderr
    rows, status, grown_kib = (int(x) for x in r.stdout.split())
    print("%s: reply %.1f MB, peak memory grew by %.1f MB" % (command, len(answer) / 1e6, grown_kib / 1024))
    assert rows == 0
    assert status == 0x80B90000, hex(status)
    # The decoded reply costs a small multiple of its size; the refused
    # records would have cost 537 MB (servers) or 807 MB (endpoints).
    assert grown_kib < 128 * 1024


def test_the_request_carries_the_url_and_the_hosts_locale(tarnisk):
    previous = korvane.locale()
    try:
        with ua.FakeServer(reply=fake_reply(ua.get_endpoints_response([]))) as server:
            for name, expected in [("de_DE.UTF-8", "de-DE"), ("ja", "ja")]:
                korvane.set_locale(name)
                _, status = tarnisk("getEndpointConfig", server.url + "/path", nargout=2)
                assert status_of((_, status)) == 0
                assert ua.request_strings(server.bodies[-1]) == (server.url + "/path", [expected])
                assert server.requests[-1] == ua.GET_ENDPOINTS_REQUEST
    finally:
        korvane.set_locale(previous)


# ---- Failures of the URL and the connection --------------------------------

def test_url_and_connection_failures(tarnisk, short_bound):
    closed = ua.FakeServer(mode="close")
    silent = ua.FakeServer(mode="silent")
    http = ua.FakeServer(mode="http")
    with closed, silent, http:
        import socket
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            closed_port = s.getsockname()[1]
        cases = [
            ("", 0x803D0000),
            ("http://127.0.0.1:4840", 0x803D0000),
            ("ftp://127.0.0.1:4840", 0x803D0000),
            ("opc.tcp:127.0.0.1:4840", 0x80B60000),
            ("opc.tcp://:4840", None),
            ("opc.tcp://127.0.0.1:99999", 0x803C0000),
            ("opc.tcp://127.0.0.1:0000065536", 0x803C0000),
            # A port that is empty or not all digits is malformed, as a URL
            # without "//" is.
            ("opc.tcp://127.0.0.1:", 0x80B60000),
            ("opc.tcp://127.0.0.1:/path", 0x80B60000),
            ("opc.tcp://127.0.0.1:abc", 0x80B60000),
            ("opc.tcp://127.0.0.1:%dx" % closed_port, 0x80B60000),
            ("opc.tcp://127.0.0.1:+%d" % closed_port, 0x80B60000),
            ("opc.tcp://[no-address]:99999", 0x81060000),  # the host is judged before the port
            ("opc.tcp://[::1]:4840", None),
            ("opc.tcp://127.0.0.1:%d" % closed_port, None),
            ("OPC.TCP://127.0.0.1:%d" % closed_port, None),
            (closed.url, None),
            (http.url, None),
            (silent.url, None),
            ("opc.tcp://127.0.0.1:1/" + "x" * 5000, 0x80AB0000),
        ]
        for url, expected in cases:
            for command in ("getEndpointConfig", "getServerList"):
                start = time.monotonic()
                out, status = tarnisk(command, url, nargout=2)
                elapsed = time.monotonic() - start
                code = status_of((out, status))
                assert out.shape == (0, 0), url
                if expected is None:
                    assert code & 0x80000000, (url, hex(code))
                else:
                    assert code == expected, (url, hex(code))
                assert elapsed < short_bound + SLACK, (url, elapsed)
        # The silent peer is given up at the bound, not before.
        start = time.monotonic()
        tarnisk("getServerList", silent.url, nargout=2)
        assert time.monotonic() - start >= short_bound * 0.9

    # The whole port is read, leading zeros and all: a padded port reaches
    # the peer that answers there (waited for with the default bound).
    set_wait_bound(tarnisk, 0)
    empty = {ua.GET_ENDPOINTS_REQUEST: ua.get_endpoints_response([]),
             ua.FIND_SERVERS_REQUEST: ua.find_servers_response([])}
    with ua.FakeServer(reply=lambda type_id: ua.Reply(body=empty[type_id])) as answering:
        for command in ("getEndpointConfig", "getServerList"):
            out = tarnisk(command, "opc.tcp://127.0.0.1:%07d/path" % answering.port, nargout=2)
            assert status_of(out) == 0 and out[0].shape == (0, 0), command


def ipv6_loopback_available():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def test_an_ipv6_literal_reaches_a_server_on_the_ipv6_loopback(tarnisk):
    if not ipv6_loopback_available():
        pytest.skip("no IPv6 loopback on this machine")
    endpoints = [ua.endpoint_description("opc.tcp://[::1]:1", name="v6")]
    with ua.FakeServer(reply=fake_reply(ua.get_endpoints_response(endpoints)), ipv6=True) as server:
        out, status = tarnisk("getEndpointConfig", server.url, nargout=2)
    assert status_of((out, status)) == 0
    assert out.shape == (1, 1)
    assert out[0]["ApplicationName"] == "v6"


def test_an_unresolvable_name_without_a_network(tmp_path):
    """In a network namespace of its own, so no query leaves the machine."""
    script = (
        "import korvane\n"
        "out, status = korvane.load('tarnisk')('getEndpointConfig', 'opc.tcp://no-such-host.invalid:4840', nargout=2)\n"
        "print(out.shape, int(status[0, 0]))\n")
    try:
        r = subprocess.run(["unshare", "-n", sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                           env=dict(os.environ))
    except FileNotFoundError:
        pytest.skip("unshare is not available")
    if r.returncode != 0 and "unshare" in r.stderr:
        pytest.skip("no network namespace here: " + r.stderr.strip())
    assert r.returncode == 0, r.stderr
    shape, status = r.stdout.split(")")[0] + ")", int(r.stdout.split(")")[1])
    assert shape == "(0, 0)"
    assert status & 0x80000000


# ---- Host input errors ------------------------------------------------------

def test_host_input_errors(tarnisk):
    cases = [
        (("GetServerList", "opc.tcp://x:1"), "Unknown function call: GetServerList."),
        (("getendpointconfig", "opc.tcp://x:1"), "Unknown function call: getendpointconfig."),
        # The whole name, however long, and none of the UTF-8 cut.
        (("x" * 5000 + "\u00e9", "opc.tcp://x:1"), "Unknown function call: " + "x" * 5000 + "\u00e9."),
        ((), None),
        ((42.0, "opc.tcp://x:1"), None),
        (("getServerList",), None),
        (("getEndpointConfig", 4840.0), None),
    ]
    for args, message in cases:
        with pytest.raises(korvane.HostError) as e:
            tarnisk(*args, nargout=2)
        assert e.value.identifier == "opc:ua:Zek:ArgumentInvalid", args
        if message is not None:
            assert e.value.message == message


def test_the_users_environment_does_not_shorten_the_waits(tarnisk, monkeypatch):
    """The plug-in reads no test setting from the environment: a variable
    once used by tests leaves a peer that takes 50 ms to answer answered."""
    monkeypatch.setenv("TARNISK_TEST_WAIT_BOUND_MS", "1")

    def slow(type_id):
        time.sleep(0.05)  # the peer's own delay, not the test's wait
        return ua.Reply(body=ua.get_endpoints_response([ua.endpoint_description("opc.tcp://x:1")]))

    with ua.FakeServer(reply=slow) as server:
        out, status = tarnisk("getEndpointConfig", server.url, nargout=2)
    assert status_of((out, status)) == 0
    assert out.shape == (1, 1)


def test_output_two_only_when_asked(tarnisk):
    one = tarnisk("getEndpointConfig", "http://x", nargout=1)
    assert one.shape == (0, 0) and one.fields == tuple(ENDPOINT_FIELDS)
    zero = tarnisk("getServerList", "http://x", nargout=0)
    assert zero.shape == (0, 0) and zero.fields == tuple(SERVER_FIELDS)
    out, status = tarnisk("getServerList", "http://x", nargout=2)
    assert status_of((out, status)) == 0x803D0000


# ---- Hostile answers ---------------------------------------------------------

def _endpoints_header():
    return ua.node_id(ua.GET_ENDPOINTS_RESPONSE) + ua.response_header()


def _servers_header():
    return ua.node_id(ua.FIND_SERVERS_RESPONSE) + ua.response_header()


HOSTILE_CASES = [
    # An array length far beyond what the message holds.
    ("huge endpoint count", "getEndpointConfig", ua.Reply(body=_endpoints_header() + ua.i32(0x7FFFFFFF))),
    ("huge server count", "getServerList", ua.Reply(body=_servers_header() + ua.i32(0x7FFFFFFF))),
    ("negative count", "getServerList", ua.Reply(body=_servers_header() + ua.i32(-2))),
    ("huge string length", "getEndpointConfig",
     ua.Reply(body=_endpoints_header() + ua.i32(1) + ua.i32(0x7FFFFFF0) + b"x" * 16)),
    ("huge token count", "getEndpointConfig",
     ua.Reply(body=_endpoints_header() + ua.i32(1) + ua.string("opc.tcp://x:1") +
              ua.application_description("a") + ua.i32(-1) + ua.i32(1) + ua.string(None) + ua.i32(0x7FFFFFFF))),
    ("body cut short", "getEndpointConfig",
     ua.Reply(body=ua.get_endpoints_response([ua.endpoint_description("opc.tcp://x:1")] * 3)[:-40])),
    ("endpoints answer to find servers", "getServerList",
     ua.Reply(body=ua.get_endpoints_response([ua.endpoint_description("opc.tcp://x:1")]))),
    ("unknown response type", "getServerList", ua.Reply(body=ua.node_id(9999) + ua.response_header())),
    ("closed in the middle of the answer", "getEndpointConfig",
     ua.Reply(raw=b"MSGF" + ua.u32(1000) + ua.u32(7) + ua.u32(1) + ua.u32(2) + b"\x00" * 10, close=True)),
]


@pytest.mark.parametrize("name,command,reply", HOSTILE_CASES, ids=[c[0] for c in HOSTILE_CASES])
def test_hostile_answers_give_a_bad_status(tarnisk, name, command, reply):
    # Every hostile answer is refused on arrival: the default bound, which
    # a refusal ends long before, so that no time-out stands in for it.
    before = process_resources()
    with ua.FakeServer(reply=lambda t: reply) as server:
        start = time.monotonic()
        out = tarnisk(command, server.url, nargout=2)
        elapsed = time.monotonic() - start
    assert out[0].shape == (0, 0)
    assert status_of(out) & 0x80000000, hex(status_of(out))
    assert elapsed < SLACK
    # The fake server's own threads may take a moment to leave the process,
    # and so may a thread of an earlier test that was still listed when this
    # one began: nothing may be left above what was there before.
    def settled():
        now = process_resources()
        return now[0] <= before[0] and now[1] <= before[1]

    deadline = time.monotonic() + 60
    while not settled() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert settled(), (process_resources(), before)


def test_null_and_odd_texts_in_records(tarnisk):
    invalid_utf8 = b"\xff\xfe bad \xc3"
    endpoints = [
        ua.string(None) + ua.application_description(None) + ua.i32(-1) + ua.i32(1) + ua.string(None) +
        ua.array(None, ua.user_token_policy) + ua.string(None) + ua.u8(0),
        ua.string("opc.tcp://x:1") + ua.application_description(invalid_utf8) + ua.i32(-1) + ua.i32(1) +
        ua.string(ua.NONE_POLICY) + ua.array([], ua.user_token_policy) + ua.string(None) + ua.u8(0),
    ]
    body = ua.get_endpoints_response(endpoints)
    with ua.FakeServer(reply=fake_reply(body)) as server:
        out, status = tarnisk("getEndpointConfig", server.url, nargout=2)
    assert status_of((out, status)) == 0
    assert out.shape == (2, 1)
    assert text(out[0]["ApplicationName"]) == "" and text(out[0]["EndpointUrl"]) == ""
    assert text(out[0]["ChannelSecurityPolicy"]) == ""
    assert int(out[0]["UserAuthTypes"][0, 0]) == 0
    servers = [ua.application_description(None, 0, [None, "opc.tcp://h:1"])]
    with ua.FakeServer(reply=fake_reply(ua.find_servers_response(servers))) as server:
        out, status = tarnisk("getServerList", server.url, nargout=2)
    assert status_of((out, status)) == 0
    assert text(out[0]["ApplicationName"]) == "" and out[0]["DiscoveryUrl"] == "opc.tcp://h:1"
