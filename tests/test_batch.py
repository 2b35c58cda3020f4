"""`quillon batch` and `quillon.batch`: many runs on a Dask cluster of this
machine (two worker processes on 127.0.0.1) and on the local pool. Each
run's answer is compared with `quillon solve` on the same files, and the
optima of the small instances with enumeration."""
import csv
import itertools
import json
import os
import signal
import subprocess
import time

import pytest

from support.cli import LAUNCHER, clean_env, run_quillon

import dask.distributed as distributed
import quillon
from quillon import _batch

LP = """
{string} P = ...;
float profit[P] = ...;
float use[P] = ...;
float cap = ...;
dvar float+ make[P];
maximize sum(p in P) profit[p] * make[p];
subject to {
  sum(p in P) use[p] * make[p] <= cap;
  forall(p in P) make[p] <= 10;
}
"""
MIP = """
int n = ...;
range I = 1..n;
int w[I] = ...;
int v[I] = ...;
int W = ...;
int need = ...;
dvar boolean take[I];
maximize sum(i in I) v[i] * take[i];
subject to {
  sum(i in I) w[i] * take[i] <= W;
  sum(i in I) take[i] >= need;
}
"""
CP = """
using CP;
int cap = ...;
dvar int x in 0..10;
dvar int y in 0..10;
maximize 3 * x + 2 * y;
subject to { x + y <= cap; x - y <= 2; }
"""
# a product of two continuous decisions in a constraint: refused at the product
REFUSED = """
dvar float x in 0..10;
dvar float y in 0..10;
maximize x;
subject to { x * y <= 4; }
"""
# a main block that prints, and writes a file of its own into out/
MAIN = """
float c = ...;
dvar float+ x;
maximize x;
subject to { x <= c; }
main {
  thisOplModel.generate();
  cplex.solve();
  writeln("x=", thisOplModel.x.solutionValue);
  var f = new IloOplOutputFile("out/report.txt");
  f.writeln("best ", cplex.getObjValue());
  f.close();
}
"""
# a data file that reads a CSV file beside it (the file travels with the run)
CSV_MODEL = """
tuple item { string name; int weight; }
{item} Items = ...;
dvar boolean t[Items];
maximize sum(i in Items) i.weight * t[i];
subject to { sum(i in Items) t[i] <= 2; }
"""

KNAPSACKS = {  # name: (weights, values, capacity, least number taken)
    "k1": ([3, 4, 5, 2], [4, 5, 7, 3], 9, 0),
    "k2": ([2, 2, 3, 5, 6], [3, 1, 4, 8, 9], 10, 2),
    "k3": ([4, 6, 1, 3], [7, 9, 2, 5], 8, 1),
    "k4": ([5, 5, 5], [1, 2, 3], 9, 3),  # three items cannot all fit: INFEASIBLE
}
PRODUCTS = {"p1": ({"a": (5, 2), "b": (4, 1)}, 14), "p2": ({"a": (3, 1), "b": (6, 4), "c": (2, 1)}, 9)}


def knapsack_optimum(w, v, cap, need):
    best = None
    for pick in itertools.product((0, 1), repeat=len(w)):
        if sum(p * x for p, x in zip(pick, w)) <= cap and sum(pick) >= need:
            value = sum(p * x for p, x in zip(pick, v))
            best = value if best is None else max(best, value)
    return best


