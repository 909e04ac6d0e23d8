#!/usr/bin/env bash
# Sets velquin up on a fresh Debian 12 machine, installs it with pip, writes a
# sample bus-logging file and shows what velquin reads from it.
# Usage: bash scripts/demo.sh [SAMPLE.mf4]   (default: a new temporary file)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
echo "== installing velquin (builds the C++ core; takes a minute or two) =="
python3 -m pip install -q --no-build-isolation .

sample="${1:-$(mktemp -d)/sample.mf4}"
python3 scripts/make_sample.py "$sample"
echo "== velquin info $sample =="
# Run outside the source tree, so that the installed package is the one imported.
cd "$(dirname "$sample")"
python3 -m velquin info "$sample"
