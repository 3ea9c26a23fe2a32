"""Checks types.table, the source of every generated structure, against the
standard's ids and field lists as an independent implementation (the pinned
node-opcua packages) ships them, used here purely as data."""

import os
import re
import xml.etree.ElementTree as ET

import pytest

from conftest import node_opcua_file

# Structures whose ids do not follow XML = TypeId + 1, binary = TypeId + 2.
ID_RULE_EXCEPTIONS = {
    # name: (TypeId, BinaryEncodingId, XmlEncodingId)
    "InstanceNode": (11879, 11889, 11887),
    "TypeNode": (11880, 11890, 11888),
    "EnumValueType": (7594, 8251, 7616),
    "TimeZoneDataType": (8912, 8917, 8913),
    "ModificationInfo": (11216, 11226, 11218),
    "HistoryModifiedData": (11217, 11227, 11219),
    "UpdateStructureDataDetails": (11295, 11300, 11296),
    "EndpointUrlListDataType": (11943, 11957, 11949),
    "NetworkGroupDataType": (11944, 11958, 11950),
    "ComplexNumberType": (12171, 12181, 12173),
    "DoubleComplexNumberType": (12172, 12182, 12174),
    "AxisInformation": (12079, 12089, 12081),
    "XVType": (12080, 12090, 12082),
}

SECTION_SIZES = [
    ("nodes", 15), ("headers", 4), ("discovery", 9), ("securechannel", 5),
    ("session", 15), ("nodemanagement", 22),
    ("view", 19), ("profile", 3), ("query", 12), ("read", 18), ("write", 13),
    ("call", 4), ("monitoreditem", 19), ("subscription", 22), ("test", 7),
    ("diagnostics", 22),
]

# Positions in OpcUa_KnownTypes that other code and documents refer to.
KNOWN_POSITIONS = {
    "Node": 0, "TimeZoneDataType": 14, "ApplicationDescription": 15,
    "RequestHeader": 16, "ResponseHeader": 17, "ServiceFault": 18,
    "FindServersRequest": 19, "GetEndpointsResponse": 24, "RegisterServerResponse": 27,
    "ChannelSecurityToken": 28, "CloseSecureChannelResponse": 32,
    "SignedSoftwareCertificate": 33, "CancelResponse": 47,
    "NodeAttributes": 48, "DeleteReferencesResponse": 69, "ViewDescription": 70,
}

# Structures of this stack that the pinned node-opcua constants do not list
# (they left the standard after the stack's version of it).
NODE_OPCUA_LACKS = {
    "SupportedProfile", "SoftwareCertificate",
    "ScalarTestType", "ArrayTestType", "CompositeTestType",
    "TestStackRequest", "TestStackResponse", "TestStackExRequest", "TestStackExResponse",
}

# Structures the node-opcua binary schema does not describe: the node classes
# are no data types there, the others left the standard.
SCHEMA_LACKS = NODE_OPCUA_LACKS | {
    "Node", "InstanceNode", "TypeNode", "ObjectNode", "ObjectTypeNode", "VariableNode",
    "VariableTypeNode", "ReferenceTypeNode", "MethodNode", "ViewNode", "DataTypeNode",
    "ReferenceNode",
}

# Where this stack's version of the standard differs from the newer one that
# the node-opcua schema describes. Each entry pins the exact difference, so a
# slip elsewhere in the same structure still fails.
SCHEMA_FIELD_DIFFERENCES = {
    # Newer versions made HistoryUpdateDetails abstract, without fields.
    "HistoryUpdateDetails": ([("NodeId", "NodeId", False)], []),
    # Our field name keeps the capital F of the stack's own spelling; names
    # never travel in the binary encoding.
    "SubscriptionDiagnosticsDataType": ([("EventQueueOverFlowCount", "UInt32", False)],
                                        [("EventQueueOverflowCount", "UInt32", False)]),
}

# Enumeration entries that only newer versions of the standard have, and the
# combined attribute masks whose values changed with the new attribute bits.
SCHEMA_ENUM_DIFFERENCES = {
    "TimestampsToReturn": (set(), {("Invalid", 4)}),
    "BrowseDirection": (set(), {("Invalid", 3)}),
    "NodeAttributesMask": (
        {("All", 4194303), ("BaseNode", 1335396), ("Object", 1335524),
         ("ObjectTypeOrDataType", 1337444), ("Variable", 4026999), ("VariableType", 3958902),
         ("Method", 1466724), ("ReferenceType", 1371236), ("View", 1335532)},
        {("DataTypeDefinition", 4194304), ("RolePermissions", 8388608),
         ("AccessRestrictions", 16777216), ("All", 33554431), ("BaseNode", 26501220),
         ("Object", 26501348), ("ObjectType", 26503268), ("Variable", 26571383),
         ("VariableType", 28600438), ("Method", 26632548), ("ReferenceType", 26537060),
         ("View", 26501356)}),
    "AttributeWriteMask": (set(), {("DataTypeDefinition", 4194304), ("RolePermissions", 8388608),
                                   ("AccessRestrictions", 16777216), ("AccessLevelEx", 33554432)}),
}

ENUMS_NOT_IN_SCHEMA = {"EnumeratedTestType", "ComplianceLevel"}

UNUSED_ENUMS = {"BrowseResultMask", "ModelChangeStructureVerbMask", "DeadbandType",
                "NodeAttributesMask", "ExceptionDeviationFormat", "RedundancySupport",
                "AttributeWriteMask"}


