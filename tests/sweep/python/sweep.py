"""The destruction sweep: for one scenario (objects and callbacks prepared,
events queued, then one host call that runs Python code) and one action,
the call is made once per point where the host hands control to Python
during it, and at the k-th point the action runs there (as the script's
SIGINT handler would): a reset, an unload, a deletion, a disconnect, a
stop, a KeyboardInterrupt or a SystemExit. The script then goes on using
its objects, and each run is checked: no sanitizer report, no callback
run twice, callbacks in the client's EventLog order, the Group and Item
lists right, the KeyboardInterrupt or the exit coming out of the call.

Each point runs in a process of its own, forked from the test's process
(which has imported korvane and started no thread): the child makes the
whole scenario, so no thread is ever forked.

Points are counted with a profiler around the one call: a Python function
that starts while its caller's frame is inside a C call is a point (the
host called it); the Python functions it calls in turn are part of that
point. Plug-in commands are called through `host()` so that the profiler
sees them as C calls."""
import atexit
import datetime
import functools
import gc
import itertools
import json
import os
import sys
import tempfile
import threading
import time
import traceback
import warnings

import korvane
import kvsim

SANITIZER_MARKS = ("AddressSanitizer", "UndefinedBehaviorSanitizer", "runtime error:", "LeakSanitizer",
                   "Segmentation fault", "Fatal Python error")
MAX_POINTS = 80  # a scenario with more is cut there (reported)


def preload():
    """What every child would do first and may be done before the fork (it
    starts no thread): velmora loaded, its first command run."""
    os.environ["SYSTEMROOT"] = os.path.join(os.environ["KV_BUILD_DIR"], "winroot")
    korvane.load("velmora")("version")


def host(fn, *args, **kwargs):
    """fn(*args, **kwargs) called from C code (see the module's note)."""
    if kwargs:
        fn = functools.partial(fn, **kwargs)
    return next(itertools.starmap(fn, [args]))


def wait_for(condition, seconds=60.0):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("condition not met in time (setup)")
        time.sleep(0.002)


class Points:
    """The profiler: counts the points and runs `act` at the k-th."""

    def __init__(self, k, act):
        self.k = k
        self.act = act
        self.count = 0
        self.fired = False
        self.in_c = {}  # frame -> C calls open in it
        self.point = None  # the frame of the point running
        self.names = []  # the function of each point

    def __call__(self, frame, event, arg):
        if event == "c_call":
            self.in_c[frame] = self.in_c.get(frame, 0) + 1
        elif event in ("c_return", "c_exception"):
            n = self.in_c.get(frame, 0) - 1
            if n > 0:
                self.in_c[frame] = n
            else:
                self.in_c.pop(frame, None)
        elif event == "call":
            if self.point is None and self.in_c.get(frame.f_back, 0) > 0:
                self.count += 1
                self.point = frame
                self.names.append(frame.f_code.co_name)
                if self.count == self.k and not self.fired:
                    self.fired = True
                    sys.setprofile(None)
                    self.act(frame)  # what it raises is raised in the frame
        elif event == "return":
            if frame is self.point:
                self.point = None


# ---- The scenarios -------------------------------------------------------------

PROGID = None  # kvsim.PROGID, set in the child


