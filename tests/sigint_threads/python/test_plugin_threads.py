"""Ctrl-C belongs to the host's thread: every thread that the plug-ins, the
OPC UA stack and the simulated servers start blocks SIGINT, so the signal is
taken by the main thread, where it interrupts a sleeping callback at once
(Python runs its signal handlers on the main thread only)."""
import os
import signal
import threading

import korvane
import kvsim
import ua_fake as ua

SIGINT_BIT = 1 << (signal.SIGINT - 1)  # in the SigBlk mask of /proc


def native_threads():
    """{thread id: (name, blocks SIGINT)} of this process's threads that
    Python did not start (the main thread is Python's)."""
    # Listed before Python's threads are asked: one started in between is
    # not taken for a native thread.
    tids = [int(t) for t in os.listdir("/proc/self/task")]
    python = {t.native_id for t in threading.enumerate()}
    threads = {}
    for tid in tids:
        if tid in python:
            continue
        try:
            with open("/proc/self/task/%d/status" % tid) as f:
                fields = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
        except (FileNotFoundError, ProcessLookupError):
            continue  # ended since the listing
        threads[tid] = (fields["Name"], bool(int(fields["SigBlk"], 16) & SIGINT_BIT))
    return threads


def expect_new_threads_all_blocking(now, earlier):
    """Some threads of `now` are new since `earlier` (so the step under test
    did start threads), and every thread of `now` blocks SIGINT."""
    assert set(now) - set(earlier), "no new threads to look at"
    taking = {tid: name for tid, (name, blocked) in now.items() if not blocked}
    assert not taking, "threads that take SIGINT: %r" % taking


def test_threads_of_plug_ins_stack_and_servers_leave_sigint_to_the_main_thread(velmora, client, tmp_path):
    at_start = native_threads()

    # OPC DA: the client's server thread, the simulated server's timer
    # thread, and a group logging to disk (its writer thread).
    client.connect()
    g = velmora("addgroup", client, "G")
    velmora("additem", g, "Random.Real8")
    g.UpdateRate = 0.02
    g.LoggingMode = "disk"
    g.LogFileName = str(tmp_path / "sigint.olf")
    g.RecordsToAcquire = 1000000
    g.start()
    after_da = native_threads()
    expect_new_threads_all_blocking(after_da, at_start)

    # OPC HDA: the client's worker thread.
    kvsim.install_hda()
    quessen = korvane.load("quessen")
    cid = int(quessen("createClient"))
    try:
        quessen("connect", cid, "localhost", kvsim.HDA_PROGID, 10.0, nargout=0)
        after_hda = native_threads()
        expect_new_threads_all_blocking(after_hda, after_da)

        # OPC UA: the stack runs its threads only during a discovery call, so
        # they are looked at from the fake server while it answers.
        seen = []

        def answer(type_id):
            seen.append(native_threads())
            return ua.Reply(body=ua.get_endpoints_response([ua.endpoint_description("opc.tcp://a:1")]))

        tarnisk = korvane.load("tarnisk")
        with ua.FakeServer(reply=answer) as server:
            _, status = tarnisk("getEndpointConfig", server.url, nargout=2)
        assert int(status[0, 0]) == 0 and len(seen) == 1
        expect_new_threads_all_blocking(seen[0], after_hda)
    finally:
        g.stop()
        quessen("reset", nargout=0)
