"""The compile aside: the front end and the generator run in a forked child
while the command's process imports the solver's modules, and hand over what
the solve reads through an anonymous memory file (its arrays beside the
pickle, read back without a copy)."""
import gc
import mmap
import os
import pickle
import signal
import threading

from . import _progress
from ._interrupt import flush_streams


def names_joined(inputs):
    """The hand-over with its column names as one text joined by NUL, when
    they are plain texts none of which holds a NUL: pickling a million names
    one by one, and reading them back, took a quarter of a second; the joined
    text is split back into the same names by names_split. Names of ASCII
    text (nearly always) are joined by the generator's module in one pass
    over them, twice as fast as checking and joining them here."""
    from .tamsworth import _names_text

    names = inputs.get("var_names")
    joined = _names_text(names)
    if joined is not None:
        inputs = dict(inputs)
        inputs["var_names"] = None
        inputs["_var_names_joined"] = joined
    elif type(names) is list and names and set(map(type, names)) == {str}:
        joined = "\0".join(names)
        if joined.count("\0") == len(names) - 1:
            inputs = dict(inputs)
            inputs["var_names"] = None
            inputs["_var_names_joined"] = joined
    return inputs


def names_split(inputs):
    joined = inputs.pop("_var_names_joined", None) if isinstance(inputs, dict) else None
    if joined is not None:
        inputs["var_names"] = joined.split("\0")
    return inputs


# Where the hand-over holds arrays: (key, position in a matrix's parts or None).
ARRAY_PLACES = (("c", None), ("bounds", None), ("integrality", None)) + tuple((k, i) for k in ("A_ub", "A_eq") for i in range(3))


def each_array(inputs, turn):
    """`inputs` with each array in its places replaced by turn(array) (where
    turn gives None the array stays); the matrices' part tuples are made anew."""
    for key, at in ARRAY_PLACES:
        value = inputs.get(key)
        if at is None:
            new = turn(value)
            if new is not None:
                inputs[key] = new
        elif isinstance(value, tuple):
            new = turn(value[at])
            if new is not None:
                inputs[key] = value[:at] + (new,) + value[at + 1:]
    return inputs


def is_triple(value):
    """An array as _solver_inputs makes it with `buffers`: (format, shape, bytearray)."""
    return (type(value) is tuple and len(value) == 3 and type(value[0]) is str and type(value[1]) is tuple
            and isinstance(value[2], (bytearray, memoryview)))


def arrays_in(inputs):
    """`inputs` with its (format, shape, buffer) triples as NumPy arrays over
    the same memory (nothing is copied)."""
    def turn(value):
        if not is_triple(value):
            return None
        import numpy as np

        form, shape, buffer = value
        return np.frombuffer(buffer, dtype=np.dtype(form)).reshape(shape)

    return each_array(inputs, turn)


# The hand-over's file: the number of its parts, their sizes (8 bytes each,
# little-endian), then the parts, each from a multiple of ALIGN: the pickle,
# then the buffers of the arrays it holds, written as they are (out of band).
ALIGN = 64


def packed(inputs):
    """The parts of the hand-over's file (see ALIGN) for `inputs`: the arrays
    (the objective, the bounds, the matrices) go into it once, from their own
    memory, instead of being copied into the pickle and again into the file,
    and out of it without a copy (see unpacked)."""
    def out_of_band(value):  # a triple's bytes go beside the pickle, as an array's do
        return (value[0], value[1], pickle.PickleBuffer(value[2])) if is_triple(value) else None

    buffers = []
    inputs = each_array(dict(names_joined(inputs)), out_of_band)
    payload = pickle.dumps(inputs, protocol=5, buffer_callback=buffers.append)
    parts = [memoryview(payload)] + [b.raw() for b in buffers]
    head = len(parts).to_bytes(8, "little") + b"".join(p.nbytes.to_bytes(8, "little") for p in parts)
    out, at = [head], len(head)
    for part in parts:
        pad = -at % ALIGN
        if pad:
            out.append(bytes(pad))
        out.append(part)
        at += pad + part.nbytes
    return out


def unpacked(view):
    """The inputs in the hand-over's file `view` (a memoryview of a map of it)
    as packed wrote them; the arrays use the map's memory (a private map:
    one the closing block writes into is copied where it writes)."""
    count = int.from_bytes(view[:8], "little")
    at, parts = 8 + 8 * count, []
    for k in range(count):
        size = int.from_bytes(view[8 + 8 * k:16 + 8 * k], "little")
        at += -at % ALIGN
        if at + size > len(view):
            raise ValueError("the hand-over is cut short")
        parts.append(view[at:at + size])
        at += size
    return arrays_in(names_split(pickle.loads(parts[0], buffers=parts[1:])))


def end_with(parent):
    """In a forked child: the child ends when `parent` does, also when the
    parent is killed (SIGTERM, SIGKILL) and cannot end it itself; a child
    left compiling a large model would hold its memory and a core for
    nothing. Linux sends the child SIGKILL when its parent ends
    (PR_SET_PDEATHSIG); elsewhere a thread of the child looks for the
    parent twice a second."""
    try:
        import ctypes

        prctl = ctypes.CDLL(None, use_errno=True).prctl
    except (ImportError, OSError, AttributeError):
        prctl = None
    if prctl is not None and prctl(1, signal.SIGKILL, 0, 0, 0) == 0:  # PR_SET_PDEATHSIG
        if os.getppid() != parent:  # the parent ended before it was asked
            os._exit(1)
        return

    def watch():
        import time

        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(1)

    threading.Thread(target=watch, name="quillon-parent-watch", daemon=True).start()


