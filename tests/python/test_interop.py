"""Files other MDF tools wrote, read as asammdf reads them.

The folder (VELQUIN_INTEROP_DIR, else ../shared/interop beside the repository) holds the
files and expected.json: per file whether it opens, its start time in ns and every bus
frame per kind as [t, identifier without the extended flag, payload hex].

python-can's files hold negative times: its MF4Writer stores each message's time minus
the moment it wrote the file (the header's start time), and the test log it wrote from
counts its times from 0. asammdf reports the stored master values, and so does velquin.
"""
import datetime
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



def _as_asammdf_reports(start_ns):
    # asammdf keeps the start time as a datetime made from float seconds, so it reports
    # the stored nanoseconds rounded to the microsecond and then to a float's precision.
    start = datetime.datetime.fromtimestamp(start_ns / 1e9, tz=datetime.timezone.utc)
    return int(start.timestamp() * 1e9)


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


@pytest.mark.parametrize("name", sorted(EXPECTED))
def test_reads_as_asammdf_does(name):
    expected = EXPECTED[name]
    path = INTEROP / name
    if not expected["asammdf_opens"]:
        with pytest.raises(RuntimeError):
            velquin.MdfFile(path)
        return
    mdf = velquin.MdfFile(path)
    assert _as_asammdf_reports(mdf.start_time_ns) == expected["start_ns"]
    frames = expected.get("frames", {})
    for kind in KINDS:
        # Both read the same float64 time stamps: they compare exactly.
        assert _frames(mdf, kind) == frames.get(kind, []), kind
    if not frames:
        assert list(mdf.get_iterator()) == []