@pytest.fixture(scope="module")
def node_opcua_ids():
    path = node_opcua_file("node-opcua-constants", "dist", "opcua_node_ids.js")
    with open(path, encoding="utf-8") as fh:
        text = fh.read()
    ids = {}
    for cls, name, value in re.findall(r'(\w+)\[\1\["(\w+)"\] = (\d+)\]', text):
        ids.setdefault(cls, {})[name] = int(value)
    assert len(ids.get("DataTypeIds", {})) > 300 and len(ids.get("ObjectIds", {})) > 1000, \
        "the node-opcua id list no longer has the expected form"
    return ids


@pytest.fixture(scope="module")
def schema():
    path = node_opcua_file("node-opcua-nodesets", "nodesets", "Opc.Ua.Types.bsd")
    ns = {"opc": "http://opcfoundation.org/BinarySchema/"}
    root = ET.parse(path).getroot()
    structs, enums = {}, {}
    for st in root.findall("opc:StructuredType", ns):
        fields = st.findall("opc:Field", ns)
        length_fields = {f.get("LengthField") for f in fields if f.get("LengthField")}
        out = []
        for f in fields:
            if f.get("Name") in length_fields:
                continue
            type_name = f.get("TypeName").split(":", 1)[1]
            out.append((f.get("Name"), type_name, f.get("LengthField") is not None))
        structs[st.get("Name")] = out
    for en in root.findall("opc:EnumeratedType", ns):
        enums[en.get("Name")] = [(v.get("Name"), int(v.get("Value")))
                                 for v in en.findall("opc:EnumeratedValue", ns)]
    assert len(structs) > 150 and len(enums) > 30, "the schema no longer has the expected form"
    return structs, enums


def test_counts_and_sections(table):
    assert len(table.structs) == 209
    assert len(table.enums) == 23
    assert [(stem, sum(1 for s in table.structs if s.section == stem))
            for stem, _ in table.sections] == SECTION_SIZES
    styles = [s.style for s in table.structs]
    assert styles == ["core"] * 70 + ["service"] * 139
    for name, pos in KNOWN_POSITIONS.items():
        assert table.structs[pos].name == name


def test_ids_unique_and_rule_exceptions(table):
    ids = [i for s in table.structs for i in s.ids]
    assert len(ids) == 627 and len(set(ids)) == 627 and min(ids) > 0
    exceptions = {s.name: s.ids for s in table.structs if not s.follows_id_rule()}
    assert exceptions == ID_RULE_EXCEPTIONS


def test_ids_match_node_opcua(table, node_opcua_ids):
    datatypes, objects = node_opcua_ids["DataTypeIds"], node_opcua_ids["ObjectIds"]
    lacking, wrong = set(), []
    for s in table.structs:
        if s.name not in datatypes:
            lacking.add(s.name)
            continue
        theirs = (datatypes[s.name], objects.get(s.name + "_Encoding_DefaultBinary"),
                  objects.get(s.name + "_Encoding_DefaultXml"))
        if theirs != s.ids:
            wrong.append((s.name, s.ids, theirs))
    assert wrong == []
    print("structures node-opcua lacks:", ", ".join(sorted(lacking)))
    assert lacking == NODE_OPCUA_LACKS
    # An enumeration's id doubles as a check of its spelling.
    for e in table.enums:
        assert (e.name in datatypes) == (e.name not in ENUMS_NOT_IN_SCHEMA), e.name


def test_fields_match_schema(table, schema):
    structs, _ = schema
    missing = set()
    for s in table.structs:
        if s.name not in structs:
            missing.add(s.name)
            continue
        ours = [(f.name, f.target, f.is_array) for f in s.fields]
        theirs = [(n, "Boolean" if t == "Bit" else t, a) for n, t, a in structs[s.name]]
        if s.name in SCHEMA_FIELD_DIFFERENCES:
            only_ours, only_theirs = SCHEMA_FIELD_DIFFERENCES[s.name]
            assert [x for x in ours if x not in theirs] == only_ours, s.name
            assert [x for x in theirs if x not in ours] == only_theirs, s.name
            continue
        assert ours == theirs, s.name
    assert missing == SCHEMA_LACKS


def test_enums_match_schema(table, schema):
    _, enums = schema
    for e in table.enums:
        if e.name in ENUMS_NOT_IN_SCHEMA:
            assert e.name not in enums
            continue
        ours, theirs = set(e.entries), set(enums[e.name])
        only_ours, only_theirs = SCHEMA_ENUM_DIFFERENCES.get(e.name, (set(), set()))
        assert ours - theirs == only_ours, e.name
        assert theirs - ours == only_theirs, e.name
    assert {e.name for e in table.enums} - table.used_enums() == UNUSED_ENUMS


def test_headers_lead_requests_and_responses(table):
    items = {"CallMethodRequest", "MonitoredItemCreateRequest", "MonitoredItemModifyRequest"}
    requests = [s for s in table.structs if s.name.endswith("Request") and s.name not in items]
    responses = [s for s in table.structs if s.name.endswith("Response")]
    assert len(requests) == 37 and len(responses) == 37
    for s in requests:
        assert (s.fields[0].name, s.fields[0].target) == ("RequestHeader", "RequestHeader"), s.name
    for s in responses:
        assert (s.fields[0].name, s.fields[0].target) == ("ResponseHeader", "ResponseHeader"), s.name
    # No other structure holds a header.
    for s in table.structs:
        if s not in requests and s not in responses and s.name != "ServiceFault":
            assert all(f.target not in ("RequestHeader", "ResponseHeader") for f in s.fields), s.name


def test_enumeration_array_and_byte_array(table):
    # EnumeratedValues is the only array of enumeration values, and no
    # structure has a Byte array.
    enum_arrays = [(s.name, f.name) for s in table.structs for f in s.fields
                   if f.kind == "enum" and f.is_array]
    assert enum_arrays == [("ArrayTestType", "EnumeratedValues")]
    assert not [(s.name, f.name) for s in table.structs for f in s.fields
                if f.target == "Byte" and f.is_array]
