"""Shared pytest set-up: the fixture MDF writer is importable as `mdfwriter`."""
import ctypes
import gc
import itertools
import os
import pathlib
import sys

import pytest

FIXTURES_DIR = pathlib.Path(__file__).resolve().parent.parent / "fixtures"
sys.path.insert(0, str(FIXTURES_DIR))

import make_fixtures  # noqa: E402
import mdfwriter  # noqa: E402


@pytest.fixture
def write_mdf(tmp_path):
    """write_mdf(mdf_or_built, name=None) -> (path, built): writes one file into tmp_path.

    Accepts an mdfwriter.MdfFile or an already built (possibly broken) mdfwriter.Built;
    built.steps and built.messages() are what a reader must decode from the file.
    """
    counter = itertools.count()

    def write(mdf, name=None):
        built = mdf if isinstance(mdf, mdfwriter.Built) else mdfwriter.build(mdf)
        path = tmp_path / (name or f"fixture{next(counter)}.mf4")
        built.write(path)
        return path, built

    return write


@pytest.fixture(scope="session")
def fixture_dir(tmp_path_factory):
    """The directory holding every named fixture file of make_fixtures.py (and .expected files)."""
    directory = tmp_path_factory.mktemp("mdf_fixtures")
    make_fixtures.main(str(directory))
    return directory


def _leak_checker():
    """The sanitizer runtime's on-demand leak check, when the suite runs under it.

    The check runs before the interpreter shuts down: CPython deliberately leaves
    objects behind at exit, but while it runs everything it owns is still
    reachable, so what the check finds was lost by the code under test.
    """
    if os.environ.get("VELQUIN_LEAK_CHECK") != "1":
        return None
    runtime = ctypes.CDLL(None)
    return getattr(runtime, "__lsan_do_recoverable_leak_check", None)


def pytest_sessionfinish(session, exitstatus):
    check = _leak_checker()
    if check is None:
        return
    gc.collect()
    if check() != 0:
        session.exitstatus = pytest.ExitCode.TESTS_FAILED
