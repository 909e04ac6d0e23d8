"""Bus logs laid out as other writers lay them out, and saying why a group gives nothing."""
import logging
import subprocess
import sys

import pytest

from mdfwriter import (CanErrorFrame, CanFrame, CanRemoteFrame, ChannelGroup, DataGroup, LinErrorEvent,
                       LinFrame, Linear, MdfFile, Source)
import velquin


def frames(count=3, start=0.001):
    return [CanFrame(start * (i + 1), 0x100 + i, bytes([i] * (i + 1)), dir=i % 2 == 1) for i in range(count)]


def truth(built):
    """(time, id, payload) of every decoded message, time-ordered as get_iterator yields them."""
    return [(s["timestamp"], s.get("id", 0), s.get("data", b"")) for s in built.messages()]


def read(path):
    return [(m.timestamp, m.id, m.data) for m in velquin.MdfFile(path).get_iterator()]


GROUPS = {
    "master t": ChannelGroup(frames(), master_name="t"),
    "master time float32": ChannelGroup(frames(), master_name="time", timestamp_type="float32"),
    "virtual master": ChannelGroup(frames(), master_name="t", master_type=3,
                                   conversions={"Timestamp": Linear(0.001, 0.001)}),
    "Timestamp by name only": ChannelGroup(frames(), master_type=0, master_sync=0),
    "master without time sync": ChannelGroup(frames(), master_name="angle", master_sync=2),
    "plain channel t": ChannelGroup(frames(), master_name="t", master_type=0, master_sync=0),
    "python-can data frames": ChannelGroup(frames(9) + [CanFrame(0.5, 0x7FF, bytes(range(64)), edl=True)],
                                           layout="pycan", master_name="time", flags=6),
    "python-can error frames": ChannelGroup([CanErrorFrame(0.002, id=0x321, data=b"\x01"), CanErrorFrame(0.003)],
                                            layout="pycan", master_name="time", flags=6),
    "python-can remote frames": ChannelGroup([CanRemoteFrame(0.002, 0x7DF, dlc=2)], layout="pycan",
                                             master_name="time", flags=6),
    # The payload's length from the DLC when no DataLength is logged, classic and CAN FD.
    "DLC without DataLength": ChannelGroup(frames() + [CanFrame(0.4, 0x7FE, bytes(range(12)), edl=True),
                                                       CanFrame(0.5, 0x7FF, bytes(range(64)), edl=True)],
                                           payload_size=64, without_data_length=True),
    "DLC without DataLength, signal data": ChannelGroup(frames() + [CanFrame(0.5, 0x7FF, bytes(range(48)), edl=True)],
                                                        payload="sd", without_data_length=True),
    # Records that flag their frame invalid give no message, as asammdf drops them.
    "records flagged invalid": ChannelGroup(frames(5), invalidation_bytes=1, invalid_records=(0, 3)),
    "LIN records flagged invalid": ChannelGroup([LinFrame(0.001 * i, 0x21, b"\x01\x02") for i in range(3)],
                                                invalidation_bytes=2, invalid_records=(1,)),
    "no source, bus event": ChannelGroup(frames(), source=None, flags=2),
    "no source, plain bus event": ChannelGroup([LinFrame(0.004, 0x21, b"\x01\x02")], source=None, flags=6),
    "no source, no flags": ChannelGroup(frames(), source=None),
    "virtual bus channel": ChannelGroup(frames(), virtual_fields=("BusChannel",),
                                        conversions={"BusChannel": Linear(0.0, 2.0)}),
    "virtual identifier": ChannelGroup(frames(), virtual_fields=("ID",),
                                       conversions={"ID": Linear(1.0, 0x700)}),
    # Sorted in time, each record keeps the value its place in the group gives it.
    "virtual identifier, out of order": ChannelGroup(frames()[::-1], virtual_fields=("ID",),
                                                     conversions={"ID": Linear(1.0, 0x700)}),
    "extra components": ChannelGroup(frames(), extra_channels=["CAN_DataFrame.Flags", "CAN_DataFrame.SRR", "Counter"]),
    "extra LIN component": ChannelGroup([LinFrame(0.004, 0x21, b"\x01")], extra_channels=["LIN_Frame.Checksum"]),
}


@pytest.mark.parametrize("name", GROUPS)
@pytest.mark.parametrize("record_id_size", [0, 2])
def test_layouts_read_as_written(write_mdf, name, record_id_size):
    group = GROUPS[name]
    others = [] if record_id_size == 0 else [ChannelGroup([CanErrorFrame(0.0015, error_type=2)])]
    path, built = write_mdf(MdfFile([DataGroup([group] + others, record_id_size=record_id_size)]))
    assert read(path) == truth(built)


