"""Saved states: pickling and copying every imputer, and refusing states that do not check out."""

import copy
import io
import os
import pickle
import pickletools
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import mirvo
from conftest import same_bits

pytestmark = pytest.mark.filterwarnings("ignore:MissForest is currently experimental:UserWarning")

MAKERS = {
    "SimpleImputer": lambda: mirvo.SimpleImputer(),
    "ConstantImputer": lambda: mirvo.ConstantImputer(-1.5),
    "KnnImputer": lambda: mirvo.KnnImputer(k=3, weights="distance"),
    "Mice": lambda: mirvo.Mice(max_iter=3),
    "MiceRidge": lambda: mirvo.Mice(max_iter=2, backend="RIDGE", alpha=0.5),
    "MicePmmRidge": lambda: mirvo.Mice(max_iter=2, pmm_backend="ridge", alpha=2.0),
    "MissForest": lambda: mirvo.MissForest(n_trees=4, max_depth=5, min_samples_leaf=2, seed=7),
}
PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


def make_table(seed, rows=30, cols=4):
    rng = np.random.default_rng(seed)
    base = rng.normal(size=(rows, 1))
    data = np.hstack([base * (k + 1) + 0.3 * rng.normal(size=(rows, 1)) for k in range(cols)])
    data[rng.random(data.shape) < 0.2] = np.nan
    data[0] = np.arange(cols, dtype=float)  # every column keeps an observed value
    return data


X = make_table(1)
X2 = make_table(2)


def run_calls(imputer):
    """A sequence of calls whose results depend on every part of the state, generators included."""
    return [imputer.transform(X), imputer.transform(X2), imputer.fit(X2).transform(X), imputer.transform(X)]


@pytest.mark.parametrize("name", MAKERS)
@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_fitted_round_trip_continues_bit_for_bit(name, protocol):
    original = MAKERS[name]().fit(X)
    original.transform(X)  # generators move on before the state is taken
    restored = pickle.loads(pickle.dumps(original, protocol=protocol))
    assert type(restored) is type(original)
    assert restored.get_params() == original.get_params()
    for expected, got in zip(run_calls(original), run_calls(restored)):
        assert same_bits(expected, got)


@pytest.mark.parametrize("name", MAKERS)
@pytest.mark.parametrize("duplicate", [copy.copy, copy.deepcopy, lambda m: pickle.loads(pickle.dumps(m, 0))])
def test_unfitted_copies_stay_unfitted_and_fit_alike(name, duplicate):
    original = MAKERS[name]()
    twin = duplicate(original)
    assert twin is not original
    with pytest.raises(TypeError, match="fitted"):
        twin.transform(X)
    assert same_bits(original.fit(X).transform(X2), twin.fit(X).transform(X2))


@pytest.mark.parametrize("name", ["KnnImputer", "Mice", "MissForest"])
def test_copies_are_independent(name):
    original = MAKERS[name]().fit(X)
    twin = copy.deepcopy(original)
    expected = copy.deepcopy(original).transform(X)
    original.fit(X2)  # refitting the original leaves the copy as it was
    assert same_bits(twin.transform(X), expected)


def test_unseeded_missforest_keeps_its_generator():
    original = mirvo.MissForest(n_trees=3, max_depth=3)
    restored = pickle.loads(pickle.dumps(original))
    assert restored.get_params()["seed"] is None
    assert same_bits(original.fit(X).transform(X), restored.fit(X).transform(X))


def test_knn_setting_changed_after_construction_is_saved():
    imputer = mirvo.KnnImputer().fit(X)
    imputer.k = 1
    restored = pickle.loads(pickle.dumps(imputer))
    assert restored.k == 1 and restored.get_params()["k"] == 1
    assert same_bits(restored.transform(X2), imputer.transform(X2))


class OnlyMirvo(pickle.Unpickler):
    def find_class(self, module, name):
        if module == "mirvo":
            return getattr(mirvo, name)
        raise pickle.UnpicklingError(f"refused {module}.{name}")


@pytest.mark.parametrize("name", MAKERS)
@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_unpickling_refers_to_nothing_but_the_class(name, protocol):
    data = pickle.dumps(MAKERS[name]().fit(X), protocol=protocol)
    globals_named = [arg for op, arg, _ in pickletools.genops(data) if op.name in ("GLOBAL", "INST")]
    assert all(arg.startswith("mirvo ") for arg in globals_named)
    restored = OnlyMirvo(io.BytesIO(data)).load()
    assert same_bits(restored.transform(X), pickle.loads(data).transform(X))


