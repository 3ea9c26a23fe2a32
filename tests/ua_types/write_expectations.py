#!/usr/bin/python3
"""Writes expectations.inc for the structure tests: for every structure of
types.table, in table order, its name, ids and in-memory size expression, and
the codec calls its GetSize/Encode and Decode must make (slot name with the
nested type or enumeration, field name), plus static checks of the header-first
layout. Written independently of the generator, from the table alone.

Usage: write_expectations.py TYPES_DIR OUTPUT
"""

import os
import sys


def slot(field, prefix):
    if field.kind == "struct":
        base, detail = "Encodeable", ":" + field.target
    elif field.kind == "enum":
        base, detail = "Enumerated", ":" + field.target
    else:
        base, detail = field.target, ""
    return prefix + base + ("Array" if field.is_array else "") + detail


def main(types_dir, output):
    sys.path.insert(0, types_dir)
    import typetable
    table = typetable.load(os.path.join(types_dir, "types.table"))
    out = ["// Written by write_expectations.py from types.table: do not edit.", ""]
    out.append("static const ExpectedType kExpectedTypes[] = {")
    for s in table.structs:
        writes = ", ".join('{"%s", "%s"}' % (slot(f, "Write"), f.name) for f in s.fields)
        reads = ", ".join('{"%s", "%s"}' % (slot(f, "Read"), f.name) for f in s.fields)
        out.append('    {"%s", %d, %d, %d, sizeof(OpcUa_%s), {%s}, {%s}},'
                   % (s.name, s.type_id, s.binary_id, s.xml_id, s.name, writes, reads))
    out.append("};")
    out.append("")
    for s in table.structs:
        first = s.fields[0]
        if first.target in ("RequestHeader", "ResponseHeader") and not first.is_array:
            out.append("static_assert(offsetof(OpcUa_%s, %s) == 0);" % (s.name, first.name))
    out.append("")
    with open(output, "w", encoding="utf-8") as fh:
        fh.write("\n".join(out) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
