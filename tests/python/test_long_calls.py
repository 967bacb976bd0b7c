"""Long calls: the interpreter lock released for the work, Ctrl-C, progress, and calls from several threads."""

import io
import itertools
import json
import os
import pickle
import re
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import mirvo
from bench.common import LONG_CALLS, ticks_during
from bench.common import long_call_table as holed
from conftest import same_bits

pytestmark = pytest.mark.filterwarnings("ignore:MissForest is currently experimental:UserWarning")

# The repository, where the child processes find `bench.common`.
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The promised limit; the sanitizer build runs several times slower and is held to stopping at all.
STOP_LIMIT = 3.0 if os.environ.get("MIRVO_SANITIZER_RUN") == "1" else 0.5


# The long calls are the ones the Ctrl-C benchmark times: each builds (imputer, call) in a child
# process, the imputer as it stands before the call and a call that runs for many seconds if
# nothing stops it.
INTERRUPTED = LONG_CALLS


INTERRUPT_SCRIPT = """
import json, pickle, sys, time, warnings
import numpy as np
sys.path.insert(0, sys.argv[1])
import mirvo
from bench.common import long_call_table as holed
warnings.simplefilter("ignore")
exec(sys.argv[2])
before = pickle.dumps(imputer)
print("calling", flush=True)
started = time.monotonic()
try:
    call()
    outcome, stopped = "finished", time.monotonic()
except KeyboardInterrupt:
    outcome, stopped = "interrupted", time.monotonic()
print(json.dumps({"outcome": outcome, "started": started, "stopped": stopped,
                  "unchanged": pickle.dumps(imputer) == before}), flush=True)
"""


def interrupt(setup, after=0.3, script=INTERRUPT_SCRIPT):
    """Runs `setup`'s call in a child running `script` and sends SIGINT `after` seconds into it; the child's report
    and the send time."""
    child = subprocess.Popen([sys.executable, "-c", script, ROOT, setup], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "calling"
        time.sleep(after)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        report = json.loads(child.stdout.readline())
        assert child.wait(timeout=60) == 0
    finally:
        child.kill()
        child.wait()
    return report, sent


@pytest.mark.parametrize("call", INTERRUPTED)
def test_ctrl_c_stops_a_long_call_at_once_and_changes_nothing(call):
    report, sent = interrupt(INTERRUPTED[call])
    assert report["outcome"] == "interrupted", f"{call} ended before the signal: make the case longer"
    assert report["stopped"] - sent < STOP_LIMIT
    assert report["unchanged"], "the imputer differs from what it was before the call"


EXIT_SCRIPT = """
import sys, threading, time, warnings
sys.path.insert(0, sys.argv[1])
import mirvo
from bench.common import long_call_table as holed
warnings.simplefilter("ignore")
knn = mirvo.KnnImputer().fit(holed(20000, 20, 1))
calls = [lambda: mirvo.Mice(max_iter=2000).fit(holed(3000, 20, 2)), lambda: knn.transform(holed(20000, 20, 3))]
for call in calls:
    threading.Thread(target=call, daemon=True).start()
time.sleep(0.5)
print("leaving", flush=True)
"""


def test_the_interpreter_exits_cleanly_while_daemon_threads_are_in_long_calls():
    out = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, ROOT], capture_output=True, text=True, timeout=120)
    assert (out.returncode, out.stdout) == (0, "leaving\n"), out.stderr


# The script holds a daemon thread's call inside the core's work (at a pause point: beside the BLAS calls of
# Mice's regressions, in KnnImputer's parallel loop, ...) and exits; the call stays held until the process
# begins to exit, and goes on with its work from there.
HELD_SCRIPT = """
import sys, threading, time, warnings
sys.path.insert(0, sys.argv[1])
import mirvo
from bench.common import long_call_table as holed
warnings.simplefilter("ignore")
exec(sys.argv[2])
mirvo._hold_calls_until_exit()
threading.Thread(target=call, daemon=True).start()
deadline = time.monotonic() + 30
while mirvo._calls_held() == 0:
    if time.monotonic() > deadline:
        sys.exit("the call never reached a pause point")
    time.sleep(0.001)
print("leaving", flush=True)
"""

