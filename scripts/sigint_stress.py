#!/usr/bin/env python3
"""Ctrl-C at random while a script acts from its SIGINT handler and callbacks.

    PYTHONPATH=build/release/python python3 scripts/sigint_stress.py [--seconds 180] [--seed N]

Starts itself as a child process and sends it SIGINT every 1 to 50 ms until
it ends. The child runs epochs of a few seconds. In each, one client
("chaos") has groups whose callbacks, timer and the script's SIGINT handler
do random things to it: delete a group, an item or the client, clone a
group, disconnect and connect, start and stop logging, register and
unregister faulthandler on SIGINT (with and without chain), set another
SIGINT handler and the old one back, raise KeyboardInterrupt or
SystemExit, reset the plug-in or reset and unload it. Some epochs leave
SIGINT with Python's default handler instead, so that every Ctrl-C is a
KeyboardInterrupt wherever it lands.

A second client ("untouched"), on a host of its own, has a group that
nothing acts on: at the end of an epoch in which nothing could have cut one
of its callbacks short (no reset, no KeyboardInterrupt or exit raised), the
item values its callbacks counted must equal what its simulated server
handed out: nothing lost, nothing doubled.

The parent passes when the child exits 0 having finished every epoch, and
its error output holds no sanitizer report. Prints one summary line.
"""
import argparse
import os
import random
import signal
import subprocess
import sys
import time

REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer",
           "Fatal Python error", "Segmentation fault")


def parent(args):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", "--seconds", str(args.seconds),
           "--seed", str(args.seed)]
    env = dict(os.environ)
    # The child starts with Python's own SIGINT setting, whatever ours is.
    child = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    rng = random.Random(args.seed ^ 0x5eed)
    sent = 0
    # Python ends at a SIGINT until it has set its own handler: the child
    # says when it is ready.
    first = child.stdout.readline()
    deadline = time.monotonic() + args.seconds + 600
    while child.poll() is None and time.monotonic() < deadline:
        time.sleep(rng.uniform(0.001, 0.050))
        try:
            child.send_signal(signal.SIGINT)
            sent += 1
        except ProcessLookupError:
            break
    if child.poll() is None:
        child.kill()
    out, err = child.communicate()
    out = first + out
    reports = [r for r in REPORTS if r in err]
    last = out.strip().splitlines()[-1] if out.strip() else ""
    ok = child.returncode == 0 and not reports and last.startswith("stress: done")
    print(f"{'PASS' if ok else 'FAIL'} seed={args.seed} exit={child.returncode} sigints={sent} {last}"
          + (f" reports={reports}" if reports else ""))
    if not ok:
        sys.stderr.write(err[-20000:])
        sys.stderr.write(out[-5000:])
    return 0 if ok else 1


