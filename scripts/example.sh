#!/usr/bin/env bash
# The main job: imputes a real table with every mirvo imputer and prints its accuracy.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python examples/main.py "$@"
