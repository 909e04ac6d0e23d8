"""What velquin writes, asammdf and python-can's MF4Reader read with the same frames: time,
identifier, flags, payload, channel and direction, plain and deflated.

The peers run in their own interpreter (see test_peer_layouts.py): one process per peer reads
every file written here.
"""
import json

import pytest

import velquin
from test_peer_layouts import _peer
from test_write import mixed_messages

can = pytest.importorskip("can")

LAYOUTS = {"plain.mf4": {}, "deflated.mf4": {"compress": True}}


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    folder = tmp_path_factory.mktemp("written")
    messages = mixed_messages()
    for name, options in LAYOUTS.items():
        # Small blocks: the records of every group lie in lists of many blocks.
        with velquin.MdfWriter(folder / name, **options) as writer:
            for i, message in enumerate(messages):
                writer.write(message)
                if i % 50 == 49:
                    writer.flush()
    return folder, messages


def by_kind(messages):
    kinds = {}
    for m in messages:
        kind = "CAN_ErrorFrame" if m.is_error_frame else "CAN_RemoteFrame" if m.is_remote_frame else "CAN_DataFrame"
        kinds.setdefault(kind, []).append(m)
    return kinds


def test_asammdf_reads_the_frames_written(written):
    folder, messages = written
    report = json.loads(_peer("read_asammdf.py", *(folder / name for name in LAYOUTS)))
    for name in LAYOUTS:
        read = report[str(folder / name)]
        assert read["opens"], read
        assert read["start_ns"] == round(messages[0].timestamp * 1e9)
        for kind, sent in by_kind(messages).items():
            # asammdf gives each group's frames in turn: in time order per kind once sorted.
            got = sorted(read["frames"][kind], key=lambda frame: frame[0])
            assert len(got) == len(sent), kind
            for message, (time, identifier, payload, fields) in zip(sent, got):
                assert time * 1e9 + read["start_ns"] == pytest.approx(message.timestamp * 1e9, abs=1e3)
                assert identifier == message.arbitration_id
                assert fields["channel"] == message.channel
                assert fields["tx"] == (not message.is_rx)
                if kind == "CAN_ErrorFrame":
                    continue
                assert fields["extended"] == message.is_extended_id
                assert bytes.fromhex(payload) == bytes(message.data)
                assert (fields["fd"], fields["brs"], fields["esi"]) == (
                    message.is_fd, message.bitrate_switch, message.error_state_indicator)
                assert fields["length"] == message.dlc


def test_python_can_reads_the_frames_written(written):
    folder, messages = written
    lines = _peer("read_pycan_mf4.py", *(folder / name for name in LAYOUTS)).splitlines()
    assert len(lines) == len(LAYOUTS)
    for line in lines:
        got = sorted(json.loads(line), key=lambda frame: frame[0])
        assert len(got) == len(messages)
        for message, frame in zip(messages, got):
            time, identifier, extended, remote, error, fd, brs, esi, rx, channel, dlc, payload = frame
            assert time == pytest.approx(message.timestamp, abs=1e-6)
            assert (identifier, remote, error, channel, rx) == (
                message.arbitration_id, message.is_remote_frame, message.is_error_frame, message.channel,
                message.is_rx)
            if not error:
                assert (extended, fd, brs, esi, dlc) == (
                    message.is_extended_id, message.is_fd, message.bitrate_switch, message.error_state_indicator,
                    message.dlc)
                assert bytes.fromhex(payload) == bytes(message.data)