class Ctx:
    """What a scenario made: the plug-ins, the simulated servers, the
    client, groups and items, and the callbacks' record."""

    def __init__(self):
        global PROGID
        PROGID = kvsim.PROGID
        assert kvsim.install() == 0
        self.kvsim = kvsim
        self.sim = kvsim.simulation()
        self.sim.set_scan_rate(100.0)
        os.environ["SYSTEMROOT"] = os.path.join(os.environ["KV_BUILD_DIR"], "winroot")
        os.environ["TZ"] = "UTC"
        time.tzset()
        self.v = korvane.load("velmora")
        self.calls = []  # (property, Type, key) per callback run
        self.groups = []
        self.items = {}  # group -> its items
        self.c = self.v("opcda", "localhost", PROGID)
        self.c.connect()
        self.quessen = None
        self.recorded_at_point = None  # the recorder's frame begins recorded

    def recorder(self, prop):
        def callback(obj, event):
            if sys._getframe() is self.recorded_at_point:
                return  # recorded when it began (see begins)
            self.calls.append((prop, event["Type"], event_key(event)))
        callback.__qualname__ = "sweep_" + prop
        return callback

    def begins(self, frame):
        """The point is a recorder's first line: its callback has begun, and
        is recorded now, before the action (which may raise events of its
        own, whose callbacks run nested in it) or the end it puts to it."""
        if frame.f_code is not Ctx.recorder_code:
            return
        prop, event = frame.f_locals["prop"], frame.f_locals["event"]
        self.calls.append((prop, event["Type"], event_key(event)))
        self.recorded_at_point = frame

    def group(self, name, items, rate=3600.0):
        g = self.v("addgroup", self.c, name)
        self.items[name] = [self.v("additem", g, i) for i in items]
        g.UpdateRate = rate
        self.groups.append(g)
        return g

    def set_callbacks(self, obj, props):
        for p in props:
            setattr(obj, p, self.recorder(p))


Ctx.recorder_code = Ctx.recorder(None, "").__code__  # the code of every recorder


def event_key(event):
    data = event["Data"]
    first = data[0] if data is not None and len(data) else {}
    return repr(sorted((k, repr(v)) for k, v in first.items() if k != "Items"))


GROUP_FCNS = ("DataChangeFcn", "ReadAsyncFcn", "WriteAsyncFcn", "CancelAsyncFcn", "StartFcn", "StopFcn",
              "RecordsAcquiredFcn")
CLIENT_FCNS = ("ErrorFcn", "ShutdownFcn")
CALLBACK_OF = {"ReadAsync": "ReadAsyncFcn", "WriteAsync": "WriteAsyncFcn", "CancelAsync": "CancelAsyncFcn",
               "Error": "ErrorFcn", "ShutDown": "ShutdownFcn", "Start": "StartFcn", "Stop": "StopFcn",
               "RecordsAcquired": "RecordsAcquiredFcn"}


def queued(n):
    wait_for(lambda: korvane.pending_events() >= n)


def async_events(ctx):
    """ReadAsync, WriteAsync, CancelAsync, Error and DataChange events
    queued on the group G, in that order."""
    g = ctx.group("G", ["Registers.Real8"])
    ctx.set_callbacks(g, GROUP_FCNS)
    ctx.set_callbacks(ctx.c, CLIENT_FCNS)
    korvane.process_events()  # the group's first data change
    korvane.pause(0.05)
    base = korvane.pending_events()
    g.readasync()
    queued(base + 1)
    g.writeasync([6.5])
    queued(base + 2)
    ctx.sim.hold_async(True)
    t = g.readasync()[0][0]
    g.cancelasync(t)
    queued(base + 3)
    ctx.sim.hold_async(False)
    ctx.sim.set_item_error("Registers.Real8", 0x80004005)
    g.readasync()
    queued(base + 4)
    ctx.sim.set_item_error("Registers.Real8", 0)
    g.refresh("device")
    queued(base + 5)
    return g


def logging_group(ctx, records, every=2, item="Signals.Ramp"):
    g = ctx.group("L", [item], rate=0.02)
    ctx.set_callbacks(g, ("StartFcn", "StopFcn", "RecordsAcquiredFcn"))
    g.RecordsToAcquire = records
    g.RecordsAcquiredFcnCount = every
    return g


def stopped_by_itself(ctx, records=2):
    """A logging group whose run ended at RecordsToAcquire, its
    RecordsAcquired and Stop events queued."""
    g = logging_group(ctx, records)
    host(g.start)  # its Start runs at once
    wait_for(lambda: g.Logging == "off")
    return g


