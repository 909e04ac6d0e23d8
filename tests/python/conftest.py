"""Shared pytest set-up: the fixture MDF writer is importable as `mdfwriter`."""
import itertools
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
