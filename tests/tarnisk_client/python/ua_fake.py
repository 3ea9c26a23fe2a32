"""A small scripted UA TCP server on 127.0.0.1 for the discovery commands'
content and failure cases: it answers Hello with Acknowledge and the
OpenSecureChannel request (security None) with a token, then answers the
service request the way the test scripts it (any encoded response, split
into chunks, a ServiceFault, an Error message, silence, a closed socket)."""

import socket
import struct
import threading

SERVICE_FAULT = 397
FIND_SERVERS_REQUEST = 422
FIND_SERVERS_RESPONSE = 425
GET_ENDPOINTS_REQUEST = 428
GET_ENDPOINTS_RESPONSE = 431
OPEN_SECURE_CHANNEL_RESPONSE = 449

NONE_POLICY = "http://opcfoundation.org/UA/SecurityPolicy#None"


# ---- Encoding of the few types the answers need -----------------------------

def u8(v): return struct.pack("<B", v)
def u32(v): return struct.pack("<I", v & 0xFFFFFFFF)
def i32(v): return struct.pack("<i", v)
def i64(v): return struct.pack("<q", v)


def string(v):
    if v is None:
        return i32(-1)
    b = v.encode("utf-8") if isinstance(v, str) else bytes(v)
    return i32(len(b)) + b


bytestring = string


def array(items, encode):
    if items is None:
        return i32(-1)
    return i32(len(items)) + b"".join(encode(x) for x in items)


def node_id(numeric):
    return b"\x01\x00" + struct.pack("<H", numeric)


def localized_text(text):
    return u8(0x02) + string(text)


def response_header(service_result=0, request_handle=0):
    # Timestamp, handle, result, no diagnostics, no string table, no header.
    return i64(0) + u32(request_handle) + u32(service_result) + u8(0) + i32(-1) + b"\x00\x00\x00"


def application_description(name, app_type=0, discovery_urls=(), uri="urn:kv:fake"):
    return (string(uri) + string("urn:kv:fake:product") + localized_text(name) + i32(app_type) +
            string(None) + string(None) + array(None if discovery_urls is None else list(discovery_urls), string))


def user_token_policy(token_type, policy_id=None):
    pid = policy_id if policy_id is not None else "t%d" % token_type
    return string(pid) + i32(token_type) + string(None) + string(None) + string(None)


def endpoint_description(url, name="Fake", certificate=None, mode=1, policy=NONE_POLICY, token_types=(0,)):
    cert = i32(-1) if certificate is None else bytestring(certificate)
    return (string(url) + application_description(name) + cert + i32(mode) + string(policy) +
            array(list(token_types), user_token_policy) +
            string("http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary") + u8(0))


def get_endpoints_response(endpoints, service_result=0):
    return node_id(GET_ENDPOINTS_RESPONSE) + response_header(service_result) + array(endpoints, lambda e: e)


def find_servers_response(servers, service_result=0):
    return node_id(FIND_SERVERS_RESPONSE) + response_header(service_result) + array(servers, lambda s: s)


def service_fault(service_result):
    return node_id(SERVICE_FAULT) + response_header(service_result)


def request_strings(message):
    """EndpointUrl and LocaleIds of a FindServers or GetEndpoints request
    (type id and body, as the client sent it with a null token)."""
    pos = 4 + 2 + 8 + 4 + 4  # type id, null token, timestamp, handle, diagnostics
    pos += 4 + max(struct.unpack("<i", message[pos:pos + 4])[0], 0)  # audit entry
    pos += 4 + 3  # timeout hint, empty additional header

    def read_string(at):
        n = struct.unpack("<i", message[at:at + 4])[0]
        return (None if n < 0 else message[at + 4:at + 4 + n].decode()), at + 4 + max(n, 0)

    url, pos = read_string(pos)
    count = struct.unpack("<i", message[pos:pos + 4])[0]
    pos += 4
    locales = []
    for _ in range(max(count, 0)):
        text, pos = read_string(pos)
        locales.append(text)
    return url, locales


# ---- The server ------------------------------------------------------------

def _recv_exact(conn, n):
    data = b""
    while len(data) < n:
        part = conn.recv(n - len(data))
        if not part:
            raise ConnectionError("peer closed")
        data += part
    return data


def _read_message(conn):
    header = _recv_exact(conn, 8)
    size = struct.unpack("<I", header[4:8])[0]
    return header[:3], header[3:4], _recv_exact(conn, size - 8)


class Reply:
    """What the server does with the service request."""

    def __init__(self, body=None, chunk=60000, err=None, close=False, silent=False, raw=None):
        self.body, self.chunk, self.err, self.close, self.silent, self.raw = body, chunk, err, close, silent, raw


