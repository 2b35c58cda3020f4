"""The order in which the suite's cases are handed to the workers.

scripts/test runs the cases with pytest-xdist's `--dist loadgroup
--no-loadscope-reorder`: a unit of work is one case, or every case of a group
(the cases of a file that share a fixture made once per file, which is then made
once, on one worker). The units go out in the collected order: worker k is given
unit k, then every worker its second unit (worker k unit N + k of N workers),
then each worker one more unit whenever it has two cases or fewer left. A worker
runs its cases in the order it was given them. So the suite ends early when the
longest units are handed out first, one to each worker, and no long unit queues
behind another: the second unit of each worker, and the one given after each
long unit, is a short one.

    recorded(path)                     {case id: seconds} of tests/durations.json ({} if absent)
    longest_first(units, seconds, workers)
                                       the units (lists of case ids) in the order to hand them out
    merged(old, measured, ran, floor)  the recorded times after a run: the cases measured at `floor`
                                       seconds or more, the old times of the cases that did not run
    case_id(nodeid)                    a reported case id without the group xdist may append to it
"""
import json
import os

# cases measured shorter than this are not recorded: in collection order they
# stay beside their file's other cases
FLOOR_SECONDS = 10.0


def recorded(path):
    if not os.path.exists(path):
        return {}
    with open(path, encoding="utf-8") as f:
        return {k: float(v) for k, v in json.load(f).items()}


def longest_first(units, seconds, workers):
    """The units with a recorded time (the sum over their cases), longest first, the others in their order:
    the first `workers` long units (one per worker), then as many short ones (each worker's second unit),
    then each further long unit followed by a short one."""
    took = [sum(seconds.get(case, 0.0) for case in unit) for unit in units]
    long_ = sorted((i for i, t in enumerate(took) if t > 0), key=lambda i: (-took[i], i))
    short = [i for i, t in enumerate(took) if t == 0]
    first, rest = long_[:workers], long_[workers:]
    order = first + short[:len(first)]
    short = short[len(first):]
    for i in rest:
        order.append(i)
        if short:
            order.append(short.pop(0))
    return [units[i] for i in order + short]


def merged(old, measured, ran, floor=FLOOR_SECONDS):
    out = {k: v for k, v in old.items() if k not in ran}
    out.update({k: round(v, 1) for k, v in measured.items() if v >= floor})
    return dict(sorted(out.items(), key=lambda kv: (-kv[1], kv[0])))


def case_id(nodeid):
    # xdist before 3.9 appends "@group" to the id of a case in a group (never inside the brackets of a parameter)
    head, at, group = nodeid.rpartition("@")
    return head if at and "]" not in group else nodeid
