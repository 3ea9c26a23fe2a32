#!/usr/bin/python3
"""Turns vectors/codec_vectors.json (made by tests/ua_server/make_codec_vectors.js)
into a C++ table for the codec tests and the fuzz corpus replay:
  {"name", "kind", "hex"}, ...

With a second input (tests/ua_types/vectors/structures.json, structure
bodies made by node-opcua for the generated types) each of its vectors is
added with kind "structure:<TypeName>".

Usage: vectors_to_inc.py INPUT.json [STRUCTURES.json] OUTPUT.inc
"""
import json
import sys


def main(src, *rest):
    dst = rest[-1]
    with open(src, encoding="utf-8") as fh:
        doc = json.load(fh)
    lines = ["// Written by vectors_to_inc.py from codec_vectors.json: do not edit."]
    for v in doc["vectors"]:
        lines.append('{%s, "%s", "%s"},' % (json.dumps(v["name"]), v["kind"], v["hex"]))
    for extra in rest[:-1]:
        with open(extra, encoding="utf-8") as fh:
            for i, v in enumerate(json.load(fh)["vectors"]):
                lines.append('{"%s %d", "structure:%s", "%s"},' % (v["type"], i, v["type"], v["hex"]))
    with open(dst, "w", encoding="utf-8") as fh:
        fh.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
