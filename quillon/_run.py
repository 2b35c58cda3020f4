"""The state of a solve in progress, at the bottom of the solve layer: what
the run is doing (which a progress display names, and an interrupt's
message says), what a watched child or front end says of its progress, what
answers the run when its deadline passes, and the errors a solve raises.
Every module of the solve layer and the terminal display may import this
one; it imports none of them."""
import re

PLACE = re.compile(r"([^\s:][^:\n]*):(\d+):(\d+): ")


class SolveError(RuntimeError):
    """A model could not be solved: no script, a failing script or a solver error.
    An error placed at the model's text (its message starts `FILE:LINE:COL: `)
    says where in `filename`, `lineno` and `offset`, as the front end's errors
    do, and, when the solve had the file's text, the line in `text`."""

    filename = lineno = offset = text = None

    def __init__(self, *args):
        super().__init__(*args)
        placed = PLACE.match(args[0]) if len(args) == 1 and isinstance(args[0], str) else None
        if placed:
            self.filename, self.lineno, self.offset = placed[1], int(placed[2]), int(placed[3])


class SolveInterrupted(SolveError, KeyboardInterrupt):
    """Ctrl-C during a solve. It is a KeyboardInterrupt, and also a SolveError
    whose text says what was being done, so the command prints one line.
    `results`: the answer of a solver that Ctrl-C asked to stop (status
    INTERRUPTED, with the best point found so far where it had one), or None."""

    def __init__(self, text, results=None):
        super().__init__(text)
        self.results = results


class Run:
    """A solve in progress: `doing`, what it is doing (a text a progress line
    and an interrupt's message show: "the solver (HiGHS) was solving ...");
    `watched`, a callable giving (stage, text) of what a child or the front
    end in process says of its progress (None when nothing watches it);
    `at_deadline(value)`, what answers the run once its deadline has passed
    (None: the run has no answer of its own then); `grace`, whether the work
    stops on its own time limit, given a moment past the deadline for that."""

    def __init__(self, doing, watched=None, at_deadline=None, grace=False):
        self.doing = doing
        self.watched = watched
        self.at_deadline = at_deadline
        self.grace = grace

    @classmethod
    def of(cls, state):
        """The run of `state`: a Run as it is, or a dict of its fields (a
        caller in C++ gives one)."""
        return state if isinstance(state, Run) else cls(**dict(state))

    def described(self):
        """(stage, text) of what the run is doing: what the watched child
        says, else `doing` for both."""
        watched = self.watched
        if callable(watched):
            try:
                said = watched()
            except Exception:  # the line falls back on the plain text
                said = None
            if said:
                return said
        return self.doing, self.doing


# the run begun last, which a progress display reads (None before any)
current = None


def begin(run):
    """`run` is the one a progress display shows from now on."""
    global current
    current = run
    return run


def forget():
    """No run is shown (a new session of the display begins)."""
    global current
    current = None
