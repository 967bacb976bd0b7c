"""Pickle size and load time of every fitted imputer on a 100,000 x 20 table with 10% NaN.

For each imputer: the fit time, the pickle's size (default protocol) as a multiple of the bytes of
the learned arrays themselves, and the median load time, with loading's speed-up over refitting.
The learned bytes are counted by walking the saved state along the layout the README documents:
the means, the donor matrix, the solvers' coefficients and stored targets (and generator words),
and for every tree node its value plus, for a split, its feature (8 bytes each, their widths in
memory). Targets: size at most 1.1x the learned bytes; loading at least 10x faster than refitting.
"""

from __future__ import annotations

import argparse
import pickle
import struct
import time
import warnings

import numpy as np

import mirvo
from bench.common import factor_table, median_seconds


class Walker:
    """Reads a saved state along its documented layout and adds up the learned bytes."""

    NODE = np.dtype([("tag", "<u4"), ("value", "<f8")])

    def __init__(self, state: bytes):
        self.data, self.at, self.learned = memoryview(state), 16, 0

    def u8(self) -> int:
        self.at += 1
        return self.data[self.at - 1]

    def u64(self) -> int:
        (value,) = struct.unpack_from("<Q", self.data, self.at)
        self.at += 8
        return value

    def vector(self) -> None:
        n = self.u64()
        self.at += 8 * n
        self.learned += 8 * n

    def params(self) -> None:
        for _ in range(self.u64()):
            kind = self.u8()
            self.at += {0: 0, 1: 8, 2: 8}.get(kind, 0)
            if kind == 3:
                length = self.u64()
                self.at += length

    def means(self) -> None:
        if self.u8():
            self.vector()

    def solver(self) -> None:
        kind = self.u8()
        if kind == 2:
            self.at += 8  # alpha, a setting
        if kind == 3:
            self.at += 8 + 32  # donors; the generator words count as learned (the targets are the column's list)
            self.learned += 32
            self.solver()
        else:
            self.vector()

    def tree(self) -> None:
        n = self.u64()
        nodes = np.frombuffer(self.data, dtype=self.NODE, count=n, offset=self.at)
        self.at += n * self.NODE.itemsize
        leaves = int(np.count_nonzero(nodes["tag"] == 0xFFFFFFFF))
        self.learned += 8 * leaves + 16 * (n - leaves)

    def input_features(self) -> None:
        if self.u8():  # the column count
            self.at += 8
        if self.u8():  # the column names
            for _ in range(self.u64()):
                self.at += self.u64()
        self.at += 1  # the output kind

    def walk(self, name: str) -> int:
        self.params()
        self.input_features()
        if name == "SimpleImputer":
            self.means()
        elif name == "KnnImputer":
            if self.u8():
                self.at += 16
                self.vector()
        elif name == "Mice":
            if self.u8():
                self.at += 32
                self.learned += 32
            self.at += 8
            self.means()
            for _ in range(self.u64()):  # each column's stored targets, shared by its solvers of every round
                self.vector()
            for _ in range(self.u64()):
                self.solver()
        elif name == "MissForest":
            self.at += 32 + 24
            self.means()
            for _ in range(self.u64()):
                self.at += 32
                for _ in range(self.u64()):
                    self.tree()
        assert self.at == len(self.data) - 8, f"{name}: the walk ended at {self.at} of {len(self.data) - 8}"
        return self.learned


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--cols", type=int, default=20)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    data = factor_table(args.rows, args.cols, seed=0, noise=0.5, sine=False, share=0.1)
    warnings.simplefilter("ignore", UserWarning)  # MissForest's experimental notice

    imputers = [
        ("SimpleImputer", mirvo.SimpleImputer),
        ("ConstantImputer", lambda: mirvo.ConstantImputer(0.0)),
        ("KnnImputer", mirvo.KnnImputer),
        ("Mice", mirvo.Mice),
        ("MissForest", lambda: mirvo.MissForest(seed=0)),
    ]
    print(f"table {args.rows} x {args.cols}, 10% NaN, pickle protocol {pickle.DEFAULT_PROTOCOL}")
    print(f"{'imputer':<16}{'fit s':>9}{'pickle MB':>11}{'learned MB':>12}{'size x':>8}{'load ms':>10}{'refit/load':>12}")
    for name, make in imputers:
        start = time.perf_counter()
        imputer = make().fit(data)
        fit_seconds = time.perf_counter() - start
        blob = pickle.dumps(imputer)
        state = imputer.__reduce_ex__(pickle.DEFAULT_PROTOCOL)[2]
        learned = Walker(state).walk(name)
        load_seconds = median_seconds(lambda: pickle.loads(blob), args.repeats)
        restored = pickle.loads(blob)
        if name != "Mice":  # Mice's draws move on with every transform; its copies are compared in the tests
            sample = data[:1000]
            assert np.array_equal(restored.transform(sample), imputer.transform(sample), equal_nan=True)
        ratio = f"{len(blob) / learned:8.3f}" if learned else f"{'n/a':>8}"
        print(f"{name:<16}{fit_seconds:9.3f}{len(blob) / 1e6:11.3f}{learned / 1e6:12.3f}{ratio}"
              f"{load_seconds * 1e3:10.2f}{fit_seconds / load_seconds:12.1f}")


if __name__ == "__main__":
    main()
