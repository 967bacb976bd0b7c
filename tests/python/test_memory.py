"""No growth over many fit/transform rounds of every class, rounds that raise included."""

import ctypes
import gc
import os
import sys

import numpy as np
import pandas as pd
import pytest

from test_contract import CLASSES, MAKERS

nan = np.nan
ROUNDS = 10_000
WARM_UP = 300

pytestmark = [
    pytest.mark.filterwarnings("ignore:MissForest is currently experimental:UserWarning"),
    # Under the sanitizers every allocation is tracked and these counts say nothing; the rounds
    # run in the plain pass.
    pytest.mark.skipif(bool(os.environ.get("MIRVO_SANITIZER_RUN")), reason="memory counts are the allocator's"),
]


class MallInfo2(ctypes.Structure):
    _fields_ = [(field, ctypes.c_size_t) for field in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def heap_in_use():
    """Bytes handed out by malloc and not freed (glibc's count), or None where it is not offered."""
    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except AttributeError:
        return None
    mallinfo2.restype = MallInfo2
    info = mallinfo2()
    return info.uordblks + info.hblkhd


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def usage():
    gc.collect()
    return sys.getallocatedblocks(), heap_in_use(), resident_bytes()


ARRAY = np.array([[1.0, nan, 3.0], [4.0, 5.0, nan], [nan, 8.0, 9.0], [1.5, 2.5, 3.5], [0.5, -1.0, 2.0]])
FRAME = pd.DataFrame(ARRAY, columns=["a", "b", 7])
WIDE = np.ones((2, 4))
INTEGERS = np.ones((3, 3), dtype=np.int64)
TEXT = pd.DataFrame({"a": [1.0, 2.0], "s": ["x", "y"]})
INFINITE = np.array([[1.0, np.inf], [nan, 2.0], [3.0, 4.0]])


def one_round(name):
    make = MAKERS[name]
    failures = 0
    fresh = make()
    for call in (lambda: fresh.transform(ARRAY), lambda: fresh.fit(INTEGERS), lambda: fresh.fit([[1.0]])):
        try:
            call()
        except Exception:  # not fitted, refused element type, unsupported type
            failures += 1
    fitted = make().fit(ARRAY)
    out = fitted.transform(ARRAY)
    frame_out = make().fit(FRAME).transform(FRAME)
    for call in (lambda: fitted.transform(WIDE), lambda: fitted.transform(TEXT), lambda: fitted.fit(INFINITE)):
        try:
            call()
        except Exception:  # column count, text column, infinite entry (Mice)
            failures += 1
    return out, frame_out, failures


@pytest.mark.parametrize("name", CLASSES)
def test_rounds_do_not_grow_memory_or_references(name):
    inputs = [ARRAY, FRAME, WIDE, INTEGERS, TEXT, INFINITE]
    for _ in range(WARM_UP):
        one_round(name)
    blocks, heap, resident = usage()
    references = [sys.getrefcount(obj) for obj in inputs]
    for _ in range(ROUNDS):
        out, frame_out, failures = one_round(name)
    del out, frame_out
    blocks_after, heap_after, resident_after = usage()
    assert failures >= 2  # every class refuses at least an unfitted transform and a text column
    assert [sys.getrefcount(obj) for obj in inputs] == references
    # Exact counts drift by a few blocks and pages (caches of the interpreter, of pandas and of the
    # worker pool); a leak of one small object per round is ten thousand blocks or more.
    assert blocks_after - blocks < 1_000, f"{blocks_after - blocks} more Python memory blocks"
    if heap is not None:
        assert heap_after - heap < 256 * 1024, f"{heap_after - heap} more bytes on the C heap"
    assert resident_after - resident < 4 * 1024 * 1024, f"{resident_after - resident} more resident bytes"