# Every long call: each builds `call` from `imputer` made (and fitted) beforehand.
HELD_CALLS = {
    "SimpleImputer.fit": "imputer = mirvo.SimpleImputer(); table = holed(300, 6, 1); call = lambda: imputer.fit(table)",
    "SimpleImputer.transform": """
imputer = mirvo.SimpleImputer().fit(holed(300, 6, 1)); table = holed(300, 6, 2)
call = lambda: imputer.transform(table)
""",
    "ConstantImputer.transform": """
imputer = mirvo.ConstantImputer(1.5).fit(None); table = holed(300, 6, 2)
call = lambda: imputer.transform(table)
""",
    "KnnImputer.fit": "imputer = mirvo.KnnImputer(); table = holed(300, 6, 1); call = lambda: imputer.fit(table)",
    "KnnImputer.transform": """
imputer = mirvo.KnnImputer().fit(holed(300, 6, 1)); table = holed(300, 6, 2)
call = lambda: imputer.transform(table)
""",
    "Mice.fit": "imputer = mirvo.Mice(max_iter=500); table = holed(300, 6, 1); call = lambda: imputer.fit(table)",
    "Mice.transform": """
imputer = mirvo.Mice(max_iter=500).fit(holed(300, 6, 1)); table = holed(300, 6, 2)
call = lambda: imputer.transform(table)
""",
    "MissForest.fit": """
imputer = mirvo.MissForest(n_trees=500, seed=1); table = holed(300, 6, 1)
call = lambda: imputer.fit(table)
""",
    "MissForest.transform": """
imputer = mirvo.MissForest(n_trees=20, seed=1).fit(holed(300, 6, 1)); table = holed(300, 6, 2)
call = lambda: imputer.transform(table)
""",
}


@pytest.mark.parametrize("call", HELD_CALLS)
def test_the_interpreter_exits_cleanly_while_a_daemon_thread_is_held_inside_a_long_call(call):
    out = subprocess.run(
        [sys.executable, "-c", HELD_SCRIPT, ROOT, HELD_CALLS[call]], capture_output=True, text=True, timeout=120
    )
    assert (out.returncode, out.stdout) == (0, "leaving\n"), out.stderr


AT_EXIT_SCRIPT = """
import atexit, sys, threading, time
sys.path.insert(0, sys.argv[1])
from bench.common import long_call_table as holed
table = holed(300, 6, 1)
# Registered before mirvo's own exit hook, so it runs after it.
atexit.register(lambda: print("at exit", bool((mirvo.KnnImputer().fit(table).transform(table) == filled).all())))
import mirvo
filled = mirvo.KnnImputer().fit(table).transform(table)
mirvo._hold_calls_until_exit()
threading.Thread(target=lambda: mirvo.Mice(max_iter=500).fit(table), daemon=True).start()
while mirvo._calls_held() == 0:
    time.sleep(0.001)
"""


def test_calls_of_the_main_thread_run_as_usual_once_daemon_threads_were_stopped_at_exit():
    out = subprocess.run([sys.executable, "-c", AT_EXIT_SCRIPT, ROOT], capture_output=True, text=True, timeout=120)
    assert (out.returncode, out.stdout) == (0, "at exit True\n"), out.stderr


FORK_SCRIPT = """
import os, sys, threading, time
sys.path.insert(0, sys.argv[1])
import mirvo
from bench.common import long_call_table as holed
table = holed(300, 6, 1)
mirvo._hold_calls_until_exit()
threading.Thread(target=lambda: mirvo.Mice(max_iter=500).fit(table), daemon=True).start()
while mirvo._calls_held() == 0:
    time.sleep(0.001)
child = os.fork()
if child == 0:
    sys.exit(3)  # the interpreter finalises, with the exit hook
_, status = os.waitpid(child, 0)
print("child", os.waitstatus_to_exitcode(status), flush=True)
"""