def test_virtual_channels_count_records_per_channel_group(write_mdf):
    # Records of two groups interleave; each group's virtual master counts its own.
    first = ChannelGroup(frames(4), master_name="t", master_type=3, conversions={"Timestamp": Linear(0.002, 0.0)})
    second = ChannelGroup([CanRemoteFrame(0.001 + 0.002 * i, 0x200 + i) for i in range(4)],
                          master_name="t", master_type=3, conversions={"Timestamp": Linear(0.002, 0.001)})
    path, built = write_mdf(MdfFile([DataGroup([first, second], record_id_size=1)]))
    mdf = velquin.MdfFile(path)
    expected = truth(built)
    assert [m[0] for m in expected] == pytest.approx([0.001 * i for i in range(8)])
    assert [(m.timestamp, m.id, m.data) for m in mdf.get_iterator()] == expected
    # A second walk starts counting again.
    assert [(m.timestamp, m.id, m.data) for m in mdf.get_iterator()] == expected


NOTES = [
    (ChannelGroup(frames()), []),
    (ChannelGroup([LinErrorEvent(0.001)], source=Source(source_type=1)),
     ["acquisition source is not a bus (source type 1)"]),
    (ChannelGroup([LinErrorEvent(0.001)], source=None), ["no acquisition source and not flagged as bus events"]),
    # A frame's channels by their names, but not its structure.
    (ChannelGroup(frames(), source=None, data_types={"ID": 4}),
     ["no acquisition source and not flagged as bus events, and its channels named 'CAN_DataFrame.*' are no "
      "frame: channel 'CAN_DataFrame.ID' is not an integer"]),
    (ChannelGroup([LinFrame(0.004, 0x21, b"\x01")], source=Source(source_type=1), data_types={"ID": 4}),
     ["acquisition source is not a bus (source type 1), and its channels named 'LIN_Frame.*' are no frame: "
      "channel 'LIN_Frame.ID' is not an integer"]),
    (ChannelGroup(frames(), extra_channels=["LIN_Frame.ID"]),
     ["channels of several bus events (CAN_DataFrame, LIN_Frame)"]),
    (ChannelGroup([LinErrorEvent(0.001)]), ["'LIN_ChecksumError' events are recognised, not decoded"]),
    (ChannelGroup(frames(), master_name="t", master_type=0, master_sync=0),
     ["no time master: every message has time stamp 0"]),
    (ChannelGroup(frames(), data_types={"BusChannel": 2}),
     ["channel 'CAN_DataFrame.BusChannel' has unsupported data type 2 (signed integer, little endian): "
      "read as an unsigned big-endian value"]),
]


@pytest.mark.parametrize("group, causes", NOTES)
def test_each_group_says_why_it_gives_nothing(write_mdf, group, causes):
    path, built = write_mdf(MdfFile([DataGroup([group])]))
    notes = velquin.MdfFile(path)._decode_notes()
    offset = built.data_groups[0].channel_groups[0].block.offset
    events = {group.resolved_kind()} | {name.split(".")[0] for name in group.extra_channels}
    where = f"channel group '{', '.join(sorted(events))}' (##CG at offset {offset:#x}): "
    assert notes == [[where + cause for cause in causes]]


@pytest.mark.parametrize("data_type, named", [
    (3, "3 (signed integer, big endian)"),
    (7, "7 (string, UTF-8)"),
    (16, "16 (complex, big endian)"),
    (200, "200 (a type MDF 4 does not define)"),
])
def test_a_channel_of_a_type_not_read_is_logged_with_the_files_own_values(write_mdf, caplog, data_type, named):
    path, built = write_mdf(MdfFile([DataGroup([ChannelGroup(frames(), data_types={"BusChannel": data_type})])]))
    caplog.set_level(logging.WARNING, logger="velquin")
    list(velquin.MdfFile(path).get_iterator())
    channel = built.data_groups[0].channel_groups[0].channels["CAN_DataFrame.BusChannel"]
    said = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Unsupported channel data type")]
    assert said == [f"Unsupported channel data type: {named} of ##CN at offset {channel.offset:#x} "
                    "('CAN_DataFrame.BusChannel'): read as an unsigned big-endian value"]


BY_NAMES = {
    "CAN_DataFrame": frames(),
    "CAN_RemoteFrame": [CanRemoteFrame(0.002, 0x7DF, dlc=2), CanRemoteFrame(0.003, 0x10, dlc=0)],
    "CAN_ErrorFrame": [CanErrorFrame(0.0015, error_type=2), CanErrorFrame(0.0025, error_type=1)],
    "LIN_Frame": [LinFrame(0.004, 0x21, b"\x01\x02"), LinFrame(0.005, 0x22, b"\x03")],
}


