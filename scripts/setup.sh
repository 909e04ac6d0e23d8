#!/usr/bin/env bash
# Installs everything velquin needs to build and test on Debian 12.
# Idempotent: it only installs what is missing, so a second run is quick.
set -euo pipefail

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  python3-venv python3-cxx-dev libmbedtls-dev libexpat1-dev libstb-dev zlib1g-dev
  libgtest-dev libbenchmark-dev
  clang clang-format llvm libclang-rt-14-dev
  # whole ##DZ blocks and attachments inflate through libdeflate
  libdeflate-dev
  # the report's browser test drives the system browser, never a downloaded one
  chromium chromium-driver
)
PIP_PACKAGES=(
  "scikit-build-core>=0.9" "numpy>=2" "pandas>=2" "pytest>=7" "cryptography>=41" cmake ninja
  # many files as one table, Dask, exports
  "dask>=2024.1" "distributed>=2024.1" "pyarrow>=14" "python-can>=4.4" "tqdm>=4"
  # CAN databases for get_signals
  "cantools>=39"
  # the stub checks (stubtest, a --strict user) in tests/python/test_stubs.py
  "mypy>=1.18"
  # Arrow consumers of the batches
  "polars>=1" "duckdb>=1"
  # velquin report's figures, and its browser test
  "matplotlib>=3.8" "selenium>=4.20"
)

missing_apt=()
for pkg in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing_apt+=("$pkg")
done
if [ ${#missing_apt[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing_apt[@]}"
fi

if ! python3 - "${PIP_PACKAGES[@]}" <<'PY'
import sys
from importlib import metadata
import re
for requirement in sys.argv[1:]:
    name = re.split(r"[<>=!~]", requirement)[0]
    try:
        metadata.version(name)
    except metadata.PackageNotFoundError:
        sys.exit(1)
PY
then
  python3 -m pip install -q "${PIP_PACKAGES[@]}"
fi

# The peers of the cross-check (asammdf, python-can) in a virtualenv of their own inside the
# checkout: asammdf's pins are not the project's. Remade only when the pins change.
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PEERS="$ROOT/.peers-venv"
if ! cmp -s "$ROOT/tests/peers/requirements.txt" "$PEERS/requirements.installed"; then
  rm -rf "$PEERS"
  python3 -m venv "$PEERS"
  "$PEERS/bin/python" -m pip install -q --disable-pip-version-check -r "$ROOT/tests/peers/requirements.txt"
  cp "$ROOT/tests/peers/requirements.txt" "$PEERS/requirements.installed"
fi