def test_a_forked_child_exits_without_waiting_for_the_calls_of_its_parents_threads():
    # Only the forking thread lives on in the child: its exit hook has no call to wait for.
    out = subprocess.run([sys.executable, "-c", FORK_SCRIPT, ROOT], capture_output=True, text=True, timeout=120)
    assert (out.returncode, out.stdout) == (0, "child 3\n"), out.stderr


# ---- the lock released --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "make, data",
    [
        pytest.param(lambda: mirvo.Mice(max_iter=60), holed(3000, 20, 4), id="Mice"),
        pytest.param(lambda: mirvo.MissForest(n_trees=240, seed=1), holed(3000, 20, 4), id="MissForest"),
    ],
)
def test_other_threads_keep_running_during_a_long_fit(make, data):
    imputer = make()
    ticks, possible, _ = ticks_during(lambda: imputer.fit(data))
    assert possible > 10, "the fit is too short to tell"
    assert ticks >= 0.8 * possible


def run_in_threads(calls):
    """Runs every call in a thread of its own, started together; their results or exceptions, in order."""
    results = [None] * len(calls)
    start = threading.Barrier(len(calls))

    def run(i):
        start.wait()
        try:
            results[i] = calls[i]()
        except Exception as error:  # noqa: BLE001 - the test looks at it
            results[i] = error

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(calls))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
        assert not thread.is_alive(), "a call did not finish"
    return results


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: mirvo.KnnImputer(k=4), id="KnnImputer"),
        pytest.param(lambda: mirvo.MissForest(n_trees=20, seed=3), id="MissForest"),
        pytest.param(lambda: mirvo.Mice(max_iter=30, backend="ridge"), id="Mice-ridge"),
        pytest.param(lambda: mirvo.SimpleImputer(), id="SimpleImputer"),
    ],
)
def test_transforms_sharing_one_imputer_agree_with_one_after_the_other(make):
    imputer = make().fit(holed(1500, 12, 5))
    tables = [holed(3000, 12, seed) for seed in (6, 7)]
    expected = [imputer.transform(table) for table in tables]
    results = run_in_threads([lambda t=table: imputer.transform(t) for table in tables])
    for got, want in zip(results, expected):
        assert not isinstance(got, Exception), got
        assert same_bits(got, want)


def test_calls_that_conflict_with_a_running_call_are_refused_at_once():
    imputer = mirvo.Mice(max_iter=150, backend="linear").fit(holed(100, 10, 1))
    long_table = holed(4000, 20, 2)

    def fit():
        while True:  # until no probe of the main thread is in the way
            try:
                return imputer.fit(long_table)
            except RuntimeError:
                time.sleep(0.001)

    fitting = threading.Thread(target=fit)
    fitting.start()
    refusals = []
    while fitting.is_alive():
        try:
            pickle.dumps(imputer)  # a short read, refused only while the fit runs
            time.sleep(0.01)
            continue
        except RuntimeError as error:
            assert "being modified by another call" in str(error)
        for call, message in [
            (lambda: imputer.transform(long_table), "being modified by another call"),
            (lambda: imputer.fit(long_table), "in use by another call"),
        ]:
            asked = time.monotonic()
            try:
                call()
            except RuntimeError as error:
                assert message in str(error)
                refusals.append(time.monotonic() - asked)
        assert imputer.get_params()["max_iter"] == 150  # the parameters are no part of the work
    fitting.join()
    assert refusals, "no call came while the fit ran"
    assert max(refusals) < 0.5  # nothing waits for the running call
    fresh = mirvo.Mice(max_iter=150, backend="linear").fit(long_table)
    assert same_bits(imputer.transform(long_table), fresh.transform(long_table))


# ---- transforms that draw take turns ------------------------------------------------------------


