"""Benchmarks of mirvo against scikit-learn; `python -m bench` runs the whole suite."""
