#!/usr/bin/python3
"""Turns vectors/codec_vectors.json (made by tests/ua_server/make_codec_vectors.js)
into a C++ table for the codec tests and the fuzz corpus replay:
  {"name", "kind", "hex"}, ...

Usage: vectors_to_inc.py INPUT.json OUTPUT.inc
"""
import json
import sys


def main(src, dst):
    with open(src, encoding="utf-8") as fh:
        doc = json.load(fh)
    lines = ["// Written by vectors_to_inc.py from codec_vectors.json: do not edit."]
    for v in doc["vectors"]:
        lines.append('{%s, "%s", "%s"},' % (json.dumps(v["name"]), v["kind"], v["hex"]))
    with open(dst, "w", encoding="utf-8") as fh:
        fh.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
