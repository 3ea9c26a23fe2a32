#!/usr/bin/python3
"""Writes field_tables.inc for the round trips through the real codec: for
every structure of types.table, in table order, its type record and a list
of its fields (name, kind, array or not, offset of the value or element
pointer, offset of the count, element size, nested type record, enumeration
record), so that one generic filler and one generic comparison can walk any
structure. Written from the table alone, independently of the generator.

Usage: write_field_tables.py TYPES_DIR OUTPUT
"""

import os
import sys

C_TYPES = {
    "Boolean": "OpcUa_Boolean", "SByte": "OpcUa_SByte", "Byte": "OpcUa_Byte",
    "Int16": "OpcUa_Int16", "UInt16": "OpcUa_UInt16", "Int32": "OpcUa_Int32",
    "UInt32": "OpcUa_UInt32", "Int64": "OpcUa_Int64", "UInt64": "OpcUa_UInt64",
    "Float": "OpcUa_Float", "Double": "OpcUa_Double", "String": "OpcUa_String",
    "DateTime": "OpcUa_DateTime", "Guid": "OpcUa_Guid", "ByteString": "OpcUa_ByteString",
    "XmlElement": "OpcUa_XmlElement", "NodeId": "OpcUa_NodeId",
    "ExpandedNodeId": "OpcUa_ExpandedNodeId", "StatusCode": "OpcUa_StatusCode",
    "DiagnosticInfo": "OpcUa_DiagnosticInfo", "LocalizedText": "OpcUa_LocalizedText",
    "QualifiedName": "OpcUa_QualifiedName", "ExtensionObject": "OpcUa_ExtensionObject",
    "DataValue": "OpcUa_DataValue", "Variant": "OpcUa_Variant",
}


def field_line(s, f):
    t = "OpcUa_" + s.name
    if f.kind == "struct":
        kind, ctype = "Encodeable", "OpcUa_" + f.target
    elif f.kind == "enum":
        kind, ctype = "Enumerated", "OpcUa_Int32"
    else:
        kind, ctype = f.target, C_TYPES[f.target]
    count = "offsetof(%s, NoOf%s)" % (t, f.name) if f.is_array else "0"
    record = "&OpcUa_%s_EncodeableType" % f.target if f.kind == "struct" else "nullptr"
    enum = "&OpcUa_%s_EnumeratedType" % f.target if f.kind == "enum" else "nullptr"
    return '    {"%s", TestKind::%s, %s, offsetof(%s, %s), %s, sizeof(%s), %s, %s},' % (
        f.name, kind, "true" if f.is_array else "false", t, f.name, count, ctype, record, enum)


def main(types_dir, output):
    sys.path.insert(0, types_dir)
    import typetable
    table = typetable.load(os.path.join(types_dir, "types.table"))
    out = ["// Written by write_field_tables.py from types.table: do not edit.", ""]
    for s in table.structs:
        out.append("static const TestField kFields_%s[] = {" % s.name)
        out += [field_line(s, f) for f in s.fields]
        out.append("};")
    out.append("")
    out.append("static const TestStruct kTestStructs[] = {")
    for s in table.structs:
        out.append("    {&OpcUa_%s_EncodeableType, kFields_%s, %d}," % (s.name, s.name, len(s.fields)))
    out.append("};")
    with open(output, "w", encoding="utf-8") as fh:
        fh.write("\n".join(out) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