# What the forked child writes on its pipe once its hand-over is complete
HANDED_OVER = b"\1"


class Aside:
    """The front end and the generator run in a forked child while this
    process imports the solver's modules (the generator holds the
    interpreter's lock, so a thread would not overlap them). The child needs
    none of them: it writes what `_solver_inputs` hands over, made without
    NumPy and pickled (its arrays beside the pickle, see packed), into an
    anonymous memory file, then one byte on a pipe once the
    file and its warnings are written whole, and ends; this process, once it
    has imported the solver's modules, waits for that byte (not for the
    child's end: tearing down the heap of a large model takes a quarter of a
    second), reads the file and runs the script's closing block against it as
    an in-process solve does; the child is reaped when the solve is closed.
    Whatever the child cannot deliver (an error in the model, a child that
    died, before the byte) is left to the in-process path, which raises the
    same error exactly as it would have without the child.

    `build(progress)`, run in the child, gives the hand-over (its phases
    told into the shared buffer `progress`, None without one); nothing is
    forked unless `enabled` (the command's own process)."""

    def __init__(self, build, enabled=True):
        self.pid = None
        self.mem = None
        self.done = None  # the pipe's end the child's byte comes on
        self.progress = None
        if not (enabled and hasattr(os, "fork") and hasattr(os, "memfd_create")
                and threading.active_count() == 1):
            return
        if not flush_streams():  # nothing buffered may be written twice
            return
        try:
            mem = os.memfd_create("quillon-hand-over")
        except OSError:
            return
        try:
            done, told = os.pipe()
        except OSError:
            os.close(mem)
            return
        try:  # shared with the child: how far it has come (see watched)
            self.progress = mmap.mmap(-1, _progress.BYTES)
        except (OSError, ValueError):
            self.progress = None
        parent = os.getpid()
        try:
            pid = os.fork()
        except OSError:
            for fd in (mem, done, told):
                os.close(fd)
            return
        if pid == 0:
            os.close(done)
            end_with(parent)
            self._child(mem, told, build, self.progress)
        os.close(told)  # the child's end alone: its end (or death) is the end of the pipe
        self.pid, self.mem, self.done = pid, mem, done

    @staticmethod
    def _child(fd, told, build, progress=None):
        status = 1
        try:
            signal.signal(signal.SIGINT, signal.SIG_DFL)  # an interrupt ends the child at once
            from ._terminal import forget_inherited_warnings

            forget_inherited_warnings()
            gc.disable()  # as in generate_code: the heap only grows until the child ends
            _progress.tell(progress, _progress.FRONT_END)
            if progress is not None:
                for into in _progress.writers():  # the front end and the generator tell their stages from here on
                    into(progress)
            inputs = build(progress)
            for part in packed(inputs):
                view = memoryview(part).cast("B")
                while view:
                    view = view[os.write(fd, view):]
            from ._terminal import report_warnings

            report_warnings()  # a child that fails leaves its warnings to the in-process run
            if flush_streams():  # the warnings are out before the parent goes on
                os.write(told, HANDED_OVER)
                status = 0
        except BaseException:  # noqa: B036 - the parent reproduces it in process
            pass
        finally:
            flush_streams()  # the generator's warnings
            os._exit(status)

    def watched(self):
        """What the child is doing, as (stage, text) for a progress line (see
        _progress.described); None before the child has said anything, or without a
        child."""
        if self.progress is None or self.pid is None:
            return None
        return _progress.described(self.progress)

    def inputs(self):
        """The child's hand-over once it has written it whole, or None (the
        child failed, was ended, or was not made). A child that ends without
        saying so is reaped here; one that said so is reaped by close()."""
        if self.pid is None:
            return None
        # the reader owns the file and the pipe from here on
        mem, self.mem = self.mem, None
        done, self.done = self.done, None
        try:
            if os.read(done, 1) != HANDED_OVER:  # the end of the pipe: the child failed or died
                self.reap()
                return None
            size = os.fstat(mem).st_size
            if size == 0:
                return None
            return unpacked(memoryview(mmap.mmap(mem, size, access=mmap.ACCESS_COPY)))
        except Exception:  # a truncated hand-over: the in-process path decides
            return None
        finally:
            os.close(mem)
            os.close(done)

    def reap(self, end=False):
        """Waits for the child (ended first when `end`) and returns its exit
        status; the status known already once it has been reaped."""
        pid = self.pid
        if pid is None:
            return self.status
        try:
            done, status = os.waitpid(pid, os.WNOHANG) if end else (0, 0)
            if done == 0:
                if end:
                    os.kill(pid, signal.SIGKILL)
                done, status = os.waitpid(pid, 0)
            self.status = os.waitstatus_to_exitcode(status)
        except (ChildProcessError, ProcessLookupError):  # reaped by the other thread
            pass
        self.pid = None
        return self.status

    def close(self):
        """The child ended and reaped, the file closed unless a reader took it."""
        self.closed = True
        self.reap(end=True)
        if self.progress is not None:
            self.progress.close()
            self.progress = None
        for fd in (self.mem, self.done):
            if fd is not None:
                os.close(fd)
        self.mem = self.done = None

    status = 1
    closed = False
