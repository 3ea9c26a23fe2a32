#!/usr/bin/python3
"""Lays the codec fixtures (tests/ua_codec/vectors/codec_vectors.json) out as
libFuzzer seed corpora, one folder per target, plus the inputs kept in
corpus/<target>/. The node-opcua-made structure bodies of request, response
and ServiceFault types (tests/ua_types/vectors/structures.json) become
messages (binary encoding id in front) for read_message and roundtrip; the
kept messages of corpus/read_message (one of every service message, written
by tests/ua_types) seed roundtrip too. Every structure body, with its data
type id in front, seeds encodeable_object. Keep in step with SeedFor and
KeptSeedsFor in corpus_replay_test.cpp.

Usage: make_seed_corpus.py OUT_DIR
"""
import json
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
VECTORS = os.path.join(ROOT, "tests", "ua_codec", "vectors", "codec_vectors.json")
STRUCTURES = os.path.join(ROOT, "tests", "ua_types", "vectors", "structures.json")
sys.path.insert(0, os.path.join(ROOT, "tarnisk", "stack", "types"))

import typetable  # noqa: E402
TARGETS = ["read_message", "read_variant", "read_extension_object", "read_data_value",
           "read_diagnostic_info", "read_node_id", "stream_readers", "roundtrip", "encodeable_object"]
ROUNDTRIP_KINDS = ["message", "variant", "datavalue", "diagnosticinfo"]


def seed(target, kind, body):
    if target == "encodeable_object":
        return None  # structure bodies only (structure_bodies)
    if target == "roundtrip":
        if kind not in ROUNDTRIP_KINDS:
            return None
        return bytes([ROUNDTRIP_KINDS.index(kind)]) + body
    if target == "stream_readers":
        return b"\0" + body
    if target == "read_message" and kind != "message":
        return None
    return body


def is_message(name):
    return name.endswith("Request") or name.endswith("Response") or name == "ServiceFault"


def node_id(value):
    if value <= 0xFFFF:
        return bytes([1, 0]) + value.to_bytes(2, "little")
    return bytes([2, 0, 0]) + value.to_bytes(4, "little")


def structure_messages():
    """node-opcua structure bodies of message types, as (kind, bytes)."""
    table = typetable.load()
    with open(STRUCTURES, encoding="utf-8") as fh:
        for v in json.load(fh)["vectors"]:
            if is_message(v["type"]):
                yield {"kind": "message",
                       "hex": (node_id(table.struct(v["type"]).binary_id) + bytes.fromhex(v["hex"])).hex()}


def structure_bodies():
    """node-opcua structure bodies with their data type id in front, the
    encodeable_object target's seeds."""
    table = typetable.load()
    with open(STRUCTURES, encoding="utf-8") as fh:
        for v in json.load(fh)["vectors"]:
            yield table.struct(v["type"]).type_id.to_bytes(4, "little") + bytes.fromhex(v["hex"])


def main(out):
    with open(VECTORS, encoding="utf-8") as fh:
        vectors = json.load(fh)["vectors"]
    vectors += list(structure_messages())
    for target in TARGETS:
        d = os.path.join(out, target)
        os.makedirs(d, exist_ok=True)
        for i, v in enumerate(vectors):
            data = seed(target, v["kind"], bytes.fromhex(v["hex"]))
            if data is not None:
                with open(os.path.join(d, "seed_%03d" % i), "wb") as fh:
                    fh.write(data)
        if target == "encodeable_object":
            for i, data in enumerate(structure_bodies()):
                with open(os.path.join(d, "body_%03d" % i), "wb") as fh:
                    fh.write(data)
        kept = os.path.join(HERE, "corpus", target)
        if os.path.isdir(kept):
            for name in os.listdir(kept):
                shutil.copy(os.path.join(kept, name), os.path.join(d, "kept_" + name))
        if target == "roundtrip":
            messages = os.path.join(HERE, "corpus", "read_message")
            for name in os.listdir(messages) if os.path.isdir(messages) else []:
                with open(os.path.join(messages, name), "rb") as src, \
                        open(os.path.join(d, "kept_" + name), "wb") as dst:
                    dst.write(b"\0" + src.read())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