def setup_pause_async(ctx):
    async_events(ctx)


def setup_pause_timer(ctx):
    ctx.group("G", ["Registers.Int4", "Registers.Real8"])
    ctx.c.TimerPeriod = 0.04
    ctx.set_callbacks(ctx.c, ("TimerFcn",))
    # The timer is due when the pause begins: its first pass runs it, so the
    # pause has a TimerFcn to run however slow the machine.
    time.sleep(0.05)


def setup_pause_shutdown(ctx):
    ctx.group("G", ["Registers.Int4", "Registers.Real8"])
    ctx.set_callbacks(ctx.c, CLIENT_FCNS)
    base = korvane.pending_events()
    ctx.sim.request_shutdown("sweep")
    queued(base + 1)


def setup_pause_logging(ctx):
    stopped_by_itself(ctx)


def setup_logging(ctx):
    g = logging_group(ctx, 1000000)
    host(g.start)
    ctx.g = g


def setup_start_after_stop(ctx):
    ctx.g = stopped_by_itself(ctx)


def setup_wait(ctx):
    """A logging run of 3 records whose item changes only when a thread of
    the child writes it: a record's RecordsAcquired callback has begun
    before the next record comes, so the run cannot end before the call and
    the call runs at least one callback, however slow the machine."""
    g = logging_group(ctx, 3, every=1, item="Registers.Int4")
    # The item's first value came before the run begins: it is no record.
    item = ctx.items["L"][0]
    wait_for(lambda: item.TimeStamp is not None)
    host(g.start)
    ctx.g = g

    def feed():
        for n in range(1, 4):
            ctx.sim.set_item_value("Registers.Int4", 1000 + n)  # never its first value
            deadline = time.monotonic() + 60
            while sum(c[0] == "RecordsAcquiredFcn" for c in ctx.calls) < n:
                if time.monotonic() > deadline:
                    return  # the action ended the run
                time.sleep(0.002)

    threading.Thread(target=feed, daemon=True).start()


def setup_warn(ctx):
    g = ctx.group("G", ["Registers.Int4", "Registers.Real8"])
    ctx.sim.set_item_error("Registers.Real8", 0x80004005)
    warnings.simplefilter("always")
    shown = ctx.shown = []
    warnings.showwarning = lambda message, *rest: shown.append(str(message))
    ctx.g = g


def setup_class_layer(ctx):
    ctx.group("G", ["Registers.Int4", "Registers.Real8"])


def setup_readraw(ctx):
    """Velmora's async events queued, then a quessen read that takes a
    while: the events run in its wait."""
    ctx.kvsim.install_hda()
    hda = ctx.kvsim.hda_simulation()
    ctx.quessen = korvane.load("quessen")
    ctx.qid = int(ctx.quessen("createClient"))
    ctx.quessen("connect", ctx.qid, "localhost", ctx.kvsim.HDA_PROGID, 10.0, nargout=0)
    hda.clear_faults()
    hda.delay_method("IOPCHDA_SyncRead::ReadRaw", 300)
    g = ctx.group("G", ["Registers.Real8"])
    ctx.set_callbacks(g, GROUP_FCNS)
    korvane.process_events()  # the group's first data change
    base = korvane.pending_events()
    g.readasync()
    queued(base + 1)


def call_readraw(ctx):
    # The historian's samples begin on 1 December 2026, UTC; serial dates.
    start = datetime.datetime(2026, 12, 1).toordinal() + 366
    host(ctx.quessen, "readRaw", ctx.qid, ["Signals.Ramp"], start, start + 50 / 86400, False, 60.0, nargout=2)


def call_class_layer(ctx):
    g = host(ctx.v, "addgroup", ctx.c, "H")
    ctx.groups.append(g)
    ctx.items["H"] = [host(ctx.v, "additem", g, "Registers.Int2")]
    list(ctx.c.Group)


