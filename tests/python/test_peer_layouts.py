"""Bus logs python-can and asammdf write in many layouts, read by velquin as asammdf reads them.

The peers run in an interpreter of their own (VELQUIN_PEER_PYTHON, else the .peers-venv that
scripts/setup.sh makes in the checkout): asammdf pins numpy below 2, which the project's
environment does not. One peer process writes every layout of LAYOUTS (tests/peers/
write_layouts.py), velquin finalizes each file, and one more peer process reads the written and
the finalized files with asammdf (tests/peers/read_asammdf.py).
"""
import datetime
import json
import os
import pathlib
import subprocess

import pytest

import velquin

_REPOSITORY = pathlib.Path(__file__).resolve().parents[2]
_PEERS = _REPOSITORY / "tests" / "peers"
PEER_PYTHON = pathlib.Path(os.environ.get("VELQUIN_PEER_PYTHON") or _REPOSITORY / ".peers-venv" / "bin" / "python")

if not PEER_PYTHON.exists():
    if os.environ.get("CI"):
        pytest.fail(f"no peer interpreter at {PEER_PYTHON}: scripts/setup.sh makes it", pytrace=False)
    pytest.skip(f"no peer interpreter at {PEER_PYTHON} (scripts/setup.sh makes it)", allow_module_level=True)

VERSIONS = ("4.00", "4.10", "4.11", "4.20")
LEVELS = (0, 1, 2)  # none, deflate, transposition + deflate
SOME_CHANNELS = ["CAN_DataFrame.ID", "CAN_DataFrame.IDE", "CAN_DataFrame.DLC", "CAN_DataFrame.DataLength",
                 "CAN_DataFrame.DataBytes", "CAN_ErrorFrame.ID", "CAN_RemoteFrame.ID", "CAN_RemoteFrame.DLC"]

# File name -> how the peer makes it (see write_layouts.py).
LAYOUTS = {
    **{f"pycan_c{level}.mf4": {"pycan": level} for level in LEVELS},
    "pycan_c2_database.mf4": {"pycan": 2, "database": True},
    "asammdf_lin.mf4": {"appended": "LIN_Frame", "version": "4.10", "invalid_every": 0},
    # asammdf drops the records whose frame channel is flagged invalid.
    **{f"asammdf_{kind}_invalid.mf4": {"appended": kind, "version": "4.11", "invalid_every": 7}
       for kind in ("CAN_DataFrame", "LIN_Frame")},
    # asammdf compresses from version 4.10 on.
    **{f"asammdf_v{version}_c{level}.mf4": {"from": 0, "steps": [["convert", version]], "compression": level}
       for version in VERSIONS for level in LEVELS if version != "4.00" or level == 0},
    # Records spread over data lists of many small DT or DZ blocks, records crossing blocks.
    **{f"fragments_v{version}_c{level}.mf4": {"from": 0, "steps": [["convert", version], ["fragment", 200]],
                                              "compression": level}
       for version, level in [("4.00", 0), ("4.10", 0), ("4.10", 1), ("4.10", 2), ("4.20", 2)]},
    "cut.mf4": {"from": 2, "steps": [["cut", 0.1, 0.3]], "compression": 2},
    "filter_dlc_not_length.mf4": {"from": 0, "steps": [["filter", ["CAN_DataFrame.ID", "CAN_DataFrame.IDE",
                                                                 "CAN_DataFrame.DLC", "CAN_DataFrame.EDL",
                                                                 "CAN_DataFrame.DataBytes"]]]},
    "filter_some_channels.mf4": {"from": 2, "steps": [["filter", SOME_CHANNELS]], "compression": 1},
    "concatenate.mf4": {"from": 0, "steps": [["concatenate"]], "compression": 2},
    "stack.mf4": {"from": 1, "steps": [["stack"]], "compression": 0},
    "cut_fragments_concatenate.mf4": {"from": 2, "steps": [["cut", 0.05, 0.35], ["fragment", 500],
                                                           ["concatenate"]], "compression": 1},
}

KINDS = {
    "CAN_DataFrame": velquin.MessageTypes.CAN_DataFrame,
    "CAN_RemoteFrame": velquin.MessageTypes.CAN_RemoteFrame,
    "CAN_ErrorFrame": velquin.MessageTypes.CAN_ErrorFrame,
    "LIN_Frame": velquin.MessageTypes.LIN_Frame,
}


def _peer(script, *arguments, stdin=None):
    # The peer is a plain interpreter: none of the sanitizer set-up of this suite applies to it.
    environment = {key: value for key, value in os.environ.items()
                   if not key.startswith(("LD_PRELOAD", "ASAN_", "LSAN_", "UBSAN_", "PYTHON"))}
    result = subprocess.run([str(PEER_PYTHON), str(_PEERS / script), *map(str, arguments)], input=stdin,
                            capture_output=True, text=True, env=environment, timeout=600)
    assert result.returncode == 0, result.stderr
    return result.stdout


