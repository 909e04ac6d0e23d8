"""Importing velquin: the extension's namespace, MessageTypes, and the core's C functions."""
import ctypes
import pathlib
import subprocess
import sys

import pytest

import velquin
from velquin import MessageTypes

extension = sys.modules["velquin.velquin"]
KINDS = ("CAN_DataFrame", "CAN_RemoteFrame", "CAN_ErrorFrame", "LIN_Frame")


def test_extension_publishes_the_file_and_message_types():
    assert extension.__doc__ == ""
    public = [name for name in dir(extension) if not name.startswith("__")]
    assert public == ["BusMsgWrapper", "MESSAGE_FIELDS", "MdfError", "MdfFile", "_MdfWriter", "_csv_text", "_time_order"]
    assert velquin.BusMsgWrapper is extension.BusMsgWrapper
    assert extension.MdfError is velquin.MdfError
    assert (velquin.MdfError.__name__, velquin.MdfError.__module__) == ("MdfError", "velquin")
    assert (velquin.MdfFile.__name__, velquin.MdfFile.__module__) == ("MdfFile", "velquin")
    assert (velquin.BusMsgWrapper.__name__, velquin.BusMsgWrapper.__module__) == ("BusMsgWrapper", "velquin")
    assert not hasattr(extension, "IOWrapper") and not hasattr(velquin, "IOWrapper")


def test_version_is_the_package_version():
    import re

    pyproject = (pathlib.Path(__file__).resolve().parents[2] / "pyproject.toml").read_text()
    assert velquin.__version__ == re.search(r'^version = "(.*)"$', pyproject, re.M).group(1)
    result = subprocess.run([sys.executable, "-P", "-m", "velquin", "--version"], capture_output=True, text=True)
    assert (result.returncode, result.stdout) == (0, f"velquin {velquin.__version__}\n")


def test_init_functions_return_the_one_module_object():
    library = ctypes.PyDLL(velquin.library_path)
    for name in ("PyInit_velquin", "PyInit_velquin_d"):
        init = getattr(library, name)
        init.restype = ctypes.py_object
        assert init() is extension


def test_core_functions_are_callable_through_ctypes():
    library = ctypes.CDLL(velquin.library_path)
    library.cCanMsg_dlcToNob.restype = ctypes.c_uint8
    library.cCanMsg_dlcToNob.argtypes = [ctypes.c_uint8]
    assert [library.cCanMsg_dlcToNob(dlc) for dlc in (8, 9, 15, 0x1F)] == [8, 12, 64, 64]


@pytest.mark.parametrize("kind", KINDS)
def test_message_type_members_print_with_their_name(kind):
    member = getattr(MessageTypes, kind)
    assert str(member) == f"MessageTypes.{kind}"


@pytest.mark.parametrize(
    "selection, selected",
    [
        (MessageTypes.CAN_DataFrame | MessageTypes.LIN_Frame, {"CAN_DataFrame", "LIN_Frame"}),
        (MessageTypes.CAN_ErrorFrame, {"CAN_ErrorFrame"}),
        (0, set()),
        (5, {"CAN_DataFrame", "CAN_ErrorFrame"}),
        (-1, set(KINDS)),
        (16, set()),
        (MessageTypes, set(KINDS)),
    ],
)
def test_selection_and_member_prints_like_the_member_exactly_when_selected(selection, selected):
    # How get_iterator decides which kinds a selection names.
    chosen = {kind for kind in KINDS if str(selection & getattr(MessageTypes, kind)) == str(getattr(MessageTypes, kind))}
    assert chosen == selected


def test_import_loads_neither_numpy_nor_pandas_until_a_data_frame_is_asked_for(write_mdf):
    import subprocess
    import textwrap

    from mdfwriter import CanFrame, ChannelGroup, DataGroup, MdfFile

    pytest.importorskip("pandas")
    path, _ = write_mdf(MdfFile([DataGroup([ChannelGroup([CanFrame(0.5, 0x12, b"\x01")])])]))
    code = textwrap.dedent(f"""
        import sys, velquin
        loaded = lambda: [m for m in ("numpy", "pandas") if m in sys.modules]
        print(loaded())
        mdf = velquin.MdfFile({str(path)!r})
        print(loaded(), [m.id for m in mdf.get_iterator()])
        print(mdf.get_data_frame()["ID"].tolist(), loaded())
    """)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "[]\n[] [18]\n[18] ['numpy', 'pandas']\n"


def test_library_exports_only_the_init_functions_and_the_c_api():
    import re
    import shutil
    import subprocess

    if not shutil.which("nm"):
        pytest.skip("nm is not installed")
    listing = subprocess.run(["nm", "-D", "--defined-only", velquin.library_path],
                             capture_output=True, text=True, check=True).stdout
    names = {line.split()[-1] for line in listing.splitlines() if line.strip()}
    c_api = re.compile(r"(c[A-Z]\w*|carc_\w+|crc_32|update_crc_32|heatshrink_\w+|_?zf_log_\w+)$")
    assert {"PyInit_velquin", "PyInit_velquin_d", "cMdf_open", "cIO_read"} <= names
    assert sorted(name for name in names
                  if name not in ("PyInit_velquin", "PyInit_velquin_d") and not c_api.match(name)) == []
