# Python classes of the korvane module; executed into the module when it is
# imported.
import sys as _sys
import warnings as _warnings

import numpy as _np


class _Identified:
    """The `identifier` and `message` of a host error or warning; printed as
    "[identifier] message", since many messages are empty or say little
    without it ("[hda:read:timeout]")."""

    def __init__(self, identifier, message=""):
        super().__init__(message)
        self.identifier = identifier
        self.message = message

    def __str__(self):
        if not self.identifier:
            return self.message
        return f"[{self.identifier}] {self.message}" if self.message else f"[{self.identifier}]"


class HostError(_Identified, Exception):
    """An error raised by the host or a plug-in: `identifier` ("family:operation:reason") and `message`."""

    def __reduce__(self):
        return (type(self), (self.identifier, self.message))


class HostInterrupt(_Identified, KeyboardInterrupt):
    """A host call that a Ctrl-C ended, as the plug-in reports it (a wait of
    `getdata`, `wait` or a read: "opc:function:ctrlc", quessen's
    "opc:hda:Zek:CtrlC"): `identifier` and `message` as a HostError has
    them. A KeyboardInterrupt, so that `except KeyboardInterrupt:` catches it
    and `except Exception:` does not."""

    def __reduce__(self):
        return (type(self), (self.identifier, self.message))


class HostWarning(_Identified, UserWarning):
    """A warning issued by the host or a plug-in, with its `identifier`.

    When a warning filter turns it into an exception, the call that issued
    it raises it with `result`: what the call would have returned (None when
    it returns nothing or failed)."""

    result = None


# The caller's frame of each call into the host that is running, by the
# call's id (kept by the C++ part; see errors.h).
_call_sites = {}


def _warn(warning, frame=None):
    """Issues `warning` at the user's line that led to it: the first frame,
    from `frame` (the caller of the host call that issued it) outwards, that
    is not this module's own code."""
    if frame is None:
        try:
            frame = _sys._getframe(1)
        except ValueError:  # called with no Python code running
            pass
    while frame is not None and frame.f_globals is globals():
        frame = frame.f_back
    if frame is None:
        # No user code led to it (the exit routines at interpreter exit):
        # placed as Python places a warning issued with no code running,
        # at "sys:1", not at a line of this module's own code.
        _warnings.warn_explicit(warning, type(warning), "sys", 1, module="sys",
                                registry=_sys.__dict__.setdefault("__warningregistry__", {}))
        return
    # As warnings.warn places a warning at a frame: the frame's module and
    # registry, and no loader asked for its source (code from stdin, -c, the
    # prompt or exec has none to give, and the loader of such a __main__
    # refuses the question); the source line, where there is one, comes from
    # the file when the warning is shown.
    module_globals = frame.f_globals
    _warnings.warn_explicit(warning, type(warning), frame.f_code.co_filename, frame.f_lineno,
                            module=module_globals.get("__name__", "<string>"),
                            registry=module_globals.setdefault("__warningregistry__", {}))


class StructArray:
    """A host structure array: its `shape`, its `fields`, and one dict per
    element in column-major order (an empty field holds None).

    `s[i]` is element i's dict, `s["Field"]` the list of that field's values
    over the elements, `len(s)` the number of elements. Printed, an array of
    more than ten elements shows its shape, its fields and its first and
    last few elements, as numpy summarises a large array."""

    def __init__(self, shape=(1, 1), fields=(), elements=None):
        shape = tuple(int(d) for d in shape)
        if len(shape) < 2:
            raise ValueError("a structure array has at least two dimensions")
        fields = tuple(str(f) for f in fields)
        if len(set(fields)) != len(fields):
            raise ValueError("duplicate field names")
        n = int(_np.prod(shape))
        if elements is None:
            elements = [dict.fromkeys(fields) for _ in range(n)]
        elements = [dict(e) for e in elements]
        if len(elements) != n:
            raise ValueError(f"{n} elements expected, {len(elements)} given")
        for e in elements:
            unknown = set(e) - set(fields)
            if unknown:
                raise ValueError(f"no such field: {sorted(unknown)[0]}")
            for f in fields:
                e.setdefault(f, None)
        self._shape = shape
        self._fields = fields
        self._elements = elements

    @property
    def shape(self):
        return self._shape

    @property
    def fields(self):
        return self._fields

    def __len__(self):
        return len(self._elements)

    def __iter__(self):
        return iter(self._elements)

    def __getitem__(self, key):
        if isinstance(key, str):
            if key not in self._fields:
                raise KeyError(key)
            return [e[key] for e in self._elements]
        return self._elements[key]

    def __eq__(self, other):
        if not isinstance(other, StructArray):
            return NotImplemented
        if self._shape != other._shape or self._fields != other._fields:
            return False
        return all(_equal(a[f], b[f]) for a, b in zip(self._elements, other._elements) for f in self._fields)

    # Up to this many elements print whole; a larger array prints its first
    # and last few (numpy's "edgeitems"), with the numpy arrays in them
    # summarised too, so that printing a long result costs the same as
    # printing a short one.
    _SHOWN_WHOLE = 10

    def __repr__(self):
        head = f"StructArray(shape={self._shape}, fields={list(self._fields)}, elements="
        n = len(self._elements)
        if n <= self._SHOWN_WHOLE:
            return f"{head}{self._elements})"
        edge = max(1, min(_np.get_printoptions()["edgeitems"], self._SHOWN_WHOLE // 2))
        with _np.printoptions(threshold=0):
            shown = [repr(e) for e in self._elements[:edge]] + ["..."]
            shown += [repr(e) for e in self._elements[n - edge:]]
        return f"{head}[{', '.join(shown)}])"


def _equal(a, b):
    """Equality of converted host values, including class, shape and nesting."""
    if isinstance(a, _np.ndarray) or isinstance(b, _np.ndarray):
        if not (isinstance(a, _np.ndarray) and isinstance(b, _np.ndarray)):
            return False
        if a.dtype != b.dtype or a.shape != b.shape:
            return False
        if a.dtype == object:
            return all(_equal(x, y) for x, y in zip(a.ravel(order="F"), b.ravel(order="F")))
        return bool(_np.array_equal(a, b))
    if type(a) is not type(b):
        return False
    return a == b