def test_transforms_that_draw_from_one_mice_wait_in_turn():
    # Three threads transform one default Mice (predictive mean matching moves its generators) while a fourth keeps
    # pickling it. Each transform continues the generators where the previous one left them, so the results are
    # those of the same transforms made one after the other in the order the threads got their turns, and every
    # pickle is the state between two transforms.
    imputer = mirvo.Mice(max_iter=50).fit(holed(100, 10, 1))
    saved = pickle.dumps(imputer)
    tables = [holed(rows, 10, seed) for rows, seed in [(1500, 2), (2000, 3), (2500, 4)]]
    pickles, pickle_errors, done = [], [], threading.Event()

    def keep_pickling():
        while not done.is_set():
            try:
                pickles.append(pickle.dumps(imputer))
            except Exception as error:  # noqa: BLE001 - the test looks at it
                pickle_errors.append(error)
            time.sleep(0.005)

    pickler = threading.Thread(target=keep_pickling)
    pickler.start()
    try:
        results = run_in_threads([lambda t=table: imputer.transform(t) for table in tables])
    finally:
        done.set()
        pickler.join()
    for result in results:
        assert isinstance(result, np.ndarray), result

    def one_after_the_other(order):
        """The twin's results in thread order and its pickles before and after each transform."""
        twin = pickle.loads(saved)
        got, states = [None] * len(order), [pickle.dumps(twin)]
        for i in order:
            got[i] = twin.transform(tables[i])
            states.append(pickle.dumps(twin))
        return got, states

    runs = {order: one_after_the_other(order) for order in itertools.permutations(range(len(tables)))}
    matching = [order for order, (got, _) in runs.items() if all(map(same_bits, results, got))]
    assert len(matching) == 1, "the results are not those of one order of the transforms"
    states = runs[matching[0]][1]
    assert pickle.dumps(imputer) == states[-1]
    assert not pickle_errors, pickle_errors
    assert pickles and all(p in states for p in pickles), "a pickle caught a transform halfway"


WAIT_SCRIPT = """
import json, pickle, sys, threading, time
sys.path.insert(0, sys.argv[1])
import mirvo
from bench.common import long_call_table as holed
exec(sys.argv[2])
twin = pickle.loads(pickle.dumps(imputer))
ahead = []
holder = threading.Thread(target=lambda: ahead.append(imputer.transform(ahead_table)))
holder.start()
time.sleep(0.1)  # the thread ahead has its turn
print("calling", flush=True)
try:
    imputer.transform(table)
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "interrupted"
holder.join()
alone = twin.transform(ahead_table)
print(json.dumps({"outcome": outcome,
                  "ahead_as_alone": ahead[0].tobytes() == alone.tobytes(),
                  "unchanged": pickle.dumps(imputer) == pickle.dumps(twin)}), flush=True)
"""


def test_ctrl_c_stops_a_transform_waiting_for_its_turn():
    # The main thread's transform waits while another thread's runs for about 1.5 s. SIGINT
    # ends the wait, and the waiting call leaves no trace: the imputer ends as the other transform alone leaves it.
    setup = """
imputer = mirvo.Mice(max_iter=750).fit(holed(100, 10, 1))
ahead_table, table = holed(4000, 10, 2), holed(50, 10, 3)
"""
    report, _ = interrupt(setup, after=0.2, script=WAIT_SCRIPT)
    assert report["outcome"] == "interrupted", "the waiting transform ran before the signal: lengthen the one ahead"
    assert report["ahead_as_alone"] and report["unchanged"]


def test_calls_that_change_a_mice_are_refused_at_once_while_its_transforms_run_or_wait():
    imputer = mirvo.Mice(max_iter=150).fit(holed(100, 10, 1))
    twin = pickle.loads(pickle.dumps(imputer))
    state = imputer.__reduce_ex__(5)[2]
    table = holed(4000, 10, 2)
    changes = [
        (lambda: imputer.fit(table), "fit"),
        (lambda: imputer.set_params(max_iter=3), "set_params"),
        (lambda: imputer.set_output(transform="pandas"), "set_output"),
        (lambda: imputer.__setstate__(state), "__setstate__"),
    ]
    transforms = threading.Thread(target=run_in_threads, args=([lambda: imputer.transform(table)] * 2,))
    transforms.start()
    time.sleep(0.2)  # one transform runs, the other waits for its turn
    for change, _ in changes:
        # A change that waited for the transforms would succeed after them instead of being refused.
        with pytest.raises(RuntimeError, match="in use by another call"):
            change()
    assert transforms.is_alive(), "the transforms ended before every change was tried: make them longer"
    transforms.join()
    twin.transform(table)
    twin.transform(table)
    assert pickle.dumps(imputer) == pickle.dumps(twin)