def test_state_layout_header():
    state = mirvo.KnnImputer(k=2).fit(X).__reduce_ex__(5)[2]
    assert state[:4] == b"MRVS"
    assert int.from_bytes(state[4:6], "little") == 3  # version
    assert state[7] == 1  # fitted
    assert int.from_bytes(state[8:16], "little") == len(state)
    assert checksum(state[:-8]) == int.from_bytes(state[-8:], "little")
    # The donor matrix is stored as its own bytes: the state is that and a few dozen bytes more.
    assert X.tobytes() in state and len(state) - X.nbytes < 140


# --- refused states ----------------------------------------------------------------------------

MASK = 2**64 - 1


def checksum(data):
    """The state's checksum, written out independently of the module."""
    h = 0xCBF29CE484222325
    prime = 0x100000001B3
    whole = len(data) // 8
    for word in np.frombuffer(bytes(data[: whole * 8]), dtype="<u8").tolist():
        h = ((h ^ word) * prime) & MASK
    if len(data) % 8:
        h = ((h ^ int.from_bytes(data[whole * 8 :], "little")) * prime) & MASK
    h = ((h ^ len(data)) * prime) & MASK
    h = ((h ^ (h >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    h = ((h ^ (h >> 27)) * 0x94D049BB133111EB) & MASK
    return h ^ (h >> 31)


def reseal(body):
    """A state whose length and checksum fit `body` (the state without its checksum)."""
    body = bytearray(body)
    if len(body) >= 16:
        body[8:16] = (len(body) + 8).to_bytes(8, "little")
    return bytes(body) + checksum(bytes(body)).to_bytes(8, "little")


def saved(name, fitted=True):
    imputer = MAKERS[name]()
    if fitted:
        imputer.fit(X)
    return imputer.__reduce_ex__(5)[2]


def parameters_end(state):
    """The offset just past the parameters of a state, and where each of them starts."""
    offset, starts = 24, []
    for _ in range(int.from_bytes(state[16:24], "little")):
        starts.append(offset)
        kind = state[offset]
        offset += 1
        if kind in (1, 2):
            offset += 8
        elif kind == 3:
            offset += 8 + int.from_bytes(state[offset : offset + 8], "little")
        elif kind == 4:
            offset += 1
    return offset, starts


def params_end(state):
    """The offset where the parameters of a state end (the common part of what fit learned follows)."""
    return parameters_end(state)[0]


# Class tags of the states whose last parameter, verbose, came with format version 2.
VERBOSE_TAGS = {3, 4, 5}  # KnnImputer, Mice, MissForest


# Class tags and the number of their last parameters that came with format version 3.
VERSION_3_PARAMS = {1: 1, 4: 3}  # SimpleImputer: strategy; Mice: sample_posterior, n_imputations, seed


def features_end(state):
    """The offset just past the column count, the column names and the output kind of a state of version 2 on."""
    at = params_end(state)
    at += 1 + (8 if state[at] else 0)
    if state[at]:
        count = int.from_bytes(state[at + 1 : at + 9], "little")
        at += 9
        for _ in range(count):
            at += 8 + int.from_bytes(state[at : at + 8], "little")
    else:
        at += 1
    return at + 1


def as_version_2(state):
    """The state of a point imputation of a numeric table as format version 2 wrote it: without the parameters of
    version 3 and the byte that says every column is numeric, and for Mice without the closing byte that says it
    keeps no chains."""
    body = bytearray(state[:-8])
    forms = features_end(body)
    assert body[forms] == 0, "a state of a numeric table"
    del body[forms]
    added = VERSION_3_PARAMS.get(body[6], 0)
    if added:
        end, starts = parameters_end(body)
        del body[starts[-added] : end]
        body[16:24] = (len(starts) - added).to_bytes(8, "little")
    if body[6] == 4:
        assert body[-1] == 0, "a state without chains"
        del body[-1]
    body[4:6] = (2).to_bytes(2, "little")
    return reseal(body)


def as_version_1(state):
    """The state as format version 1 wrote it: no common part on the input's columns, and no verbose
    parameter where it is one."""
    if int.from_bytes(state[4:6], "little") == 3:
        state = as_version_2(state)
    start = params_end(state)
    counted = state[start : start + 1] == b"\x01"  # a column count follows when fitted
    end = start + (9 if counted else 1)
    assert state[end : end + 2] == b"\x00\x00", "an array fit or none, and no output kind"
    body = bytearray(state[:start] + state[end + 2 : -8])
    body[4:6] = (1).to_bytes(2, "little")
    if body[6] in VERBOSE_TAGS:
        end, starts = parameters_end(body)
        del body[starts[-1] : end]
        body[16:24] = (len(starts) - 1).to_bytes(8, "little")
    return reseal(body)


def edited(state, offset, value):
    body = bytearray(state[:-8])
    body[offset : offset + len(value)] = value
    return reseal(body)


@pytest.mark.parametrize(
    "make_state, message",
    [
        (lambda s: s[:10], "truncated"),
        (lambda s: s[:-1], "truncated"),
        (lambda s: s + b"\0", "too long"),
        (lambda s: b"PK\x03\x04" + s[4:], "does not start with the tag"),
        (lambda s: b"", "does not start with the tag"),
        (lambda s: edited(s, 4, (4).to_bytes(2, "little")), "format version 4, this build reads versions 1 to 3"),
        (lambda s: edited(s, 4, (0).to_bytes(2, "little")), "format version 0, this build reads versions 1 to 3"),
        (lambda s: reseal(s[: params_end(s)] + b"\0" + s[params_end(s) + 9 : -8]), "gives no as its column count, but its learned state has 4"),
        (lambda s: edited(s, params_end(s) + 1, (5).to_bytes(8, "little")), "column count, but its learned state has 4"),
        (lambda s: edited(s, params_end(s) + 9, bytes([1])), "as the count of the column names, but only"),
        (lambda s: edited(s, params_end(s) + 10, bytes([3])), "unknown output kind 3"),
        (lambda s: edited(s, 6, bytes([4])), "one of Mice, not of KnnImputer"),
        (lambda s: edited(s, 6, bytes([99])), "one of an unknown class"),
        (lambda s: s[:40] + bytes([s[40] ^ 1]) + s[41:], "checksum does not match"),
        (lambda s: edited(s, 7, bytes([0])), "marked unfitted"),
        (lambda s: edited(s, 7, bytes([3])), "unknown flags"),
        (lambda s: edited(s, 16, (2).to_bytes(8, "little")), "holds 2 parameters, KnnImputer takes 4"),
        (lambda s: edited(s, 24, bytes([2])), "wrong kind of value"),
        (lambda s: reseal(s[:-8] + b"\0"), "bytes after its last field"),
        (lambda s: reseal(s[:-20]), "as the count of the donor matrix, but only"),
        (lambda s: edited(s, 107, (2**61).to_bytes(8, "little")), "as the count of the donor matrix"),
    ],
)
def test_refusals_name_the_fault(make_state, message):
    imputer = mirvo.KnnImputer(k=4).fit(X2)
    before = imputer.transform(X)
    with pytest.raises(ValueError, match=message):
        imputer.__setstate__(make_state(saved("KnnImputer")))
    # A refused state changes nothing.
    assert imputer.k == 4 and same_bits(imputer.transform(X), before)


@pytest.mark.parametrize(
    "name, make_state, message",
    [
        ("KnnImputer", lambda s: reseal(s[:-8].replace(b"nan_euclid", b"nan_euclix")), "metric must be"),
        ("Mice", lambda s: reseal(s[:-8].replace(b"pmm", b"knn", 1)), "Solver knn not supported!"),
        ("SimpleImputer", lambda s: s, "one of SimpleImputer, not of MissForest"),
    ],
)
def test_parameters_are_checked_as_the_constructor_checks_them(name, make_state, message):
    target = mirvo.MissForest(seed=1) if name == "SimpleImputer" else MAKERS[name]()
    with pytest.raises(ValueError, match=message):
        target.__setstate__(make_state(saved(name)))


@pytest.mark.parametrize("name", ["KnnImputer", "Mice", "MissForest"])
def test_verbose_is_saved_from_version_2_on(name):
    imputer = MAKERS[name]().set_params(verbose=2)
    state = imputer.__reduce_ex__(5)[2]
    assert pickle.loads(pickle.dumps(imputer)).get_params()["verbose"] == 2
    # A version-1 state that carries it has a parameter too many for its version.
    with pytest.raises(ValueError, match=r"holds \d+ parameters, \w+ takes \d+ in format version 1"):
        MAKERS[name]().__setstate__(edited(state, 4, (1).to_bytes(2, "little")))


def test_version_1_mice_loads_unfitted_and_is_refused_fitted():
    # A version-1 state of an unfitted Mice: its body ends in one zero count (the solvers), not two (the stored
    # targets and the solvers).
    unfitted = as_version_2(saved("Mice", fitted=False))
    assert unfitted[-24:-8] == bytes(16)
    restored = mirvo.Mice(max_iter=3)
    restored.__setstate__(as_version_1(reseal(unfitted[:-16])))
    assert same_bits(restored.fit(X).transform(X2), mirvo.Mice(max_iter=3).fit(X).transform(X2))
    # A fitted one kept only the last round's solvers, which cannot replay the rounds of its fit.
    imputer = mirvo.Mice(max_iter=3).fit(X2)
    before = copy.deepcopy(imputer).transform(X)
    with pytest.raises(ValueError, match="format version 1, which keeps only the last round's solvers; fit the imputer again"):
        imputer.__setstate__(as_version_1(saved("Mice")))
    assert same_bits(imputer.transform(X), before)


def test_mice_state_keeps_each_columns_stored_values_once():
    # Rounds share their column's stored values: ten rounds add coefficients and generator words, not targets.
    one, ten = (len(mirvo.Mice(max_iter=rounds).fit(X).__reduce_ex__(5)[2]) for rounds in (1, 10))
    per_round = X.shape[1] * (1 + 8 + 32 + 1 + 8 + 8 * X.shape[1])  # kind, donors, words; inner kind, coefficients
    assert ten - one == 9 * per_round


def test_setstate_refuses_what_is_not_bytes():
    with pytest.raises(TypeError, match="bytes-like"):
        mirvo.SimpleImputer().__setstate__(12)
    with pytest.raises(ValueError, match="latin-1"):
        mirvo.SimpleImputer().__setstate__("MRVS\u20ac")


def mixed_frame():
    """A table of four columns, three of them categorical: their forms and levels (text, integer, bool) are saved."""
    import pandas as pd

    return pd.DataFrame(
        {
            "x": X[:, 0],
            "c": pd.Categorical(np.where(np.arange(len(X)) % 3 == 0, "u", "w")),
            "i": pd.Categorical(np.arange(len(X)) % 4),
            "b": np.arange(len(X)) % 2 == 0,
        }
    )


with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    STATES = {name: saved(name) for name in MAKERS} | {name + "-unfitted": saved(name, False) for name in MAKERS}
    STATES["SimpleImputer-mixed"] = mirvo.SimpleImputer(strategy="median").fit(mixed_frame()).__reduce_ex__(5)[2]


def class_of(key):
    return MAKERS[key.removesuffix("-unfitted").removesuffix("-mixed")]


def mice_iterations(state):
    """The iterations a Mice state's transform runs, read along the documented layout."""
    at = 24
    for _ in range(int.from_bytes(state[16:24], "little")):
        kind, at = state[at], at + 1
        at += 8 if kind in (1, 2) else 8 + int.from_bytes(state[at : at + 8], "little") if kind == 3 else 0
    at += 1 + (32 if state[at] else 0)
    return int.from_bytes(state[at : at + 8], "little")


def load_or_refuse(key, state, resealed):
    """Loads `state` into a fresh object: either a ValueError, or an object that then works or fails
    with an ordinary Python exception (never a crash; the sanitizer run checks memory)."""
    target = class_of(key)()
    try:
        target.__setstate__(state)
    except ValueError:
        return
    if not resealed:
        assert state == STATES[key], "a changed state was accepted without a matching checksum"
    if isinstance(target, mirvo.Mice) and mice_iterations(state) > 10:
        return  # a loaded count of iterations is run as it stands, however long that takes
    try:
        out = target.transform(mixed_frame() if key.endswith("-mixed") else X)
    except Exception:
        return
    except BaseException as error:  # the internal error: a loaded state may hold any numbers
        assert type(error).__name__ != "KeyboardInterrupt"
        return
    assert np.asarray(out).shape == X.shape


fuzz = settings(max_examples=int(os.environ.get("MIRVO_FUZZ_EXAMPLES", "150")), deadline=None, suppress_health_check=[HealthCheck.too_slow])


@fuzz
@given(key=st.sampled_from(sorted(STATES)), data=st.data())
def test_truncated_states_are_refused(key, data):
    state = STATES[key]
    cut = data.draw(st.integers(0, len(state) - 1))
    with pytest.raises(ValueError):
        class_of(key)().__setstate__(state[:cut])
    load_or_refuse(key, reseal(state[: max(cut - 8, 0)]), resealed=True)


@fuzz
@given(key=st.sampled_from(sorted(STATES)), data=st.data())
def test_flipped_bits_are_refused(key, data):
    state = bytearray(STATES[key])
    for _ in range(data.draw(st.integers(1, 3))):
        bit = data.draw(st.integers(0, 8 * len(state) - 1))
        state[bit // 8] ^= 1 << (bit % 8)
    if bytes(state) != STATES[key]:
        with pytest.raises(ValueError):
            class_of(key)().__setstate__(bytes(state))
    load_or_refuse(key, reseal(bytes(state[:-8])), resealed=True)


@fuzz
@given(key=st.sampled_from(sorted(STATES)), data=st.data())
def test_overwritten_bytes_are_refused_or_load_safely(key, data):
    state = bytearray(STATES[key][:-8])
    start = data.draw(st.integers(16, len(state)))
    patch = data.draw(st.binary(min_size=1, max_size=24))
    state[start : start + len(patch)] = patch
    load_or_refuse(key, reseal(bytes(state)), resealed=True)


@fuzz
@given(key=st.sampled_from(sorted(STATES)), noise=st.binary(max_size=200), keep_header=st.booleans())
def test_random_bytes_are_refused(key, noise, keep_header):
    state = (STATES[key][:16] + noise) if keep_header else noise
    with pytest.raises(ValueError):
        class_of(key)().__setstate__(state)
    load_or_refuse(key, reseal(state), resealed=True)


def test_setstate_needs_exclusive_access():
    import pandas as pd

    imputer = mirvo.KnnImputer().fit(X)
    state = saved("KnnImputer")

    class Frame(pd.DataFrame):
        """Its conversion re-enters the imputer that is transforming it."""

        def to_numpy(self, *args, **kwargs):
            imputer.__setstate__(state)
            return super().to_numpy(*args, **kwargs)

    with pytest.raises(RuntimeError, match="in use"):
        imputer.transform(Frame(X))


# --- what fit learned of its input's columns ---------------------------------------------------

@pytest.mark.parametrize("name", MAKERS)
def test_learned_columns_and_output_choice_are_saved(name):
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame(X, columns=["a", "b", "c", "d"])
    original = MAKERS[name]().set_output(transform="pandas").fit(frame)
    restored = pickle.loads(pickle.dumps(original))
    assert restored.n_features_in_ == 4
    assert list(restored.feature_names_in_) == ["a", "b", "c", "d"]
    out = restored.transform(X)
    assert type(out) is pd.DataFrame and list(out.columns) == ["a", "b", "c", "d"]
    with pytest.raises(ValueError, match="Feature names must be in the same order"):
        restored.transform(frame[["b", "a", "c", "d"]])


@pytest.mark.parametrize("name", [name for name in MAKERS if not name.startswith("Mice")])
def test_previous_format_loads_with_the_column_count_of_its_learned_state(name):
    # (A fitted Mice of the previous format is refused: see test_version_1_mice_loads_unfitted_and_is_refused_fitted.)
    original = MAKERS[name]().fit(X)
    state = as_version_1(original.__reduce_ex__(5)[2])
    restored = MAKERS[name]()
    if "verbose" in restored.get_params():
        restored.set_params(verbose=2)
    restored.__setstate__(state)
    assert restored.get_params() == original.get_params()  # verbose, absent from version 1, reads as 0
    assert not hasattr(restored, "feature_names_in_")
    if name == "ConstantImputer":  # it learns nothing, so an old state knows no column count
        assert not hasattr(restored, "n_features_in_")
    else:
        assert restored.n_features_in_ == 4
    assert same_bits(restored.transform(X), original.transform(X))


@pytest.mark.parametrize("name", MAKERS)
def test_version_2_states_load_and_answer_alike(name):
    original = MAKERS[name]().fit(X)
    restored = MAKERS[name]()
    restored.__setstate__(as_version_2(original.__reduce_ex__(5)[2]))
    assert restored.get_params() == original.get_params()
    assert same_bits(restored.transform(X2), original.transform(X2))
    assert pickle.dumps(restored) == pickle.dumps(original)  # a matching model's generators moved alike