def lp_optimum(items, cap):
    # a fractional knapsack with at most 10 of each: greedy by profit per use
    total, left = 0.0, cap
    for profit, use in sorted(items.values(), key=lambda pu: -pu[0] / pu[1]):
        amount = min(10, left / use)
        total, left = total + amount * profit, left - amount * use
    return total


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    root = tmp_path_factory.mktemp("batch")
    inst = root / "instances"
    inst.mkdir()
    (root / "lp.mod").write_text(LP)
    (root / "mip.mod").write_text(MIP)
    (root / "cp.mod").write_text(CP)
    (root / "refused.mod").write_text(REFUSED)
    (root / "main.mod").write_text(MAIN)
    (root / "csv.mod").write_text(CSV_MODEL)
    (root / "out").mkdir()
    (root / "c.dat").write_text("c = 7;\n")
    (root / "cp.dat").write_text("cap = 6;\n")
    (root / "items.csv").write_text("name,weight\na,3\nb,4\nc,2\n")
    (root / "csv.dat").write_text('CSVConnection items("items.csv?firstIsHeader=true", "");\n'
                                  'Items from CSVRead(items, "");\n')
    for name, (w, v, cap, need) in KNAPSACKS.items():
        (inst / f"{name}.dat").write_text(f"n = {len(w)};\nw = {w};\nv = {v};\nW = {cap};\nneed = {need};\n")
    for name, (items, cap) in PRODUCTS.items():
        names = list(items)
        (inst / f"{name}.dat").write_text(
            f"P = {{{', '.join(repr(n).replace(chr(39), chr(34)) for n in names)}}};\n"
            f"profit = {[items[n][0] for n in names]};\nuse = {[items[n][1] for n in names]};\ncap = {cap};\n")
    return root


def the_runs(root):
    """About ten runs: LP, MIP (one INFEASIBLE), CP, a refused model, a main
    block, a data file reading a CSV file."""
    runs = [_batch.Run(root / "mip.mod", [root / "instances" / f"{k}.dat"]) for k in KNAPSACKS]
    runs += [_batch.Run(root / "lp.mod", [root / "instances" / f"{p}.dat"]) for p in PRODUCTS]
    runs += [_batch.Run(root / "cp.mod", [root / "cp.dat"]), _batch.Run(root / "refused.mod"),
             _batch.Run(root / "main.mod", [root / "c.dat"]), _batch.Run(root / "csv.mod", [root / "csv.dat"])]
    return runs


# the optima by enumeration (the greedy fractional knapsack for the LPs); k4 has no point
EXPECTED = {k: knapsack_optimum(*spec) for k, spec in KNAPSACKS.items() if k != "k4"}
EXPECTED.update({p: lp_optimum(*spec) for p, spec in PRODUCTS.items()})
EXPECTED.update(cp=max(3 * x + 2 * y for x in range(11) for y in range(11) if x + y <= 6 and x - y <= 2),
                c=7.0, csv=7.0)


def rows(table):
    """key -> record of the table (a DataFrame's missing cells as None)."""
    if hasattr(table, "to_dict"):
        table = [{k: None if isinstance(v, float) and v != v else v for k, v in r.items()}
                 for r in table.to_dict("records")]
    return {r["key"]: r for r in table}


def solved_by_command(runs):
    """`quillon solve` on each run, all started at once: key -> (status or
    ERROR, objective, the error's first line)."""
    procs = {}
    for r in _batch.keyed(runs):
        procs[r["key"]] = subprocess.Popen([LAUNCHER, "solve", r["model"], *r["data"]], stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, text=True, env=clean_env(),
                                           cwd=os.path.dirname(r["model"]))
    answers = {}
    for key, p in procs.items():
        out, err = p.communicate(timeout=120)
        if p.returncode == 0:
            # a main block prints before its JSON goes anywhere: the command prints the script's lines only
            start = out.find("{")
            results = json.loads(out[start:]) if start >= 0 else None
            answers[key] = (results["status"], results["objective_value"], None) if results else ("PRINTED", None, None)
        else:
            answers[key] = ("ERROR", None, err.removeprefix("Error during solve/export: ").splitlines()[0])
    return answers


@pytest.fixture(scope="module")
def cluster():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=":0") as c, distributed.Client(c) as client:
        yield c, client


@pytest.fixture(scope="module")
def dask_table(folder, cluster, tmp_path_factory):
    results = tmp_path_factory.mktemp("dask") / "results.jsonl"
    return results, rows(quillon.batch(the_runs(folder), client=cluster[1], results=results, progress=False))


