"""The order in which the suite's cases are handed to the workers.

scripts/test runs the cases with pytest-xdist's `--dist load --maxschedchunk 1`:
each worker is given two cases at the start (worker k the (2k)th and (2k+1)th of
the collected order) and then one more each time it finishes one, always the
next in that order; it runs the first it holds once it holds two. So the suite
ends early when the longest cases are handed out first and do not queue behind
one another: the case given to a worker next to a long one waits for it, so that
place goes to a short case.

    recorded(path)                     {case id: seconds} of tests/durations.json ({} if absent)
    longest_first(ids, seconds)
                                       the positions of `ids` in the order to hand them out
    merged(old, measured, ran, floor)  the recorded times after a run: the cases measured at `floor`
                                       seconds or more, the old times of the cases that did not run
"""
import json
import os

# cases measured shorter than this are not recorded: in collection order they
# stay beside their file's other cases (and its module fixtures)
FLOOR_SECONDS = 10.0


def recorded(path):
    if not os.path.exists(path):
        return {}
    with open(path, encoding="utf-8") as f:
        return {k: float(v) for k, v in json.load(f).items()}


def longest_first(ids, seconds):
    """The recorded cases longest first, the others in their order. At the start every worker takes two
    cases in a row; from then on each case is handed to the worker that finished one: a long case is
    followed by a short one, the first so that two long cases never start on one worker, the second so that
    the case given next to a running long case (before it ends) is a short one."""
    long_ = sorted((i for i, n in enumerate(ids) if n in seconds), key=lambda i: (-seconds[ids[i]], i))
    short = [i for i, n in enumerate(ids) if n not in seconds]
    order = []
    for i in long_:
        order.append(i)
        if short:
            order.append(short.pop(0))
    return order + short


def merged(old, measured, ran, floor=FLOOR_SECONDS):
    out = {k: v for k, v in old.items() if k not in ran}
    out.update({k: round(v, 1) for k, v in measured.items() if v >= floor})
    return dict(sorted(out.items(), key=lambda kv: (-kv[1], kv[0])))
