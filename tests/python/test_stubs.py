"""The stubs against the package as built: mypy's stubtest, and a --strict user of them.

mypy is installed by scripts/setup.sh; without it these fail rather than skip,
as a check that does not run would pass for one that does.
"""
import os
import pathlib
import subprocess
import sys

import pytest

import velquin

TYPING = pathlib.Path(__file__).resolve().parent / "typing"
CONFIG = str(TYPING / "mypy.ini")
# The built package: its __init__.pyi beside the extension it describes.
PACKAGE_ROOT = str(pathlib.Path(velquin.__file__).resolve().parent.parent)

CHECKS = {
    "stubtest": ["mypy.stubtest", "velquin", "--mypy-config-file", CONFIG,
                 "--allowlist", str(TYPING / "stubtest_allowlist.txt")],
    "strict user": ["mypy", "--strict", "--config-file", CONFIG, str(TYPING / "strict_user.py")],
}


@pytest.mark.parametrize("check", CHECKS)
def test_stubs(check, tmp_path):
    environment = dict(os.environ, MYPYPATH=PACKAGE_ROOT, PYTHONPATH=PACKAGE_ROOT)
    # In tmp_path, where mypy leaves its cache.
    result = subprocess.run([sys.executable, "-m", *CHECKS[check]], env=environment, capture_output=True,
                            text=True, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