def test_a_batch_on_a_dask_cluster_answers_as_quillon_solve_does(folder, dask_table):
    results, table = dask_table
    command = solved_by_command(the_runs(folder))
    assert set(table) == set(command) == set(EXPECTED) | {"k4", "refused"}
    for key, (status, objective, error) in command.items():
        row = table[key]
        if status == "PRINTED":  # the main block: its printing is the command's output
            assert row["status"] == "OPTIMAL"
        else:
            assert row["status"] == status, key
            if objective is not None:
                assert row["objective"] == pytest.approx(objective, rel=1e-9, abs=1e-9), key
        if key in EXPECTED:
            assert row["objective"] == pytest.approx(EXPECTED[key], rel=1e-9), key
        if error is not None:
            # the error names the run's own files, not the worker's copies
            assert row["error"].splitlines()[0] == error
    assert table["k4"]["status"] == "INFEASIBLE" and table["k4"]["error"] is None
    assert table["refused"]["status"] == "ERROR" and "refused.mod:5:" in table["refused"]["error"]
    # the answer of each run beside the table, as `quillon solve` prints it; the files it wrote, and what it printed
    solved = json.loads((results.parent / table["k2"]["solution"]).read_text())
    assert solved["status"] == "OPTIMAL" and solved["objective_value"] == EXPECTED["k2"]
    assert sum(v for k, v in solved["solution"].items() if k.startswith("take")) >= 2
    assert [os.path.basename(p) for p in table["c"]["outputs"]] == ["report.txt"]
    assert (results.parent / table["c"]["outputs"][0]).read_text().strip() == "best 7"
    assert (results.parent / "results.solutions" / "c.out.txt").read_text() == "x=7\n"
    assert table["refused"]["solution"] is None
    # the table gathered: CSV with one row a run, in the order of the runs
    with open(results.with_suffix(".csv"), newline="") as f:
        listed = list(csv.DictReader(f))
    assert [r["key"] for r in listed] == [r["key"] for r in _batch.keyed(the_runs(folder))]
    assert {r["key"]: r["status"] for r in listed} == {k: r["status"] for k, r in table.items()}


def test_the_local_pool_gives_the_same_table(folder, dask_table, tmp_path):
    local = rows(quillon.batch(the_runs(folder), jobs=3, results=tmp_path / "local.jsonl", progress=False))
    _, remote = dask_table
    fields = ("model", "data", "status", "objective", "bound", "gap", "error")
    assert {k: [r[f] for f in fields] for k, r in local.items()} == \
           {k: [r[f] for f in fields] for k, r in remote.items()}
    assert len({r["worker"] for r in local.values()}) > 1


def test_resume_runs_only_what_is_missing(folder, tmp_path):
    results = tmp_path / "r.jsonl"
    runs = [_batch.Run(folder / "mip.mod", [folder / "instances" / f"{k}.dat"]) for k in KNAPSACKS]
    quillon.batch(runs[:2], jobs=2, results=results, progress=False)
    first = results.read_text().splitlines()
    # a batch killed while it wrote its third record: half a line
    results.write_text("\n".join(first) + '\n{"key": "k3", "sta')
    shown = tmp_path / "progress.txt"
    with open(shown, "w") as stream:
        table = rows(quillon.batch(runs, jobs=2, results=results, resume=True, progress=stream))
    told = shown.read_text().splitlines()
    assert sorted(line.split()[1] for line in told) == ["k3:", "k4:"]
    kept = [json.loads(line) for line in results.read_text().splitlines()[:2]]
    assert kept == [json.loads(line) for line in first]
    assert {k: r["status"] for k, r in table.items()} == {"k1": "OPTIMAL", "k2": "OPTIMAL", "k3": "OPTIMAL",
                                                          "k4": "INFEASIBLE"}
    # the half line is dropped, and the new records follow the kept ones
    assert sorted(r["key"] for r in _batch.recorded(results)[:2]) == ["k1", "k2"]
    assert sorted(r["key"] for r in _batch.recorded(results)) == ["k1", "k2", "k3", "k4"]