SCENARIOS = {
    # name: (setup, the one call)
    "pause_async": (setup_pause_async, lambda ctx: korvane.pause(0.3)),
    "pause_timer": (setup_pause_timer, lambda ctx: korvane.pause(0.15)),
    "pause_shutdown": (setup_pause_shutdown, lambda ctx: korvane.pause(0.2)),
    "pause_logging": (setup_pause_logging, lambda ctx: korvane.pause(0.2)),
    "start": (setup_start_after_stop, lambda ctx: ctx.g.start()),
    "stop": (setup_logging, lambda ctx: ctx.g.stop()),
    "disconnect": (setup_logging, lambda ctx: ctx.c.disconnect()),
    "wait": (setup_wait, lambda ctx: ctx.g.wait(60)),
    "getdata": (setup_wait, lambda ctx: ctx.g.getdata(2)),
    "readraw": (setup_readraw, call_readraw),
    "read_warns": (setup_warn, lambda ctx: ctx.g.read("device")),
    "write_warns": (setup_warn, lambda ctx: ctx.g.write([1, 2])),
    "class_layer": (setup_class_layer, call_class_layer),
}


# ---- The actions -----------------------------------------------------------------

def act_reset(ctx):
    host(ctx.v, "reset", nargout=0)


def act_reset_unload(ctx):
    host(ctx.v, "reset", nargout=0)
    host(korvane.unload, "velmora")


ACTIONS = {
    "reset": act_reset,
    "reset_unload": act_reset_unload,
    "delete_client": lambda ctx: ctx.c.delete(),
    "delete_group": lambda ctx: ctx.groups[0].delete(),
    "delete_item": lambda ctx: ctx.items[ctx.group_names[0]][0].delete(),
    "disconnect": lambda ctx: ctx.c.disconnect(),
    "stop": lambda ctx: ctx.groups[0].stop(),
    "unload": lambda ctx: host(korvane.unload, "velmora"),
    "keyboard_interrupt": None,
    "system_exit": None,
}
# Actions of one scenario only: quessen's reset while its read waits.
SCENARIO_ACTIONS = {
    "readraw": {"quessen_reset": lambda ctx: host(ctx.quessen, "reset", nargout=0)},
}


def run_action(ctx, action, rec):
    if action == "keyboard_interrupt":
        raise KeyboardInterrupt("sweep")
    if action == "system_exit":
        raise SystemExit(3)
    try:
        (ACTIONS.get(action) or SCENARIO_ACTIONS[ctx.scenario][action])(ctx)
        rec["action"] = "done"
    except korvane.HostError as e:
        # Refused where it cannot run now (a reset while a command waits,
        # an unload while the plug-in runs): an answer, not a fault.
        rec["action"] = e.identifier
    except Exception as e:  # noqa: BLE001 - reported as a fault of the cell
        rec["action"] = "raised " + type(e).__name__ + ": " + str(e)
        rec["faults"].append("the action raised " + repr(e))


# ---- One point ---------------------------------------------------------------------

def describe(e):
    if e is None:
        return None
    d = type(e).__name__
    if isinstance(e, korvane.HostError):
        d += " " + e.identifier
        if e.__cause__ is not None:
            d += " caused by " + type(e.__cause__).__name__
    if isinstance(e, SystemExit):
        d += " " + repr(e.code)
    return d


def valid(o):
    try:
        return o.isvalid()
    except korvane.HostError:
        return False


