#!/usr/bin/python3
"""Lays the codec fixtures (tests/ua_codec/vectors/codec_vectors.json) out as
libFuzzer seed corpora, one folder per target, plus the inputs kept in
corpus/<target>/. Keep in step with SeedFor in corpus_replay_test.cpp.

Usage: make_seed_corpus.py OUT_DIR
"""
import json
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
VECTORS = os.path.join(HERE, "..", "..", "tests", "ua_codec", "vectors", "codec_vectors.json")
TARGETS = ["read_message", "read_variant", "read_extension_object", "read_data_value",
           "read_diagnostic_info", "read_node_id", "stream_readers", "roundtrip"]
ROUNDTRIP_KINDS = ["message", "variant", "datavalue", "diagnosticinfo"]


def seed(target, kind, body):
    if target == "roundtrip":
        if kind not in ROUNDTRIP_KINDS:
            return None
        return bytes([ROUNDTRIP_KINDS.index(kind)]) + body
    if target == "stream_readers":
        return b"\0" + body
    if target == "read_message" and kind != "message":
        return None
    return body


def main(out):
    with open(VECTORS, encoding="utf-8") as fh:
        vectors = json.load(fh)["vectors"]
    for target in TARGETS:
        d = os.path.join(out, target)
        os.makedirs(d, exist_ok=True)
        for i, v in enumerate(vectors):
            data = seed(target, v["kind"], bytes.fromhex(v["hex"]))
            if data is not None:
                with open(os.path.join(d, "seed_%03d" % i), "wb") as fh:
                    fh.write(data)
        kept = os.path.join(HERE, "corpus", target)
        if os.path.isdir(kept):
            for name in os.listdir(kept):
                shutil.copy(os.path.join(kept, name), os.path.join(d, "kept_" + name))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