def test_a_worker_killed_during_the_batch_loses_no_run(folder, tmp_path):
    # a cluster of its own: the kill must not reach the other tests' workers
    runs = [_batch.Run(folder / "mip.mod", [folder / "instances" / f"{k}.dat"], key=f"{k}-{i}")
            for i in range(4) for k in ("k1", "k2", "k3")]
    killed = {}
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=":0") as c, distributed.Client(c) as client:
        class Killer:
            def write(self, text):
                if killed or not text.startswith("["):
                    return
                # the first run has ended: kill a worker that is running one now
                for address, keys in client.processing().items():
                    if keys:
                        pid = client.run(os.getpid, workers=[address])[address]
                        os.kill(pid, signal.SIGKILL)
                        killed.update(address=address, keys=keys)
                        return

            def flush(self):
                pass

            def isatty(self):
                return False

        table = rows(quillon.batch(runs, client=client, results=tmp_path / "k.jsonl", progress=Killer()))
    assert killed, "no worker was running a run when the first ended"
    assert len(table) == len(runs)
    for key, row in table.items():
        assert row["status"] == "OPTIMAL" and row["objective"] == EXPECTED[key.split("-")[0]], (key, row)


def test_the_command_batches_a_folder_and_a_jobs_file(folder, tmp_path):
    jobs = tmp_path / "jobs.csv"
    jobs.write_text("model,data,key,time_limit\n"
                    f"{folder}/mip.mod,{folder}/instances/k1.dat,first,5\n"
                    f"{folder}/cp.mod,{folder}/cp.dat,,\n")
    r = run_quillon("batch", "--jobs-file", str(jobs), "--jobs", "2", "--results", "j.jsonl", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert sorted(line.split()[1] for line in r.stderr.splitlines() if line.startswith("[")) == ["cp:", "first:"]
    r = run_quillon("batch", str(folder / "mip.mod"), "--data-glob", str(folder / "instances" / "k*.dat"),
                    "--jobs", "2", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    with open(tmp_path / "batch-results.csv", newline="") as f:
        listed = {row["key"]: row for row in csv.DictReader(f)}
    assert {k: row["status"] for k, row in listed.items()} == {
        "k1": "OPTIMAL", "k2": "OPTIMAL", "k3": "OPTIMAL", "k4": "INFEASIBLE"}
    assert float(listed["k2"]["objective"]) == EXPECTED["k2"]
    # a run that fails is recorded and the batch goes on; the status says one failed
    r = run_quillon("batch", str(folder / "refused.mod"), "--results", "bad.jsonl", cwd=tmp_path)
    assert r.returncode == 1 and "1 failed" in r.stderr
    assert json.loads((tmp_path / "bad.jsonl").read_text())["status"] == "ERROR"
    r = run_quillon("batch", str(folder / "mip.mod"), "--data-glob", str(tmp_path / "none*.dat"), cwd=tmp_path)
    assert r.returncode == 2 and "no data file matches" in r.stderr
    # results that would be written over a run's own file
    before = (folder / "instances" / "k1.dat").read_text()
    r = run_quillon("batch", str(folder / "mip.mod"), str(folder / "instances" / "k1.dat"), "--results",
                    str(folder / "instances" / "k1.dat"), cwd=tmp_path)
    assert r.returncode == 2 and "written over a file of a run" in r.stderr
    assert (folder / "instances" / "k1.dat").read_text() == before


@pytest.mark.parametrize("name, text, message", [
    ("j.jsonl", '{"model": "m.mod", "data": ["a.dat"], "settings": {"time_limit": 3}}\n\n{"model": "m.mod"}\n', None),
    ("j.csv", "model,data,gap\nm.mod,a.dat;b.dat,0.1\n", None),
    ("j.jsonl", '{"model": "m.mod", "date": ["a.dat"]}\n', "j.jsonl:1: a run has no field date"),
    ("j.jsonl", '["m.mod"]\n', "j.jsonl:1: not a JSON object"),
    ("j.csv", "model,speed\nm.mod,3\n", "unknown column speed"),
    ("j.csv", "model,gap\nm.mod,fast\n", "j.csv:2: gap is no number"),
])
def test_jobs_files(tmp_path, name, text, message):
    (tmp_path / name).write_text(text)
    if message:
        with pytest.raises(_batch.BatchError, match=message):
            _batch.read_jobs(tmp_path / name)
        return
    runs = _batch.read_jobs(tmp_path / name)
    assert all(r["model"] == str(tmp_path / "m.mod") for r in runs)
    if name.endswith(".csv"):
        assert runs[0]["data"] == [str(tmp_path / "a.dat"), str(tmp_path / "b.dat")]
        assert runs[0]["settings"] == {"gap": 0.1}
    else:
        assert [r["settings"] for r in runs] == [{"time_limit": 3}, {}]


def test_keys_are_unique_and_name_the_files():
    runs = _batch.keyed([("a/m.mod", "x/i.dat"), ("a/m.mod", "y/i.dat"), ("a/m.mod", "x/j.dat", "s.ops"),
                         ("a/m.mod",), _batch.Run("p", config="peak"), _batch.Run("a/m.mod", ["x/j.dat"])])
    assert [r["key"] for r in runs] == ["x_i", "y_i", "x_j", "m", "p.peak", "x_j-2"]
    # common data read before each instance names none of them
    runs = _batch.keyed([("m.mod", "common.dat", "w1.dat"), ("m.mod", "common.dat", "w2.dat")])
    assert [r["key"] for r in runs] == ["w1", "w2"]


def test_runs_that_cannot_be_made_are_recorded_and_the_others_solved(folder, tmp_path):
    runs = [_batch.Run(folder / "mip.mod", [folder / "instances" / "k1.dat"], solver="cplex", key="solver"),
            _batch.Run(folder / "mip.mod", [folder / "instances" / "none.dat"], key="missing"),
            _batch.Run(folder / "mip.mod", [folder / "instances" / "k1.dat"], config="peak", key="config"),
            _batch.Run(folder / "mip.mod", [folder / "instances" / "k1.dat"], key="fine")]
    table = rows(quillon.batch(runs, jobs=1, results=tmp_path / "r.jsonl", progress=False))
    assert "unknown solver 'cplex'" in table["solver"]["error"]
    assert table["missing"]["error"] == f"data file not found: {folder / 'instances' / 'none.dat'}"
    assert "is a model, not a project" in table["config"]["error"]
    assert table["fine"]["status"] == "OPTIMAL" and table["fine"]["objective"] == EXPECTED["k1"]


def test_ctrl_c_keeps_what_is_recorded(folder, tmp_path):
    # more runs than a quiet machine ends before the interrupt lands
    data = [str(folder / "instances" / f"{k}.dat") for k in ("k1", "k2", "k3")] * 100
    jobs = tmp_path / "jobs.jsonl"
    jobs.write_text("".join(json.dumps({"model": str(folder / "mip.mod"), "data": [d]}) + "\n" for d in data))
    # Ctrl-C as a terminal gives it: the child's SIGINT at its default, whatever the test runner's worker ignores
    p = subprocess.Popen([LAUNCHER, "batch", "--jobs-file", str(jobs), "--jobs", "1"], cwd=tmp_path,
                         env=clean_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    results = tmp_path / "batch-results.jsonl"
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and (not results.exists() or results.read_text().count("\n") < 2):
        time.sleep(0.05)
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=60)
    assert p.returncode == 130 and err.rstrip().endswith("Interrupted"), err
    recorded = [json.loads(line) for line in results.read_text().splitlines()]
    assert 2 <= len(recorded) < len(data)
    assert all(r["status"] == "OPTIMAL" for r in recorded)
    with open(tmp_path / "batch-results.csv", newline="") as f:
        assert len(list(csv.DictReader(f))) == len(recorded)


def test_the_table_is_also_parquet_where_pyarrow_is_installed(tmp_path):
    import pyarrow.parquet as parquet

    records = [{"key": "a", "data": ["x.dat", "y.dat"], "status": "OPTIMAL", "objective": 3.5},
               {"key": "b", "data": [], "status": "ERROR", "error": "m.mod:1:2: no"}]
    written = _batch.write_tables(tmp_path / "t.jsonl", records)
    assert written == [str(tmp_path / "t.csv"), str(tmp_path / "t.parquet")]
    back = parquet.read_table(tmp_path / "t.parquet").to_pylist()
    assert [(r["key"], r["data"], r["status"], r["objective"], r["error"]) for r in back] == [
        ("a", ["x.dat", "y.dat"], "OPTIMAL", 3.5, None), ("b", [], "ERROR", None, "m.mod:1:2: no")]


def test_a_run_carries_the_files_it_reads_and_names_them_as_given(tmp_path):
    (tmp_path / "parts").mkdir()
    (tmp_path / "data").mkdir()
    (tmp_path / "m.mod").write_text('include "parts/decl.mod";\ndvar float+ x;\nsubject to { x <= cap; }\n')
    (tmp_path / "parts" / "decl.mod").write_text("float cap = ...;\ntuple t { string n; int w; }\n{t} T = ...;\n")
    (tmp_path / "data" / "d.dat").write_text(
        'cap = 3;\nCSVConnection c("t.csv?firstIsHeader=true", "");\nT from CSVRead(c, "");\n')
    (tmp_path / "data" / "t.csv").write_text("n,w\na,1\n")
    (tmp_path / "s.ops").write_text('<?xml version="1.0" encoding="UTF-8"?>\n<settings version="2">\n'
                                    '<category name="cplex"><setting name="tilim" value="60.0"/></category>\n'
                                    '</settings>\n')
    run = _batch.keyed([_batch.Run(tmp_path / "m.mod", [tmp_path / "data" / "d.dat", tmp_path / "s.ops"],
                                   settings={"gap": 0.1})])[0]
    job = _batch.packed(run, "highs", {"time_limit": 5, "gap": 0.2})
    assert sorted(job["files"]) == ["data/d.dat", "data/t.csv", "m.mod", "parts/decl.mod", "s.ops"]
    assert job["settings"] == {"time_limit": 5, "gap": 0.1}  # the run's own win
    outcome = _batch.run_packed(job)
    record = outcome["record"]
    assert record["status"] == "OPTIMAL" and record["error"] is None, record
    # the model has no objective: the warning names the model as given, not the worker's copy
    assert record["warnings"].startswith(f"warning: {tmp_path / 'm.mod'}: the model has no objective"), record
    assert "quillon-batch-" not in record["warnings"]


@pytest.mark.parametrize("tty", [True, False])
def test_progress_is_one_line_on_a_terminal_and_a_line_a_run_elsewhere(tty):
    import io

    class Stream(io.StringIO):
        def isatty(self):
            return tty

    stream = Stream()
    shown = _batch._Progress(3, 2, stream=stream)
    shown.tell(None)
    shown.tell({"key": "a", "status": "OPTIMAL", "objective": 4.0, "gap": 0.0, "seconds": 0.5})
    shown.tell({"key": "b", "status": "ERROR", "error": "b.mod:1:2: refused\n  x\n  ^", "seconds": 0.1})
    shown.end()
    text = stream.getvalue()
    if tty:
        assert "\n" not in text and text.endswith("\r\x1b[K")
        assert "quillon batch: 2/3 done, 1 running, 1 failed, 0 s, about 0 s left" in text
    else:
        assert text.splitlines() == ["[1/3] a: OPTIMAL objective 4.0 gap 0.0 (0.50 s)",
                                     "[2/3] b: ERROR b.mod:1:2: refused (0.10 s)"]