@pytest.mark.parametrize("source, why", [
    (Source(source_type=1), "acquisition source is not a bus (source type 1)"),
    (None, "no acquisition source and not flagged as bus events"),
], ids=["ECU source", "no source, no flags"])
@pytest.mark.parametrize("kind", BY_NAMES)
def test_frames_named_as_such_read_as_their_kind_whatever_the_source(write_mdf, caplog, kind, source, why):
    group = ChannelGroup(BY_NAMES[kind], source=source, flags=0)
    path, built = write_mdf(MdfFile([DataGroup([group])]))
    assert read(path) == truth(built) and len(truth(built)) == len(BY_NAMES[kind])
    caplog.set_level(logging.INFO, logger="velquin")
    mdf = velquin.MdfFile(path)
    offset = built.data_groups[0].channel_groups[0].block.offset
    note = f"channel group '{kind}' (##CG at offset {offset:#x}): {why}: read as {kind} by its channel names"
    assert mdf._decode_notes() == [[note]]
    list(mdf.get_iterator())
    said = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "velquin"]
    assert said == [(logging.INFO, note)]


def test_data_group_causes_are_named_with_the_data_group(write_mdf):
    built = write_mdf(MdfFile([DataGroup([ChannelGroup(frames())])]))[1]
    built.data_groups[0].block.data = bytes([3]) + bytes(7)
    path, _ = write_mdf(built)
    offset = built.data_groups[0].block.offset
    assert velquin.MdfFile(path)._decode_notes() == [
        [f"data group (##DG at offset {offset:#x}): record id size 3 is not 0, 1, 2, 4 or 8"]]


def test_why_is_logged_once_per_group(write_mdf, caplog):
    path, _ = write_mdf(MdfFile([DataGroup([ChannelGroup([LinErrorEvent(0.001)], source=None)]),
                                 DataGroup([ChannelGroup(frames())])]))
    caplog.set_level(logging.WARNING, logger="velquin")
    mdf = velquin.MdfFile(path)
    for _ in range(3):
        list(mdf.get_iterator())
    warnings = [r.getMessage() for r in caplog.records if r.name == "velquin" and r.levelno == logging.WARNING]
    assert len(warnings) == 1 and warnings[0].endswith("no acquisition source and not flagged as bus events")


@pytest.mark.parametrize("invalid_records, said", [((1, 3), True), ((), False)])
def test_skipping_invalid_records_is_said_once_per_group(write_mdf, caplog, invalid_records, said):
    # Writers often reserve invalidation bits they never set: only a skipped record is worth a word.
    path, built = write_mdf(MdfFile([DataGroup([ChannelGroup(frames(5), invalidation_bytes=1,
                                                             invalid_records=invalid_records)])]))
    caplog.set_level(logging.WARNING, logger="velquin")
    mdf = velquin.MdfFile(path)
    for _ in range(2):
        assert len(list(mdf.get_iterator())) == 5 - len(invalid_records)
    mdf.get_data_frame()
    warnings = [r.getMessage() for r in caplog.records if r.name == "velquin" and r.levelno == logging.WARNING]
    offset = built.data_groups[0].block.offset
    expected = f"data group (##DG at offset {offset:#x}): records that set channel 'CAN_DataFrame' invalid give no message"
    assert warnings == ([expected] if said else [])


def test_info_shows_why_per_group(write_mdf):
    path, _ = write_mdf(MdfFile([DataGroup([ChannelGroup(frames())]),
                                 DataGroup([ChannelGroup([LinErrorEvent(0.001)], source=Source(source_type=1))])]))
    result = subprocess.run([sys.executable, "-P", "-m", "velquin", "info", str(path)],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    second = lines.index(next(line for line in lines if line.startswith("  #2")))
    assert lines[second + 1].startswith("       why: channel group 'LIN_ChecksumError' (##CG at offset 0x")
    assert lines[second + 1].endswith("acquisition source is not a bus (source type 1)")
    assert not any("why:" in line for line in lines[:second])


@pytest.mark.parametrize("dlc, data_length, requested", [(3, 0, 3), (12, 0, 8), (3, 5, 5), (0, 0, 0)])
def test_remote_frame_requests_its_dlc_when_no_length_is_logged(write_mdf, dlc, data_length, requested):
    # python-can's MF4Writer logs what a remote frame requests in the DLC alone, DataLength 0.
    group = ChannelGroup([CanRemoteFrame(0.002, 0x7DF, dlc=dlc, data_length=data_length)], layout="pycan",
                         master_name="time", flags=6)
    path, _ = write_mdf(MdfFile([DataGroup([group])]))
    [message] = velquin.MdfFile(path).get_iterator()
    assert (message.dlc, message.data) == (requested, bytes(requested))