def test_a_call_nested_in_the_transform_holding_the_turn_is_refused(monkeypatch):
    # verbose=2 writes the step lines to sys.stderr from the transform's polls, while it holds the turn; a
    # transform or pickle of the same imputer made there would wait for its own thread, and is refused instead.
    imputer = mirvo.Mice(max_iter=100, verbose=2).fit(holed(100, 10, 1))
    twin = pickle.loads(pickle.dumps(imputer))
    table = holed(4000, 10, 2)
    refused = []

    class NestingStderr(io.StringIO):
        def write(self, text):
            if not refused:
                for nested in (lambda: imputer.transform(table), lambda: pickle.dumps(imputer)):
                    try:
                        nested()
                    except RuntimeError as error:
                        refused.append(str(error))
            return super().write(text)

    monkeypatch.setattr(sys, "stderr", NestingStderr())
    out = imputer.transform(table)
    assert len(refused) == 2, "nothing was written while the transform ran: make it longer"
    assert "in use by another call" in refused[0] and "being modified by another call" in refused[1]
    assert same_bits(out, twin.transform(table))
    assert pickle.dumps(imputer) == pickle.dumps(twin)


MIXED_SCRIPT = """
import json, os, sys, threading, time, warnings
import numpy as np
sys.path.insert(0, sys.argv[1])
import mirvo
from bench.common import long_call_table as holed
warnings.simplefilter("ignore")

def threads_now():
    return len(os.listdir("/proc/self/task"))

base = threads_now()
shared_knn = mirvo.KnnImputer(k=3).fit(holed(800, 8, 1))
shared_forest = mirvo.MissForest(n_trees=10, seed=2).fit(holed(800, 8, 1))
tables = [holed(600, 8, seed) for seed in range(4)]
kinds = [
    lambda t: shared_knn.transform(t),
    lambda t: shared_forest.transform(t),
    lambda t: mirvo.Mice(max_iter=5).fit(t).transform(t),
    lambda t: mirvo.MissForest(n_trees=8, seed=4).fit(t).transform(t),
    lambda t: mirvo.KnnImputer(k=2).fit(t).transform(t),
    lambda t: mirvo.SimpleImputer().fit(t).transform(t),
]
expected = [[kind(t).tobytes() for kind in kinds] for t in tables]
peak = threads_now()
failures = []
stop = threading.Event()

def work(i):
    calls = 0
    deadline = time.monotonic() + float(sys.argv[2])
    while time.monotonic() < deadline:
        k = (i + calls) % len(kinds)
        if kinds[k](tables[i]).tobytes() != expected[i][k]:
            failures.append((i, k))
        calls += 1

def watch():
    global peak
    while not stop.is_set():
        peak = max(peak, threads_now())
        time.sleep(0.01)

watcher = threading.Thread(target=watch)
watcher.start()
workers = [threading.Thread(target=work, args=(i,)) for i in range(4)]
for w in workers:
    w.start()
for w in workers:
    w.join()
stop.set()
watcher.join()
print(json.dumps({"base": base, "peak": peak, "failures": failures}))
"""


def test_four_threads_of_mixed_calls_share_one_bounded_pool():
    out = subprocess.run(
        [sys.executable, "-c", MIXED_SCRIPT, ROOT, "3"], capture_output=True, text=True, timeout=300, check=True
    )
    report = json.loads(out.stdout)
    assert report["failures"] == []
    # Five Python threads (four callers and the watcher) and at most one worker per CPU but the caller's.
    workers = len(os.sched_getaffinity(0)) - 1
    assert report["peak"] <= report["base"] + 5 + workers, report


# ---- verbose ----------------------------------------------------------------------------------