def child(args):
    # Ignored until an epoch sets its handler: the parent sends SIGINTs from
    # the moment the child says it is ready.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    import faulthandler

    import korvane
    import kvsim

    rng = random.Random(args.seed)
    print("stress: ready", flush=True)
    # Warnings (a deleted object's, a logging group's) would flood the
    # output; they are not what this checks.
    import warnings
    warnings.simplefilter("ignore")

    assert kvsim.install() == 0
    assert kvsim.install("stresshost") == 0
    untouched_sim = kvsim.simulation("stresshost")
    stats = dict(epochs=0, checked=0, values=0, actions=0, interrupts=0, exits=0, resets=0)
    state = {}

    def velmora():
        return korvane.load("velmora")

    def live(objs):
        out = []
        for o in objs:
            try:
                if o.isvalid():
                    out.append(o)
            except KeyboardInterrupt:
                raise
            except Exception:
                pass
        return out

    def act(where):
        """One random action on the chaos client's objects."""
        stats["actions"] += 1
        v = state.get("velmora")
        client = state.get("chaos")
        if v is None or client is None:
            return
        groups = live(state["groups"])
        choice = rng.random()
        if choice < 0.10:
            if groups:
                rng.choice(groups).delete()
        elif choice < 0.18:
            items = [i for g in groups for i in live(g.Item)]
            if items:
                rng.choice(items).delete()
        elif choice < 0.28:
            if groups:
                copy = v("clonegroup", rng.choice(groups), f"copy{rng.randrange(1 << 30)}")
                state["groups"].append(copy)
                _ = copy.Item
        elif choice < 0.36:
            if client.isvalid():
                if client.Status == "connected":
                    client.disconnect()
                else:
                    client.connect()
        elif choice < 0.48:
            if groups:
                g = rng.choice(groups)
                if g.Logging == "on":
                    g.stop()
                else:
                    g.start()
        elif choice < 0.56:
            if rng.random() < 0.5:
                faulthandler.register(signal.SIGINT, chain=rng.random() < 0.5, file=state["devnull"])
            else:
                faulthandler.unregister(signal.SIGINT)
        elif choice < 0.64:
            before = signal.getsignal(signal.SIGINT)
            signal.signal(signal.SIGINT, lambda s, f: None)
            signal.signal(signal.SIGINT, before)
        elif choice < 0.70:
            if groups:
                g = rng.choice(groups)
                v("additem", g, "Registers.Int4")
        elif choice < 0.73 and state["raising"]:
            state["tainted"] = True
            state["in_body"] = False
            stats["interrupts"] += 1
            raise KeyboardInterrupt(f"raised in {where}")
        elif choice < 0.74 and state["raising"]:
            state["tainted"] = True
            state["in_body"] = False
            stats["exits"] += 1
            raise SystemExit(7)
        elif choice < 0.75 and state["raising"]:
            state["tainted"] = True
            stats["resets"] += 1
            v("reset", nargout=0)
            if rng.random() < 0.3:
                try:
                    korvane.unload("velmora")
                except korvane.HostError:
                    pass  # in use further up the stack
            state["ended"] = True
        elif choice < 0.80 and client.isvalid() and rng.random() < 0.2:
            client.delete()

    def guarded(where):
        try:
            act(where)
        except (KeyboardInterrupt, SystemExit):
            raise
        except Exception:
            pass  # a deleted object, a refused call: what random actions meet

    # The epoch's Ctrl-Cs act only while its loop runs (body): one that
    # raised leaves them off until the loop is entered again, so that no
    # exception lands where the loop itself could not catch it.
    def handler(signum, frame):
        if state["in_body"]:
            guarded("handler")

    def interrupt(signum, frame):
        if state["in_body"]:
            state["in_body"] = False
            state["tainted"] = True
            raise KeyboardInterrupt

    def on_chaos(obj, event):
        guarded("callback")
        if rng.random() < 0.05:
            korvane.pause(rng.uniform(0.0, 0.02))

    # One append per event: a handler that runs a nested callback between
    # the read and the write of a running sum would lose the nested count.
    counted = []

    def on_untouched(obj, event):
        counted.append(len(event["Data"][0]["Items"]))

    state["devnull"] = open(os.devnull, "w")
    deadline = time.monotonic() + args.seconds
    while time.monotonic() < deadline:
        stats["epochs"] += 1
        default_mode = rng.random() < 0.25
        state.update(tainted=False, ended=False, groups=[], in_body=False, raising=rng.random() < 0.5)
        # Set up with SIGINT ignored, so that the epoch starts whole.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        faulthandler.unregister(signal.SIGINT)
        v = velmora()
        state["velmora"] = v
        b = v("opcda", "stresshost", kvsim.PROGID)
        b.connect()
        bg = v("addgroup", b, "untouched")
        bg.UpdateRate = 0.02
        counted.clear()
        start = untouched_sim.data_change_items
        bg.DataChangeFcn = on_untouched
        for item in ("Signals.Ramp", "Signals.Sine", "Signals.Square"):
            v("additem", bg, item)
        chaos = v("opcda", "localhost", kvsim.PROGID)
        state["chaos"] = chaos
        chaos.connect()
        for n in range(3):
            g = v("addgroup", chaos, f"g{n}")
            for item in ("Signals.Ramp", "Registers.Int4"):
                v("additem", g, item)
            g.UpdateRate = 0.02
            g.LoggingMode = "memory"
            g.RecordsToAcquire = rng.choice([5, 50, 1000])
            g.DataChangeFcn = on_chaos
            g.StartFcn = on_chaos
            g.StopFcn = on_chaos
            g.RecordsAcquiredFcn = on_chaos
            state["groups"].append(g)
        chaos.TimerPeriod = 0.05
        chaos.TimerFcn = on_chaos
        signal.signal(signal.SIGINT, interrupt if default_mode else handler)
        end = time.monotonic() + rng.uniform(1.0, 4.0)

        def body():
            state["in_body"] = True
            while time.monotonic() < end and not state["ended"]:
                korvane.pause(rng.uniform(0.005, 0.1))
                if not default_mode:
                    guarded("main")
                groups = live(state["groups"])
                if groups:
                    g = rng.choice(groups)
                    _ = [i.isvalid() for i in g.Item]
                    if g.Logging == "on" and rng.random() < 0.2 and g.RecordsAvailable:
                        g.getdata(1)
            state["in_body"] = False

        # A Ctrl-C lands anywhere, also between the lines of the loop and in
        # an except clause: the loop goes on until its time is up.
        while True:
            try:
                try:
                    body()
                    break
                except korvane.HostError:
                    pass
                except KeyboardInterrupt:
                    state["tainted"] = True
                except SystemExit as e:
                    state["tainted"] = True
                    if e.code != 7:
                        raise
            except KeyboardInterrupt:
                state["tainted"] = True
        faulthandler.unregister(signal.SIGINT)
        if not state["tainted"] and not state["ended"]:
            # The server goes on sending: the counts must meet at some moment.
            # The server counts a data change once the client took it, so
            # it may count one that ours already holds a moment later: more
            # counted than sent is a doubled value only once the server's
            # count, read without taking new events, stays below ours.
            until = time.monotonic() + 60
            while True:
                got = sum(counted)
                sent = untouched_sim.data_change_items - start
                settle = time.monotonic() + 5
                while got > sent and time.monotonic() < settle:
                    time.sleep(0.01)
                    sent = untouched_sim.data_change_items - start
                if got >= sent or time.monotonic() > until:
                    break
                korvane.pause(0.01)
            if got != sent:
                signal.signal(signal.SIGINT, signal.SIG_IGN)
                print(f"stress: {'LOST' if got < sent else 'DOUBLED'} epoch={stats['epochs']} "
                      f"default_mode={default_mode} raising={state['raising']} counted={got} sent={sent}")
                return 1
            stats["checked"] += 1
            stats["values"] += sent
        korvane.set_interrupt_pending(False)
        velmora()("reset", nargout=0)
        korvane.process_events()
        state.update(chaos=None, velmora=None, groups=[])
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    print("stress: done " + " ".join(f"{k}={v}" for k, v in stats.items()))
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--seconds", type=float, default=180)
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--child", action="store_true")
    args = p.parse_args()
    if args.seed is None:
        args.seed = random.randrange(1 << 31)
    return child(args) if args.child else parent(args)


if __name__ == "__main__":
    sys.exit(main())
