#!/usr/bin/python3
"""Writes vector_values.inc: each node-opcua-made structure vector of
vectors/structures.json as its type name, its hex and the steps that build
its value in our records, so that a test can build the value, encode it and
compare with node-opcua's bytes, and decode those bytes and compare with the
value. Steps, in order, each {path, what, a, b}:
  "count"  a = element count of the array at path (-1: null), allocated and
           initialised before its elements are set
  "value"  a leaf: a (and b) in the notation below, by the field's kind
Leaf notation: numbers, booleans, enumerations, DateTimes (as 100 ns ticks)
and StatusCodes as a decimal a; String a (NULL: null); ByteString a as hex
(NULL: null); NodeId a = "i"/"s" and namespace, b the identifier;
LocalizedText a locale, b text; QualifiedName a namespace, b name.
Fields the vector leaves out keep their initial value.

Usage: write_vector_values.py TYPES_DIR STRUCTURES.json OUTPUT
"""

import datetime
import json
import os
import re
import sys

EPOCH = datetime.datetime(1601, 1, 1, tzinfo=datetime.timezone.utc)


def c_str(text):
    if text is None:
        return "nullptr"
    return json.dumps(text, ensure_ascii=False)


def leaf(kind, value):
    """(a, b) of a leaf value."""
    if kind == "Boolean":
        return ("1" if value else "0", None)
    if kind in ("Float", "Double"):
        return (repr(float(value)), None)
    if kind == "String":
        return (value, None)
    if kind == "ByteString":
        return (None if value is None else value["$bytes"], None)
    if kind == "DateTime":
        when = datetime.datetime.strptime(value["$datetime"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
            tzinfo=datetime.timezone.utc)
        delta = when - EPOCH
        ticks = (delta.days * 86400 + delta.seconds) * 10**7 + delta.microseconds * 10
        return (str(ticks), None)
    if kind == "StatusCode":
        return (str(value["$status"]), None)
    if kind == "NodeId":
        m = re.match(r"^ns=(\d+);([is])=(.*)$", value["$nodeid"])
        assert m, value
        return (m.group(2) + m.group(1), m.group(3))
    if kind == "LocalizedText":
        return tuple(value["$text"])
    if kind == "QualifiedName":
        return (str(value["NamespaceIndex"]), value["Name"])
    if isinstance(value, bool):
        return ("1" if value else "0", None)
    assert isinstance(value, int), (kind, value)
    return (str(value), None)


def steps(table, name, value, path, out):
    for field in table.struct(name).fields:
        if field.name not in value:
            continue
        item = value[field.name]
        at = path + field.name
        if field.is_array:
            out.append((at, "count", str(-1 if item is None else len(item)), None))
            for i, element in enumerate(item or []):
                one(table, field, element, "%s[%d]" % (at, i), out)
        else:
            one(table, field, item, at, out)


def one(table, field, value, at, out):
    if field.kind == "struct":
        steps(table, field.target, value, at + ".", out)
    else:
        a, b = leaf("Int32" if field.kind == "enum" else field.target, value)
        out.append((at, "value", a, b))


def main(types_dir, vectors_path, output):
    sys.path.insert(0, types_dir)
    import typetable
    table = typetable.load(os.path.join(types_dir, "types.table"))
    with open(vectors_path, encoding="utf-8") as fh:
        vectors = json.load(fh)["vectors"]
    lines = ["// Written by write_vector_values.py from structures.json: do not edit.", ""]
    for i, v in enumerate(vectors):
        out = []
        steps(table, v["type"], v["value"], "", out)
        lines.append("static const VectorStep kSteps%d[] = {" % i)
        lines += ['    {"%s", "%s", %s, %s},' % (p, what, c_str(a), c_str(b)) for p, what, a, b in out]
        lines.append("    {nullptr, nullptr, nullptr, nullptr}};")
    lines.append("")
    lines.append("static const ValueVector kValueVectors[] = {")
    for i, v in enumerate(vectors):
        lines.append('    {"%s", "%s", kSteps%d},' % (v["type"], v["hex"], i))
    lines.append("};")
    with open(output, "w", encoding="utf-8") as fh:
        fh.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