@pytest.fixture(scope="module")
def peer_files(tmp_path_factory):
    """(written folder, finalized folder, what asammdf reads from every file of both)."""
    written = tmp_path_factory.mktemp("peer_layouts")
    finalized = tmp_path_factory.mktemp("peer_layouts_finalized")
    _peer("write_layouts.py", written, stdin=json.dumps(LAYOUTS))
    for name in LAYOUTS:
        velquin.finalize(written / name, finalized / name)
    paths = [folder / name for folder in (written, finalized) for name in LAYOUTS]
    return written, finalized, json.loads(_peer("read_asammdf.py", *paths))


def _storage_blocks(how):
    """The storage blocks a layout is there for, so that no peer release drops them unnoticed."""
    steps = how.get("steps", [])
    version = next((step[1] for step in steps if step[0] == "convert"), "4.10")
    blocks = set()
    if how.get("pycan", how.get("compression", 0)) and version != "4.00":
        blocks.add(b"##DZ")
    if any(step[0] == "fragment" for step in steps):
        blocks.add(b"##DL")
    return blocks


def _as_asammdf_reports(start_ns):
    # asammdf keeps the start time as a datetime made from float seconds.
    start = datetime.datetime.fromtimestamp(start_ns / 1e9, tz=datetime.timezone.utc)
    return int(start.timestamp() * 1e9)


def _velquin_frames(mdf, kind):
    frames = []
    for message in mdf.get_iterator(KINDS[kind]):
        frames.append([message.timestamp, message.id, message.data.hex(),
                       {"extended": int(message.is_extended_id), "channel": message.channel,
                        "tx": int(not message.is_rx), "fd": int(message.is_fd),
                        "brs": int(message.bitrate_switch), "esi": int(message.error_state_indicator),
                        "dlc": message.dlc}])
    return frames


def _asammdf_frames(report, kind):
    """asammdf's frames in velquin's terms: python-can's Message fields."""
    frames = []
    for time, identifier, payload, fields in report["frames"].get(kind, []):
        fields = dict(fields)
        if kind == "CAN_RemoteFrame":
            # No payload: zero bytes of the requested length, which python-can logs as the DLC.
            fields["dlc"] = fields.pop("length") or min(fields["dlc"], 8)
            payload = bytes(fields["dlc"]).hex()
        elif kind == "CAN_ErrorFrame":
            # An error frame is its time, bus channel and the identifier it hit.
            fields = {"extended": 0, "channel": fields["channel"], "tx": 0, "fd": 0, "brs": 0, "esi": 0, "dlc": 0}
            payload = ""
        else:
            del fields["length"]
            fields["dlc"] = len(payload) // 2
        frames.append([time, identifier, payload, fields])
    # velquin merges a kind's groups by time, equal times in group order; asammdf lists group
    # after group.
    return sorted(frames, key=lambda frame: frame[0])


def _check_reads_as(path, report):
    assert report["opens"], report.get("error")
    mdf = velquin.MdfFile(path)
    assert _as_asammdf_reports(mdf.start_time_ns) == report["start_ns"]
    for kind in KINDS:
        assert _velquin_frames(mdf, kind) == _asammdf_frames(report, kind), kind
    # The tables decode plain groups their own way, straight into columns.
    for kind, table in (("CAN_DataFrame", mdf.get_data_frame_can), ("LIN_Frame", mdf.get_data_frame_lin)):
        frame = table(payload="bytes")
        rows = [[int(identifier), payload.hex()] for identifier, payload in zip(frame["ID"], frame["DataBytes"])]
        assert rows == [frame[1:3] for frame in _asammdf_frames(report, kind)], kind


@pytest.mark.parametrize("name", LAYOUTS)
def test_reads_as_asammdf_does(peer_files, name):
    written, _, reports = peer_files
    report = reports[str(written / name)]
    assert sum(len(frames) for frames in report["frames"].values()) > 0
    stored = (written / name).read_bytes()
    assert all(block in stored for block in _storage_blocks(LAYOUTS[name]))
    _check_reads_as(written / name, report)


@pytest.mark.parametrize("name", LAYOUTS)
def test_finalized_file_keeps_the_frames(peer_files, name):
    written, finalized, reports = peer_files
    before, after = reports[str(written / name)], reports[str(finalized / name)]
    for kind in KINDS:
        assert _asammdf_frames(after, kind) == _asammdf_frames(before, kind), kind
    _check_reads_as(finalized / name, before)
