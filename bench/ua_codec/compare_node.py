#!/usr/bin/python3
"""Measures our binary codec and node-opcua's on the same messages in one run
and prints the ratios.

node-opcua (tests/ua_server, `npm ci` there first) writes the messages and
times its own decode and encode, the encode into one reused stream of the
message's size as ours writes into one reused buffer; ua_codec_bench (the
release build) times ours on the very same bytes, with the copy floors
beside it (the top of codec_bench.cpp says how each is placed). The two take
turns for a few rounds and each side's best figure counts; the verdict holds
the figures of one run against the goals below. On a shared machine, pin it
to one core (taskset -c N compare_node.py) and run it more than once.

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
# least ENCODE_GOAL times node-opcua's on every structured message, and the
# String array's encode at least STRING_ENCODE_GOAL; the Double array decoded
# and encoded at least BULK_GOAL of a well-placed memcpy (Memcpy/), and
# decoded at least OWNED_GOAL of allocate + copy + free (AllocCopyFree/);
# after the decode-and-clear runs nothing stays allocated (the heap's count
# back within less than a byte per decode: its own bookkeeping moves it by a
# few dozen bytes, a leak by at least a byte every decode) and the allocator
# cache holds at most CACHE_MOST bytes. The encode is also shown
# against a copy at its own placement (EncodeCopy/), not judged. The size/enc
# column (a GetSize's time as a share of an encode's) is shown, not judged:
# both are one walk over the same fields, and writing in place adds little to
# the walk.
DECODE_GOALS = {"GetEndpointsResponse8": 5.0, "FindServersResponse10": 5.0, "ReadResponse1000": 25.0,
                "VariantString10000": 3.0}
ENCODE_GOAL = 12.0
STRING_ENCODE_GOAL = 18.0
BULK_GOAL = 0.8
OWNED_GOAL = 0.95
CACHE_MOST = 1024 * 1024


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
    memory = {}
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
                for counter in ("cache_bytes", "heap_delta", "heap_delta_per_decode", "dst_after_src_mod_4k"):
                    if counter in b:
                        kept = memory.setdefault(name, {}).setdefault(op + " " + counter, b[counter])
                        # the worst figure of all rounds counts
                        memory[name][op + " " + counter] = max(kept, b[counter], key=abs)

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
        goal = DECODE_GOALS.get(name)
        if goal is not None and rd < goal:
            failures.append("%s: decode %.1fx node-opcua (goal %gx)" % (name, rd, goal))
        encode_goal = STRING_ENCODE_GOAL if name == "VariantString10000" else ENCODE_GOAL
        if not name.startswith("Variant") or name == "VariantString10000":
            if re < encode_goal:
                failures.append("%s: encode %.1fx node-opcua (goal %gx)" % (name, re, encode_goal))
    print()
    for name in ("VariantDouble65536",):
        o = ours[name]
        print("%s floors: well-placed memcpy %.0f/s, allocate + copy + free %.0f/s, "
              "copy at the encode's placement %.0f/s (destination %d bytes after the source modulo 4 KiB)" % (
                  name, o["Memcpy"], o["AllocCopyFree"], o["EncodeCopy"],
                  memory[name]["EncodeCopy dst_after_src_mod_4k"]))
        checks = [("Decode", "Memcpy", "a well-placed memcpy", BULK_GOAL),
                  ("Encode", "Memcpy", "a well-placed memcpy", BULK_GOAL),
                  ("Decode", "AllocCopyFree", "allocate + copy + free", OWNED_GOAL),
                  ("Encode", "EncodeCopy", "a copy at its own placement", None)]
        for op, floor, what, goal in checks:
            share = o[op] / o[floor]
            print("%s %s at %.2f of %s%s" % (name, op, share, what, "" if goal is None else " (goal %.2f)" % goal))
            if goal is not None and share < goal:
                failures.append("%s: %s at %.2f of %s (goal %.2f)" % (name, op, share, what, goal))
    print()
    for name, m in memory.items():
        cache = m.get("Decode cache_bytes")
        delta = m.get("Decode heap_delta")
        per_decode = m.get("Decode heap_delta_per_decode")
        if cache is None:
            continue
        print("%-22s after decode-and-clear: allocator cache holds %d bytes (at most %d), "
              "heap in use %+d bytes (%+.3f per decode)" % (name, cache, CACHE_MOST, delta, per_decode))
        if abs(per_decode) >= 1.0:
            failures.append("%s: %+.1f bytes per decode stay in use after decode-and-clear" % (name, per_decode))
        if cache > CACHE_MOST:
            failures.append("%s: the allocator cache holds %d bytes (at most %d)" % (name, cache, CACHE_MOST))
    print()
    print("goals missed:" if failures else "all goals met")
    for f in failures:
        print("  " + f)
    return 0


if __name__ == "__main__":
    sys.exit(main())
