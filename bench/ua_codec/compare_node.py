#!/usr/bin/python3
"""Measures our binary codec and node-opcua's on the same messages in one run
and prints the ratios.

node-opcua (tests/ua_server, `npm ci` there first) writes the messages and
times its own decode and encode, the encode into one reused stream of the
message's size as ours writes into one reused buffer; ua_codec_bench (the
release build) times ours on the very same bytes, with memcpy of those bytes
beside it. The two take turns for a few rounds and each side's best figure
counts; the verdict holds the figures of one run against the goals below.

Usage: compare_node.py [--seconds S] [--rounds N] [--bench PATH_TO_ua_codec_bench]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

# Goals: decode speed as a multiple of node-opcua's, per message; encode at
# least ENCODE_GOAL times node-opcua's on every structured message; the
# Double array decoded and encoded at least BULK_GOAL of memcpy's speed. The
# size/enc column (a GetSize's time as a share of an encode's) is shown, not
# judged: both are one walk over the same fields, and writing in place adds
# little to the walk.
DECODE_GOALS = {"GetEndpointsResponse8": 5.0, "FindServersResponse10": 5.0, "ReadResponse1000": 25.0}
ENCODE_GOAL = 12.0
BULK_GOAL = 0.7


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=1.0)
    ap.add_argument("--rounds", type=int, default=3,
                    help="node-opcua and ours take turns this many times; each side's best figure counts")
    ap.add_argument("--bench", default=os.path.join(ROOT, "build", "release", "bin", "ua_codec_bench"))
    args = ap.parse_args()
    if not os.path.exists(args.bench):
        sys.exit("build it first: cmake --preset release && cmake --build --preset release -j4 --target ua_codec_bench")
    # Taking turns and keeping each side's best figure keeps a burst of other
    # work on the machine from counting against one side only.
    theirs = {}
    ours = {}
    with tempfile.TemporaryDirectory() as tmp:
        for _ in range(max(1, args.rounds)):
            node = subprocess.run(
                [os.path.join(ROOT, "tests", "ua_server", "node"),
                 os.path.join(ROOT, "tests", "ua_server", "make_codec_vectors.js"), "--bench", tmp,
                 "--seconds", str(args.seconds)], check=True, capture_output=True, text=True)
            for name, t in json.loads(node.stdout).items():
                best = theirs.setdefault(name, dict(t))
                for key in ("decode_per_s", "encode_per_s"):
                    best[key] = max(best[key], t[key])
            ours_run = subprocess.run(
                [args.bench, "--messages=" + tmp, "--benchmark_format=json",
                 "--benchmark_min_time=%g" % args.seconds], check=True, capture_output=True, text=True)
            for b in json.loads(ours_run.stdout)["benchmarks"]:
                op, name = b["name"].split("/", 1)
                seconds = b["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
                per_s = ours.setdefault(name, {})
                per_s[op] = max(per_s.get(op, 0.0), 1.0 / seconds)

    print("%-22s %8s | %12s %12s %7s | %12s %12s %7s | %9s" % (
        "message", "bytes", "node dec/s", "ours dec/s", "ratio", "node enc/s", "ours enc/s", "ratio", "size/enc"))
    failures = []
    for name, t in theirs.items():
        o = ours[name]
        rd = o["Decode"] / t["decode_per_s"]
        re = o["Encode"] / t["encode_per_s"]
        size_share = o["Encode"] / o["GetSize"]
        print("%-22s %8d | %12.0f %12.0f %6.1fx | %12.0f %12.0f %6.1fx | %8.2f" % (
            name, t["bytes"], t["decode_per_s"], o["Decode"], rd, t["encode_per_s"], o["Encode"], re, size_share))
        if name.startswith("Variant"):
            continue
        goal = DECODE_GOALS.get(name)
        if goal is not None and rd < goal:
            failures.append("%s: decode %.1fx node-opcua (goal %gx)" % (name, rd, goal))
        if re < ENCODE_GOAL:
            failures.append("%s: encode %.1fx node-opcua (goal %gx)" % (name, re, ENCODE_GOAL))
    print()
    for name in ("VariantDouble65536",):
        o = ours[name]
        for op in ("Decode", "Encode"):
            share = o[op] / o["Memcpy"]
            print("%s %s at %.2f of memcpy speed (goal %.2f)" % (name, op, share, BULK_GOAL))
            if share < BULK_GOAL:
                failures.append("%s: %s at %.2f of memcpy (goal %.2f)" % (name, op, share, BULK_GOAL))
    print()
    print("goals missed:" if failures else "all goals met")
    for f in failures:
        print("  " + f)
    return 0


if __name__ == "__main__":
    sys.exit(main())