VERBOSE_CALLS = {
    # name: (make with a verbose level, the call, its table, its steps (None: the rows with a missing cell), unit)
    "Mice.fit": (
        lambda v: mirvo.Mice(max_iter=160, verbose=v), lambda m, t: m.fit(t), holed(6000, 10, 9), 160 * 10, "column"
    ),
    "MissForest.fit": (
        lambda v: mirvo.MissForest(n_trees=700, seed=1, verbose=v), lambda m, t: m.fit(t), holed(6000, 10, 9), 10, "forest"
    ),
    "KnnImputer.transform": (
        lambda v: mirvo.KnnImputer(verbose=v).fit(holed(50000, 10, 8)), lambda m, t: m.transform(t), holed(50000, 10, 9),
        None, "row",
    ),
}
# A call this long shows its bar: the owner looks at the time more often than every 0.2 s, and draws once past 1 s.
SURELY_LONG = 1.2


@pytest.fixture(params=["tqdm", "own-bar"])
def renderer(request, monkeypatch):
    if request.param == "tqdm":
        pytest.importorskip("tqdm")
    else:
        monkeypatch.setitem(sys.modules, "tqdm", None)  # import tqdm fails
    return request.param


@pytest.mark.parametrize("name", VERBOSE_CALLS)
def test_verbose_2_shows_a_bar_and_a_line_per_step(name, renderer, capsys):
    make, call, table, steps, unit = VERBOSE_CALLS[name]
    imputer = make(2)
    capsys.readouterr()
    started = time.monotonic()
    call(imputer, table)
    elapsed = time.monotonic() - started
    err = capsys.readouterr().err
    lines = [line for line in err.replace("\r", "\n").split("\n") if line.startswith(f"{name}: ") and " s" == line[-2:]]
    total = steps if steps is not None else int(np.isnan(table).any(axis=1).sum())
    if steps is not None:
        assert len(lines) == steps
        assert {int(re.search(r"column (\d+),", line).group(1)) for line in lines} == set(range(10))
    else:
        assert len(lines) == 100  # one at every hundredth of the rows
        assert lines[-1].startswith(f"{name}: {total} of {total} rows, ")
    if elapsed < SURELY_LONG:
        pytest.skip(f"{name} took {elapsed:.2f} s, too short to be sure of a bar")
    assert f"{total}/{total}" in err and "100%" in err
    if renderer == "own-bar":
        assert f"| {total}/{total} {unit}s [" in err


@pytest.mark.parametrize("verbose, shown", [(0, False), (1, True)])
def test_verbose_1_shows_only_a_bar_and_only_for_long_calls(verbose, shown, capsys):
    make, call, table, _, _ = VERBOSE_CALLS["MissForest.fit"]
    call(make(verbose).set_params(n_trees=2), table)  # short
    assert capsys.readouterr().err == ""
    imputer = make(verbose)
    started = time.monotonic()
    call(imputer, table)
    elapsed = time.monotonic() - started
    err = capsys.readouterr().err
    if shown and elapsed < SURELY_LONG:
        pytest.skip(f"the call took {elapsed:.2f} s, too short to be sure of a bar")
    assert ("100%" in err) == shown
    assert "column 0," not in err


VERBOSE_CLASSES = [
    pytest.param(lambda **kw: mirvo.Mice(**kw), id="Mice"),
    pytest.param(lambda **kw: mirvo.MissForest(**kw), id="MissForest"),
    pytest.param(lambda **kw: mirvo.KnnImputer(**kw), id="KnnImputer"),
]


@pytest.mark.parametrize("make", VERBOSE_CLASSES)
def test_verbose_is_an_ordinary_parameter(make):
    imputer = make()
    assert imputer.get_params()["verbose"] == 0 and "verbose" not in repr(imputer)
    assert imputer.set_params(verbose=2) is imputer
    assert imputer.get_params()["verbose"] == 2 and repr(imputer).endswith("verbose=2)")
    assert pickle.loads(pickle.dumps(imputer)).get_params()["verbose"] == 2
    with pytest.raises(OverflowError, match="verbose"):
        make(verbose=-1)
    with pytest.raises(TypeError, match="verbose"):
        make(verbose="loud")
    with pytest.raises(TypeError, match="verbose"):
        imputer.set_params(verbose=1.5)
    assert imputer.get_params()["verbose"] == 2