class FakeServer:
    """mode: "ua" (scripted by `reply`, a function of the request type id),
    "close" (accept and close), "silent" (accept, never answer), "http"
    (answer HTTP), "hello-err" (answer Hello with an Error message of code
    `err`). With `ipv6` it listens on the IPv6 loopback only."""

    def __init__(self, mode="ua", reply=None, err=0, ipv6=False):
        self.mode, self.reply, self.err = mode, reply, err
        self.requests = []
        self.bodies = []
        family, host, url_host = ((socket.AF_INET6, "::1", "[::1]") if ipv6 else
                                  (socket.AF_INET, "127.0.0.1", "127.0.0.1"))
        self._sock = socket.socket(family, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind((host, 0))
        self._sock.listen(16)
        self.port = self._sock.getsockname()[1]
        self.url = "opc.tcp://%s:%d" % (url_host, self.port)
        self._open = []
        self._sessions = []
        # Held while a session socket is shut down or closed, so that close()
        # never shuts down a descriptor that a session has just closed (and
        # the system may have handed out again).
        self._conn_lock = threading.Lock()
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    JOIN_S = 60  # far above the moment a woken thread takes to end

    def close(self):
        """Stops the server. A socket is closed only once no thread waits in
        it: shutting it down wakes the accept or recv that waits (a close
        would not, and would race with that call); its thread ends; then it
        is closed. A thread that does not end keeps its socket open."""
        self._stop = True
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._thread.join(self.JOIN_S)
        # With the accept thread ended no session starts any more.
        sessions = list(zip(self._open, self._sessions)) if not self._thread.is_alive() else []
        for conn, _ in sessions:
            with self._conn_lock:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass  # closed by its session already
        for conn, thread in sessions:
            thread.join(self.JOIN_S)
            if not thread.is_alive():
                conn.close()
        if not self._thread.is_alive():
            self._sock.close()

    def _close_conn(self, conn):
        with self._conn_lock:
            conn.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _serve(self):
        while not self._stop:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            self._open.append(conn)
            session = threading.Thread(target=self._session, args=(conn,), daemon=True)
            self._sessions.append(session)
            session.start()

    def _send_chunks(self, conn, kind, channel_id, token_id, request_id, body, chunk):
        pieces = [body] if chunk <= 0 else [body[i:i + chunk] for i in range(0, len(body), chunk)] or [b""]
        for n, piece in enumerate(pieces):
            final = b"F" if n == len(pieces) - 1 else b"C"
            payload = u32(channel_id) + u32(token_id) + u32(2 + n) + u32(request_id) + piece
            conn.sendall(kind + final + u32(8 + len(payload)) + payload)

    def _session(self, conn):
        try:
            if self.mode == "close":
                self._close_conn(conn)
                return
            if self.mode == "silent":
                while conn.recv(4096):
                    pass
                return
            if self.mode == "http":
                conn.recv(4096)
                conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                self._close_conn(conn)
                return
            kind, _, body = _read_message(conn)  # HEL
            if self.mode == "hello-err":
                reason = string("refused by the test")
                payload = u32(self.err) + reason
                conn.sendall(b"ERRF" + u32(8 + len(payload)) + payload)
                self._close_conn(conn)
                return
            conn.sendall(b"ACKF" + u32(28) + u32(0) + u32(65536) + u32(65536) + u32(0) + u32(0))
            channel_id, token_id = 7, 1
            while True:
                kind, _, body = _read_message(conn)
                if kind == b"OPN":
                    # Channel id, policy URI, sender certificate, thumbprint.
                    pos = 4
                    ln = struct.unpack("<i", body[pos:pos + 4])[0]
                    pos += 4 + max(ln, 0)
                    for _ in range(2):
                        ln = struct.unpack("<i", body[pos:pos + 4])[0]
                        pos += 4 + max(ln, 0)
                    seq, request_id = struct.unpack("<II", body[pos:pos + 8])
                    response = (node_id(OPEN_SECURE_CHANNEL_RESPONSE) + response_header() + u32(0) +
                                u32(channel_id) + u32(token_id) + i64(0) + u32(3600000) + bytestring(b""))
                    header = u32(channel_id) + string(NONE_POLICY) + i32(-1) + i32(-1)
                    payload = header + u32(1) + u32(request_id) + response
                    conn.sendall(b"OPNF" + u32(8 + len(payload)) + payload)
                elif kind == b"MSG":
                    request_id = struct.unpack("<I", body[12:16])[0]
                    type_id = struct.unpack("<H", body[18:20])[0] if body[16] == 1 else 0
                    self.requests.append(type_id)
                    self.bodies.append(body[16:])
                    reply = self.reply(type_id)
                    if reply.silent:
                        continue
                    if reply.close and reply.raw is None:
                        self._close_conn(conn)
                        return
                    if reply.err is not None:
                        payload = u32(reply.err) + string("scripted error")
                        conn.sendall(b"ERRF" + u32(8 + len(payload)) + payload)
                        continue
                    if reply.raw is not None:
                        conn.sendall(reply.raw)
                        if reply.close:
                            self._close_conn(conn)
                            return
                        continue
                    self._send_chunks(conn, b"MSG", channel_id, token_id, request_id, reply.body, reply.chunk)
                elif kind == b"CLO":
                    self._close_conn(conn)
                    return
        except (ConnectionError, OSError, struct.error, IndexError):
            pass
        finally:
            try:
                self._close_conn(conn)
            except OSError:
                pass


def _serve_forever():
    """For tests outside Python: serves GetEndpoints (three endpoints) and
    FindServers (two servers), prints "<port> <pid>", runs until killed."""
    import os
    import sys

    def reply(type_id):
        if type_id == FIND_SERVERS_REQUEST:
            return Reply(body=find_servers_response([application_description("a", 0, ["opc.tcp://h:1"]),
                                                     application_description("b", 0, ["opc.tcp://h:2"])]))
        return Reply(body=get_endpoints_response([endpoint_description("opc.tcp://h:%d" % i, certificate=b"c" * 100)
                                                  for i in range(3)]))

    server = FakeServer(reply=reply)
    sys.stdout.write("%d %d\n" % (server.port, os.getpid()))
    sys.stdout.flush()
    threading.Event().wait()


if __name__ == "__main__":
    _serve_forever()
