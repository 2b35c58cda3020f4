"""The progress of a front end and generator at work, told through a small
shared buffer (see src/core/run_progress.hpp): the command's child writes
into it while it compiles, the front end and generator in process write
into one a thread reads, and what it says becomes a progress line's stage
and text or a library caller's progress callback."""
import contextlib
import mmap
import struct
import threading

from . import _deadline


# The child's progress (see src/core/run_progress.hpp): writes, phase,
# constraint, constraints, rows, as 64-bit integers in the machine's order,
# then the front end's text (UTF-8, ended by a zero byte) in the rest of the
# buffer's BYTES.
LAYOUT = struct.Struct("@5q")
BYTES = 256
FRONT_END, GENERATING, CONSTRAINTS, HAND_OVER = 1, 2, 3, 4


def tell(progress, phase):
    """The child's phase written for its parent's progress line."""
    if progress is not None:
        writes = LAYOUT.unpack_from(progress)[0]
        if len(progress) > LAYOUT.size:
            progress[LAYOUT.size] = 0  # no text of the front end's
        LAYOUT.pack_into(progress, 0, writes + 1, phase, 0, 0, 0)


def writers():
    """The `_progress_into` of each module that writes into the buffer: the
    front end's (where it has one: a front end not built, or one standing in
    for it, tells nothing) and the generator's."""
    from . import tamsworth

    try:
        from . import quillon_core
    except ImportError:
        quillon_core = None
    front = getattr(quillon_core, "_progress_into", None)
    return ([front] if callable(front) else []) + [tamsworth._progress_into]


def front_end_text(progress):
    """The front end's text in a progress buffer ("" for none), read again
    while a write moves the count under it."""
    if len(progress) <= LAYOUT.size:
        return ""
    for _ in range(3):
        before = LAYOUT.unpack_from(progress)[0]
        raw = progress[LAYOUT.size:]
        again = progress[LAYOUT.size:]
        if raw == again and LAYOUT.unpack_from(progress)[0] == before:
            break
    return raw.split(b"\0", 1)[0].decode("utf-8", "replace")


def described(progress):
    """What a progress buffer says, as (stage, text) for a progress line: the
    stage names the part of the run its time counts from (the front end, the
    generator, the hand-over), the text what the line says; None before
    anything was written or once the buffer is closed."""
    try:
        writes, phase, k, n, rows = LAYOUT.unpack_from(progress)
        said = front_end_text(progress) if phase == FRONT_END else ""
    except (ValueError, TypeError):  # closed
        return None
    if writes == 0:
        return None
    if phase == FRONT_END:
        if not said:
            return "front end", "the front end was reading the model and its data"
        steps = f", {rows:,} steps so far" if rows > 0 else ""  # a script's, as it runs
        return "front end", f"the front end was {said}{steps}"
    if phase == CONSTRAINTS and n > 0:
        return "generator", f"the generator was making constraint {k} of {n}, {rows:,} rows so far"
    if phase in (GENERATING, CONSTRAINTS):
        return "generator", "the generator was making the model"
    if phase == HAND_OVER:
        return "hand-over", "the generator's arrays were being handed over"
    return None


# How often a progress callback of the library is given the run's progress, in seconds.
EVERY = 0.25


@contextlib.contextmanager
def in_process(state, callback=None):
    """The progress of a front end and generator run in this process, told as
    the command's child tells it (the generator writes into the same buffer,
    see src/tamsworth/progress.hpp): state.watched reads it for a progress
    line, and `callback(stage, text)`, when given, is called from a thread of
    its own with what the run is doing each time that changes (at most every
    EVERY seconds; the generator lets the thread run now and then).
    Yields the buffer, for tell."""
    into_buffer = writers()
    try:
        progress = mmap.mmap(-1, BYTES)
    except (OSError, ValueError):
        yield None
        return
    stop = threading.Event()
    watcher = None
    try:
        tell(progress, FRONT_END)
        for into in into_buffer:
            into(progress, True)
        state.watched = lambda: described(progress)
        if callback is not None:
            def watch():
                said = None
                while not stop.wait(EVERY):
                    now = described(progress)
                    if now is not None and now != said:
                        said = now
                        callback(*now)

            watcher = threading.Thread(target=watch, name="quillon-progress", daemon=True)
            watcher.start()
        yield progress
    finally:
        for into in into_buffer:
            into(None)
        state.watched = None
        stop.set()
        if watcher is not None:
            watcher.join()
        progress.close()


@contextlib.contextmanager
def letting_go():
    """While a run's deadline holds: the front end and the generator, run in
    this thread (a `main` block's, the CP lowering's), let other threads take
    the interpreter's lock now and then, as they do for a progress line (they
    write into a buffer nobody reads), so that the thread waiting for them
    can end the run at its deadline."""
    if not _deadline.active():
        yield
        return
    try:
        buffer = mmap.mmap(-1, BYTES)
    except (OSError, ValueError):
        yield
        return
    into_buffer = writers()
    try:
        for into in into_buffer:
            into(buffer, True)
        yield
    finally:
        for into in into_buffer:
            into(None)
        buffer.close()


def parkers():
    """The `_progress_park` of each module that writes progress (see writers)."""
    from . import tamsworth

    try:
        from . import quillon_core
    except ImportError:
        quillon_core = None
    return [p for p in (getattr(quillon_core, "_progress_park", None), getattr(tamsworth, "_progress_park", None))
            if callable(p)]
