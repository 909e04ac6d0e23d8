"""Files other MDF tools wrote, read as asammdf reads them.

The folder (VELQUIN_INTEROP_DIR, else ../shared/interop beside the repository) holds the
files and expected.json: per file whether it opens, its start time in ns and every bus
frame per kind as [t, identifier without the extended flag, payload hex].

python-can's files hold negative times: its MF4Writer stores each message's time minus
the moment it wrote the file (the header's start time), and the test log it wrote from
counts its times from 0. asammdf reports the stored master values, and so does velquin.
"""
import json
import os
import pathlib

import pytest

import velquin

_REPOSITORY = pathlib.Path(__file__).resolve().parents[2]
_CANDIDATES = [
    os.environ.get("VELQUIN_INTEROP_DIR"),
    _REPOSITORY.parent / "shared" / "interop",
    "/work/shared/interop",
]
INTEROP = next(
    (pathlib.Path(c) for c in _CANDIDATES if c and (pathlib.Path(c) / "expected.json").is_file()),
    None,
)
if INTEROP is None:
    pytest.skip("no folder of reference files from other tools", allow_module_level=True)

EXPECTED = json.loads((INTEROP / "expected.json").read_text())

KINDS = {
    "CAN_DataFrame": velquin.MessageTypes.CAN_DataFrame,
    "CAN_RemoteFrame": velquin.MessageTypes.CAN_RemoteFrame,
    "CAN_ErrorFrame": velquin.MessageTypes.CAN_ErrorFrame,
    "LIN_Frame": velquin.MessageTypes.LIN_Frame,
}

# Files whose storage or blocks the reader does not handle yet; strict, so that a file
# that starts to pass shows up and loses its mark.
PENDING = {
    "asammdfzip_ASAP2_Demo_V161_unsorted.mf4": "##CC blocks with text references",
}


def _cases():
    for name in sorted(EXPECTED):
        marks = [pytest.mark.xfail(strict=True, reason=PENDING[name])] if name in PENDING else []
        yield pytest.param(name, marks=marks, id=name)


def _frames(mdf, kind):
    # A remote frame carries no payload: the reader hands out as many zero bytes as the
    # frame's logged data length, asammdf nothing.
    frames = []
    for message in mdf.get_iterator(KINDS[kind]):
        payload = message.data
        if kind == "CAN_RemoteFrame":
            assert payload == bytes(len(payload))
            payload = b""
        frames.append([message.timestamp, message.id, payload.hex()])
    return frames


@pytest.mark.parametrize("name", _cases())
def test_reads_as_asammdf_does(name):
    expected = EXPECTED[name]
    path = INTEROP / name
    if not expected["asammdf_opens"]:
        with pytest.raises(RuntimeError):
            velquin.MdfFile(path)
        return
    mdf = velquin.MdfFile(path)
    assert mdf.start_time_ns == expected["start_ns"]
    frames = expected.get("frames", {})
    for kind in KINDS:
        # Both read the same float64 time stamps: they compare exactly.
        assert _frames(mdf, kind) == frames.get(kind, []), kind
    if not frames:
        assert list(mdf.get_iterator()) == []
