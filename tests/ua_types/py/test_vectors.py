"""The node-opcua-made golden vectors (tests/ua_types/vectors) against our
type table: a small reference reader walks each vector's bytes field by field
as types.table lists them and must land exactly on the vector's value and on
its last byte. A slipped field, kind or order in the table fails here, before
any C code runs. The vectors are regenerated and compared when node-opcua is
installed."""

import datetime
import json
import os
import struct
import subprocess

import pytest

from conftest import NODE_MODULES, ROOT

VECTORS_DIR = os.path.join(ROOT, "tests", "ua_types", "vectors")
VECTORS = os.path.join(VECTORS_DIR, "structures.json")

EPOCH = datetime.datetime(1601, 1, 1, tzinfo=datetime.timezone.utc)


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise AssertionError("read past the end at %d" % self.pos)
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def unpack(self, fmt):
        return struct.unpack("<" + fmt, self.take(struct.calcsize("<" + fmt)))[0]

    def string(self):
        n = self.unpack("i")
        return None if n == -1 else self.take(n).decode("utf-8")

    def bytestring(self):
        n = self.unpack("i")
        return None if n == -1 else self.take(n).hex()

    def nodeid(self):
        form = self.unpack("B")
        if form == 0:
            return "ns=0;i=%d" % self.unpack("B")
        if form == 1:
            ns = self.unpack("B")
            return "ns=%d;i=%d" % (ns, self.unpack("H"))
        if form == 2:
            ns = self.unpack("H")
            return "ns=%d;i=%d" % (ns, self.unpack("I"))
        if form == 3:
            ns = self.unpack("H")
            return "ns=%d;s=%s" % (ns, self.string())
        raise AssertionError("NodeId form %d not expected in the vectors" % form)

    def datetime(self):
        ticks = self.unpack("q")
        when = EPOCH + datetime.timedelta(microseconds=ticks // 10)
        return when.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (when.microsecond // 1000)

    def builtin(self, kind):
        fixed = {"Boolean": "?", "SByte": "b", "Byte": "B", "Int16": "h", "UInt16": "H", "Int32": "i",
                 "UInt32": "I", "Int64": "q", "UInt64": "Q", "Float": "f", "Double": "d"}
        if kind in fixed:
            return self.unpack(fixed[kind])
        if kind == "String":
            return self.string()
        if kind == "ByteString":
            value = self.bytestring()
            return None if value is None else {"$bytes": value}
        if kind == "DateTime":
            return {"$datetime": self.datetime()}
        if kind == "NodeId":
            return {"$nodeid": self.nodeid()}
        if kind == "StatusCode":
            return {"$status": self.unpack("I")}
        if kind == "LocalizedText":
            mask = self.unpack("B")
            locale = self.string() if mask & 1 else None
            text = self.string() if mask & 2 else None
            return {"$text": [locale, text]}
        if kind == "QualifiedName":
            ns = self.unpack("H")
            return {"NamespaceIndex": ns, "Name": self.string()}
        if kind == "DiagnosticInfo":
            assert self.unpack("B") == 0, "only empty DiagnosticInfos in the vectors"
            return None
        if kind == "ExtensionObject":
            self.nodeid()
            assert self.unpack("B") == 0, "only empty ExtensionObjects in the vectors"
            return None
        raise AssertionError("kind %s not expected in the vectors" % kind)


def read_struct(table, reader, name):
    value = {}
    for field in table.struct(name).fields:
        if field.is_array:
            count = reader.unpack("i")
            items = [read_field(table, reader, field) for _ in range(max(count, 0))]
            value[field.name] = None if count == -1 else items
        else:
            value[field.name] = read_field(table, reader, field)
    return value


def read_field(table, reader, field):
    if field.kind == "struct":
        return read_struct(table, reader, field.target)
    if field.kind == "enum":
        return reader.unpack("i")
    return reader.builtin(field.target)


def normalised(table, name, value):
    """The vector's value with left-out empty fields filled in as read back."""
    out = {}
    for field in table.struct(name).fields:
        if field.name not in value:
            assert field.target in ("DiagnosticInfo", "ExtensionObject") and not field.is_array, \
                "%s.%s may not be left out" % (name, field.name)
            out[field.name] = None
            continue
        item = value[field.name]
        if field.kind == "struct":
            if field.is_array:
                item = [normalised(table, field.target, x) for x in item]
            else:
                item = normalised(table, field.target, item)
        elif field.target == "Boolean":
            item = [bool(x) for x in item] if field.is_array else bool(item)
        out[field.name] = item
    extra = set(value) - {f.name for f in table.struct(name).fields}
    assert not extra, "%s has no fields %s" % (name, sorted(extra))
    return out


@pytest.fixture(scope="module")
def vectors():
    with open(VECTORS, encoding="utf-8") as fh:
        return json.load(fh)["vectors"]


def test_every_vector_reads_back_by_our_field_lists(table, vectors):
    assert len(vectors) >= 20
    for vector in vectors:
        reader = Reader(bytes.fromhex(vector["hex"]))
        got = read_struct(table, reader, vector["type"])
        assert reader.pos == len(reader.data), "%s: %d bytes left over" % (vector["type"], len(reader.data) - reader.pos)
        assert got == normalised(table, vector["type"], vector["value"]), vector["type"]


def test_vectors_cover_the_discovery_road(vectors):
    road = {"RequestHeader", "ResponseHeader", "ServiceFault", "ApplicationDescription", "FindServersRequest",
            "FindServersResponse", "EndpointDescription", "UserTokenPolicy", "GetEndpointsRequest",
            "GetEndpointsResponse", "OpenSecureChannelRequest", "OpenSecureChannelResponse",
            "CloseSecureChannelRequest"}
    assert road <= {v["type"] for v in vectors}


def test_vectors_agree_with_the_documented_encodings(vectors):
    by_type = {}
    for v in vectors:
        by_type.setdefault(v["type"], v["hex"])
    assert by_type["DeleteNodesItem"] == "005501"              # two-byte NodeId 85, then true
    assert len(by_type["ChannelSecurityToken"]) == 2 * 20
    assert len(by_type["EndpointConfiguration"]) == 2 * 33
    assert by_type["SubscriptionAcknowledgement"] == "0500000009000000"
    # A ServiceFault is nothing but its ResponseHeader.
    assert by_type["ServiceFault"] == by_type["ResponseHeader"]
    # A CloseSecureChannelRequest encodes exactly as its RequestHeader.
    assert by_type["CloseSecureChannelRequest"] == by_type["RequestHeader"]


def test_regenerating_the_vectors_changes_nothing(tmp_path):
    node = os.path.join(ROOT, "tests", "ua_server", "node")
    if not os.path.isdir(os.path.join(NODE_MODULES, "node-opcua-types")):
        message = "the pinned node-opcua is missing (run scripts/deps.sh)"
        if os.environ.get("CI"):
            pytest.fail(message)
        pytest.skip(message)
    out = tmp_path / "structures.json"
    # node is not built with the sanitizers the test runner preloads.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run([node, os.path.join(VECTORS_DIR, "make_vectors.js"), str(out)], check=True, timeout=120, env=env)
    with open(VECTORS, encoding="utf-8") as fh:
        assert out.read_text(encoding="utf-8") == fh.read()