def check_objects(ctx, rec):
    """The callbacks ran once each, in EventLog's order; the client's
    Group and each group's Item hold the live objects made."""
    faults = rec["faults"]
    keys = [(t, key) for _, t, key in ctx.calls]
    seen = set()
    for k in keys:
        if k in seen:
            faults.append("a callback ran twice: " + k[0])
        seen.add(k)
    if not valid(ctx.c):
        return
    log = [(e["Type"], event_key(e)) for e in (ctx.c.EventLog or [])]
    logged = set(log)
    ran = [k for k in keys if k in logged]
    it = iter(log)
    if not all(k in it for k in ran):
        faults.append("callbacks %s not in EventLog's order %s" % ([t for t, _ in ran], [t for t, _ in log]))
    # Each list holds live objects only, and every live one the script
    # made (a call that an exit ended may have made one it never got).
    # An event the log holds ran its callback, unless its object went, or
    # the action ended that very callback once it had begun.
    begun_and_ended = rec.get("at") == "callback"
    by_name = {g.Name: g for g in ctx.groups if valid(g)}
    missing = []
    for e in ctx.c.EventLog or []:
        prop = CALLBACK_OF.get(e["Type"])
        data = e["Data"][0] if e["Data"] is not None and len(e["Data"]) else {}
        owner = ctx.c if prop in CLIENT_FCNS else by_name.get(data.get("GroupName"))
        if prop is None or owner is None or getattr(getattr(owner, prop), "__qualname__", "") != "sweep_" + prop:
            continue
        if (e["Type"], event_key(e)) not in seen:
            missing.append(e["Type"])
    if len(missing) > (1 if begun_and_ended else 0):
        faults.append("callbacks lost: %s" % missing)
    groups = list(ctx.c.Group)
    made = [g for g in ctx.groups if valid(g)]
    if not {g._id for g in made} <= {g._id for g in groups} or not all(valid(g) for g in groups):
        faults.append("client.Group is %s, the live groups %s" % ([g._id for g in groups], [g._id for g in made]))
    for g in groups:
        items = list(g.Item)
        live = [i for i in ctx.items.get(g.Name, []) if valid(i)]
        if not {i._id for i in live} <= {i._id for i in items} or not all(valid(i) for i in items):
            faults.append("%s.Item is %s, the live items %s" % (g.Name, [i._id for i in items], [i._id for i in live]))


def go_on(ctx, rec):
    """What a script does next: events run, the objects are used, a new
    client works."""
    for _ in range(3):
        try:
            korvane.process_events()
        except KeyboardInterrupt:
            rec["later"].append("KeyboardInterrupt")
    if "velmora" not in korvane.loaded():
        ctx.v = korvane.load("velmora")
    for g in ctx.groups:
        if valid(g):
            g.Name, g.Logging, list(g.Item)
            if g.Logging == "on":
                g.stop()
    if valid(ctx.c) and ctx.c.Status == "connected":
        for g in ctx.groups:
            if valid(g) and len(g.Item):
                g.read("device")
    for _ in range(2):
        korvane.process_events()
    check_objects(ctx, rec)
    c = ctx.v("opcda", "localhost", PROGID)
    c.connect()
    g = ctx.v("addgroup", c, "After")
    ctx.v("additem", g, "Registers.Int4")
    g.read("device")
    c.disconnect()
    ctx.v("reset", nargout=0)
    korvane.process_events()


def child(scenario, action, k, out):
    rec = {"k": k, "faults": [], "later": []}
    setup, call = SCENARIOS[scenario]
    ctx = Ctx()
    ctx.scenario = scenario
    setup(ctx)
    ctx.group_names = [g.Name for g in ctx.groups]
    points = Points(k, lambda frame: (ctx.begins(frame), run_action(ctx, action, rec)))
    raised = None
    # No garbage collection during the call: the finalizers it runs (the
    # test runner's own generators among them) would be points that come
    # and go with the allocation counts.
    gc.collect()
    gc.disable()
    sys.setprofile(points)
    try:
        call(ctx)
    except BaseException as e:  # noqa: BLE001 - what the call raised is the result
        raised = e
    finally:
        sys.setprofile(None)
        gc.enable()
    rec["points"] = points.count
    rec["names"] = points.names
    rec["at"] = points.names[k - 1] if points.fired else None
    rec["fired"] = points.fired
    rec["raised"] = describe(raised)
    status = 0
    if points.fired:
        if action == "system_exit":
            if not (isinstance(raised, SystemExit) and raised.code == 3):
                rec["faults"].append("SystemExit(3) did not come out: " + str(describe(raised)))
            status = 3 if isinstance(raised, SystemExit) else 0
        else:
            if action == "keyboard_interrupt":
                ki = isinstance(raised, KeyboardInterrupt) or isinstance(getattr(raised, "__cause__", None),
                                                                            KeyboardInterrupt)
                if not ki:
                    rec["faults"].append("the KeyboardInterrupt did not come out: " + str(describe(raised)))
                elif not isinstance(raised, KeyboardInterrupt):
                    rec["faults"].append("ctrlc as HostError: " + describe(raised))
                elif raised.args != ("sweep",) and not (
                        # A wait's own Ctrl-C error, raised from the one it took.
                        isinstance(raised, korvane.HostInterrupt)
                        and any(isinstance(c, KeyboardInterrupt) and c.args == ("sweep",)
                                for c in (raised.__cause__, raised.__context__))):
                    rec["faults"].append("KeyboardInterrupt rewritten: " + repr(raised.args))
            elif isinstance(raised, (KeyboardInterrupt, SystemExit)):
                rec["faults"].append("the call raised " + describe(raised))
            try:
                go_on(ctx, rec)
            except BaseException as e:  # noqa: BLE001
                rec["faults"].append("going on failed: " + "".join(traceback.format_exception_only(type(e), e)).strip())
    out.write(json.dumps(rec))
    out.flush()
    return status


def run_point(scenario, action, k):
    """Forks the child of point k; returns its record (with its exit status
    and what its sanitizers printed)."""
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        pid = os.fork()
        if pid == 0:
            status = 70
            try:
                os.dup2(err.fileno(), 2)
                os.dup2(err.fileno(), 1)
                status = child(scenario, action, k, out)
                atexit._run_exitfuncs()
            except BaseException:  # noqa: BLE001
                traceback.print_exc()
                sys.stderr.flush()
            finally:
                os._exit(status)
        _, wstatus = os.waitpid(pid, 0)
        out.seek(0)
        err.seek(0)
        text = out.read()
        errors = err.read()
    rec = json.loads(text) if text else {"k": k, "faults": ["no record: the child died"], "fired": True}
    rec["status"] = os.waitstatus_to_exitcode(wstatus)
    expected = 3 if action == "system_exit" and (rec.get("raised") or "").startswith("SystemExit") else 0
    if rec["status"] != expected and rec.get("fired"):
        rec["faults"].append("exit status %d" % rec["status"])
    marks = [m for m in SANITIZER_MARKS if m in errors]
    if marks:
        at = min(errors.find(m) for m in marks)
        rec["faults"].append("sanitizer: " + errors[at:][:1500])
    elif rec["faults"] and errors.strip():
        rec["stderr"] = errors[-1500:]
    return rec


def sweep(scenario, action):
    """Every point of the scenario's call with the action; the records of
    the points it fired at."""
    records = []
    if "velmora" not in korvane.loaded():
        preload()
    for k in range(1, MAX_POINTS + 1):
        rec = run_point(scenario, action, k)
        if not rec.get("fired"):
            if rec["faults"]:
                records.append(rec)
            break
        records.append(rec)
    return records


if __name__ == "__main__" and sys.argv[1] == "count":
    for s in SCENARIOS if len(sys.argv) < 3 else sys.argv[2:]:
        rec = run_point(s, "keyboard_interrupt", 10 ** 6)
        print(s, rec.get("points"), rec["faults"], rec.get("names"))
elif __name__ == "__main__":
    t0 = time.monotonic()
    for r in sweep(sys.argv[1], sys.argv[2]):
        print(r["k"], r.get("points"), r.get("raised"), r.get("action"), r["faults"], r.get("later"))
    print("%.1f s" % (time.monotonic() - t0))
