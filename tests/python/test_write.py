"""Writing MDF 4 bus logs: what velquin writes it reads back frame for frame, from its own
files, its tables, python-can messages and other tools' logs; the output appears whole or
not at all; bad input is refused with a reason; a writer killed halfway leaves a file that
reads up to its last complete block."""
import datetime
import os
import signal
import subprocess
import sys
import textwrap

import pytest

import velquin
from velquin.cli import main

can = pytest.importorskip("can")

START = 1_700_000_000_123_456_789
# Fixture files with bus frames of every kind and layout the reader knows.
BUS_FIXTURES = ["sorted_can.mf4", "sorted_can_multi.mf4", "sorted_can_fd.mf4", "sorted_can_fd_sd.mf4",
                "lin.mf4", "conversions.mf4", "unsorted_can.mf4", "unsorted_can_fd_vlsd.mf4",
                "unsorted_rid2.mf4", "text_comment.mf4"]


def frames_of(path, **options):
    """Every frame of a file as (absolute ns, kind, and every field the messages carry)."""
    with velquin.MdfFile(path, **options) as mdf:
        start = mdf.start_time_ns
        return [(start + round(m.timestamp * 1e9), m.kind.name, m.channel, m.arbitration_id, m.is_extended_id,
                 m.is_rx, m.is_fd, m.bitrate_switch, m.error_state_indicator, m.dlc, bytes(m.data),
                 getattr(m, "error_type", None))
                for m in mdf.get_iterator()]


def tables_of(path):
    with velquin.MdfFile(path) as mdf:
        return [mdf.get_data_frame(payload="bytes"), mdf.get_data_frame_can_remote(payload="bytes"),
                mdf.get_data_frame_can_error(payload="bytes"), mdf.get_data_frame_lin(payload="bytes")]


def pycan_message(time, identifier, data=b"", channel=1, **flags):
    return can.Message(timestamp=time, arbitration_id=identifier, data=data, channel=channel, **flags)


def mixed_messages():
    messages = [pycan_message(1700000000.25 + i * 0.001, 0x100 + i % 7, bytes([i % 256]) * (i % 9),
                              channel=1 + i % 2, is_extended_id=i % 3 == 0, is_rx=i % 4 != 0)
                for i in range(300)]
    messages += [
        pycan_message(1700000001.0, 0x1ABCDEF, bytes(range(64)), is_fd=True, bitrate_switch=True,
                      error_state_indicator=True, is_extended_id=True),
        pycan_message(1700000001.1, 0x7FF, bytes(range(12)), channel=2, is_fd=True),
        pycan_message(1700000001.2, 0x55, is_remote_frame=True, dlc=3, channel=2, is_extended_id=False),
        pycan_message(1700000001.3, 0, is_error_frame=True, channel=2, is_extended_id=False),
    ]
    return messages


def same_frames(sent, read):
    """python-can messages against what velquin read back (to_can_message())."""
    assert len(read) == len(sent)
    for a, b in zip(sent, read):
        assert a.equals(b, timestamp_delta=1e-6, check_channel=True), (a, b)


@pytest.mark.parametrize("compress, through", [(False, "core"), (True, "core"), (True, "messages")])
@pytest.mark.parametrize("name", BUS_FIXTURES)
def test_converted_file_reads_back_bit_for_bit(fixture_dir, tmp_path, name, compress, through):
    source = fixture_dir / name
    out = tmp_path / "copy.mf4"
    sources = [source]
    if through == "messages":  # a log among the sources: merged message by message
        empty = tmp_path / "empty.asc"
        can.ASCWriter(str(empty)).stop()
        sources.append(empty)
    count = velquin.convert(sources, out, compress=compress)
    expected = frames_of(source)
    assert count == len(expected)
    assert frames_of(out) == expected
    for want, got in zip(tables_of(source), tables_of(out)):
        assert got.equals(want)
    with velquin.MdfFile(source) as mdf, velquin.MdfFile(out) as copy:
        assert copy.get_metadata() == mdf.get_metadata()
        assert copy._live()._time_offsets() == mdf._live()._time_offsets()


def test_file_in_an_encrypted_compressed_container_converts(fixture_dir, tmp_path):
    import containers

    plain = (fixture_dir / "sorted_can_multi.mf4").read_bytes()
    wrapped = tmp_path / "wrapped.gf"
    wrapped.write_bytes(containers.encrypted_container(containers.compressed_container(plain), b"secret"))
    out = tmp_path / "out.mf4"
    velquin.convert([wrapped], out, passwords={"default": "secret"})
    assert frames_of(out) == frames_of(fixture_dir / "sorted_can_multi.mf4")


def test_python_can_messages_read_back_with_every_flag(tmp_path):
    messages = mixed_messages()
    out = tmp_path / "out.mf4"
    assert velquin.write_mdf(out, messages, metadata={"vehicle": "A1", "run": {"number": 7}}) == len(messages)
    with velquin.MdfFile(out) as mdf:
        read = [m.to_can_message() for m in mdf.get_iterator()]
        assert mdf.start_time_ns == 1700000000250000000
        assert mdf.get_metadata()["HDcomment.vehicle"]["value_raw"] == "A1"
        assert mdf.get_metadata()["HDcomment.run.number"]["value_raw"] == "7"
    # velquin's error frames carry no identifier flag.
    read[-1].is_extended_id = messages[-1].is_extended_id
    same_frames(messages, read)


def test_tables_write_back_to_the_same_tables(fixture_dir, tmp_path):
    pandas = pytest.importorskip("pandas")
    pyarrow = pytest.importorskip("pyarrow")
    source = fixture_dir / "sorted_can_fd.mf4"
    with velquin.MdfFile(source) as mdf:
        frame = mdf.get_data_frame(payload="bytes")
        start = mdf.start_time_ns
    shuffled = frame.iloc[::-1]  # a table is put in time order
    velquin.write_mdf(tmp_path / "pandas.mf4", shuffled, start_time=start)
    table = pyarrow.Table.from_pandas(frame.reset_index())
    table = table.set_column(0, "TimeStamp", table.column("TimeStamp").cast(pyarrow.timestamp("ns", "UTC")))
    velquin.write_mdf(tmp_path / "arrow.mf4", table.to_batches(max_chunksize=7), start_time=start)
    for name in ("pandas.mf4", "arrow.mf4"):
        with velquin.MdfFile(tmp_path / name) as mdf:
            pandas.testing.assert_frame_equal(mdf.get_data_frame(payload="bytes"), frame)


@pytest.mark.parametrize("name", ["sorted_can_multi.mf4", "lin.mf4", "sorted_can_fd.mf4"])
def test_the_readers_batches_of_every_kind_write_back_bit_for_bit(fixture_dir, tmp_path, name):
    pytest.importorskip("pyarrow")
    source = fixture_dir / name
    every = velquin.MessageTypes(15)
    with velquin.MdfFile(source) as mdf:
        batches = mdf.iter_batches(every, batch_rows=5)
        velquin.write_mdf(tmp_path / "out.mf4", batches, start_time=mdf.start_time_ns)
    assert frames_of(tmp_path / "out.mf4") == frames_of(source)
    for want, got in zip(tables_of(source), tables_of(tmp_path / "out.mf4")):
        assert got.equals(want)


def test_arrow_kind_column_spreads_frames_over_kinds(tmp_path):
    pyarrow = pytest.importorskip("pyarrow")
    table = pyarrow.table({
        "TimeStamp": pyarrow.array([START + i for i in range(4)], pyarrow.timestamp("ns", "UTC")),
        "Kind": ["CAN_DataFrame", "LIN_Frame", "CAN_RemoteFrame", "CAN_DataFrame"],
        "BusChannel": pyarrow.array([1, 2, 1, 3], pyarrow.uint8()),
        "ID": pyarrow.array([0x10, 0x21, 0x30, 0x40], pyarrow.uint32()),
        "DataLength": pyarrow.array([2, 1, 4, 20], pyarrow.uint8()),
        "EDL": [False, False, False, True],
        "DataBytes": [b"\x01\x02", b"\x03", None, bytes(range(20))],
    })
    velquin.write_mdf(tmp_path / "out.mf4", table)
    got = frames_of(tmp_path / "out.mf4")
    assert [(f[0], f[1], f[2], f[3], f[9]) for f in got] == [
        (START, "CAN_DataFrame", 1, 0x10, 2),
        (START + 1, "LIN_Frame", 2, 0x21, 1),
        (START + 2, "CAN_RemoteFrame", 1, 0x30, 4),  # the length a remote frame asks for
        (START + 3, "CAN_DataFrame", 3, 0x40, 20),
    ]
    assert [got[i][10] for i in (0, 1, 3)] == [b"\x01\x02", b"\x03", bytes(range(20))]


@pytest.mark.parametrize("frames, why", [
    ([pycan_message(2.0, 1), pycan_message(1.0, 2)], "time order"),
    ([pycan_message(1.0, 1, bytes(65), is_fd=True)], "more bytes"),
])
def test_bad_frames_are_refused_and_nothing_is_left(tmp_path, frames, why):
    out = tmp_path / "out.mf4"
    with pytest.raises(velquin.MdfError) as refused:
        velquin.write_mdf(out, frames)
    assert why in refused.value.reason
    assert os.listdir(tmp_path) == []


def test_unknown_kind_in_a_table_is_refused(tmp_path):
    pyarrow = pytest.importorskip("pyarrow")
    table = pyarrow.table({"TimeStamp": pyarrow.array([START], pyarrow.timestamp("ns", "UTC")),
                           "Kind": ["FlexRay_Frame"]})
    with pytest.raises(ValueError, match="FlexRay_Frame"):
        velquin.write_mdf(tmp_path / "out.mf4", table)


def test_writer_never_replaces_a_source_and_keeps_an_old_file_on_failure(fixture_dir, tmp_path):
    source = tmp_path / "in.mf4"
    source.write_bytes((fixture_dir / "sorted_can.mf4").read_bytes())
    with pytest.raises(ValueError, match="over one of its sources"):
        velquin.convert([source], source)
    out = tmp_path / "out.mf4"
    out.write_bytes(b"old")
    with pytest.raises(RuntimeError):
        with velquin.MdfWriter(out) as writer:
            writer.write(pycan_message(1.0, 1))
            raise RuntimeError("stop")
    assert out.read_bytes() == b"old"
    assert sorted(os.listdir(tmp_path)) == ["in.mf4", "out.mf4"]


LOG_WRITERS = {"asc": "ASCWriter", "blf": "BLFWriter", "trc": "TRCWriter", "log": "CanutilsLogWriter"}
LOG_READERS = {"asc": "ASCReader", "blf": "BLFReader", "trc": "TRCReader", "log": "CanutilsLogReader"}


def log_messages(suffix):
    messages = [pycan_message(1700000000.5 + i * 0.0015, 0x100 + i, bytes([i]) * (1 + i % 8),
                              channel=i % 2, is_extended_id=i % 5 == 0, is_rx=i % 3 != 0) for i in range(40)]
    if suffix in ("asc", "blf", "log"):
        messages.append(pycan_message(1700000000.6, 0x123, bytes(range(16)), channel=1, is_fd=True,
                                      bitrate_switch=True))
        messages.append(pycan_message(1700000000.61, 0x321, channel=0, is_remote_frame=True, dlc=2))
    return messages


def write_log(path, messages):
    writer = getattr(can, LOG_WRITERS[path.suffix[1:]])(str(path))
    for message in messages:
        writer.on_message_received(message)
    writer.stop()


def read_log(path):
    options = {"relative_timestamp": False} if path.suffix == ".asc" else {}
    reader = getattr(can, LOG_READERS[path.suffix[1:]])(str(path), **options)
    messages = list(reader)
    reader.stop()
    return messages


@pytest.mark.parametrize("suffix", sorted(LOG_WRITERS))
def test_log_converted_and_exported_back_gives_the_same_frames(tmp_path, suffix):
    original = tmp_path / f"in.{suffix}"
    write_log(original, log_messages(suffix))
    converted = tmp_path / "out.mf4"
    assert main(["convert", str(original), "--to", str(converted)]) == 0
    back = tmp_path / f"back.{suffix}"
    velquin.export([converted], back)
    before, after = read_log(original), read_log(back)
    assert len(after) == len(before) > 0
    for a, b in zip(before, after):
        assert a.equals(b, timestamp_delta=1e-6, check_channel=True), (a, b)


def test_convert_merges_sources_in_time_order_ties_in_the_order_given(fixture_dir, tmp_path):
    log = tmp_path / "in.asc"
    write_log(log, [pycan_message(1700000000.5, 0x700, b"\x01", channel=0),
                    pycan_message(1700000000.5 + 1e-3, 0x701, b"\x02", channel=0)])
    other = tmp_path / "other.asc"
    write_log(other, [pycan_message(1700000000.5, 0x600, b"\x03", channel=1)])
    out = tmp_path / "out.mf4"
    velquin.convert([other, log], out)
    assert [(f[3], f[2]) for f in frames_of(out)] == [(0x600, 2), (0x700, 1), (0x701, 1)]
    velquin.convert([fixture_dir / "sorted_can.mf4", fixture_dir / "sorted_can_multi.mf4", log], out)
    merged = sorted(frames_of(fixture_dir / "sorted_can.mf4") + frames_of(fixture_dir / "sorted_can_multi.mf4"),
                    key=lambda f: f[0])
    from_log = {(0x700, b"\x01"), (0x701, b"\x02")}
    assert [f for f in frames_of(out) if (f[3], f[10]) not in from_log] == merged


@pytest.mark.parametrize("options, keep", [
    ({"channels": [2]}, lambda f: f[2] == 2),
    ({"ids": [0x123, 0x1FFFFFFF]}, lambda f: f[3] in (0x123, 0x1FFFFFFF)),
    ({"ids": [range(0x100, 0x200)]}, lambda f: 0x100 <= f[3] < 0x200),
    ({"kinds": ["CAN_RemoteFrame", "CAN_ErrorFrame"]}, lambda f: f[1] in ("CAN_RemoteFrame", "CAN_ErrorFrame")),
    ("middle", None),
])
@pytest.mark.parametrize("with_log", [False, True])
def test_convert_filters(fixture_dir, tmp_path, options, keep, with_log):
    source = fixture_dir / "sorted_can_multi.mf4"
    frames = frames_of(source)
    if options == "middle":
        start, end = frames[len(frames) // 3][0], frames[2 * len(frames) // 3][0]
        options = {"start": start, "end": datetime.datetime.fromtimestamp(end / 1e9, datetime.timezone.utc)}
        end = options["end"].timestamp() * 1e9
        keep = lambda f: start <= f[0] < end  # noqa: E731
    sources = [source]
    if with_log:  # the same filters on the path that merges message by message
        empty = tmp_path / "empty.asc"
        write_log(empty, [])
        sources.append(empty)
    out = tmp_path / "out.mf4"
    velquin.convert(sources, out, **options)
    kept = [f for f in frames if keep(f)]
    assert 0 < len(kept) < len(frames)
    assert frames_of(out) == kept


def test_convert_command_takes_the_filters_of_the_other_commands(fixture_dir, tmp_path):
    source = fixture_dir / "sorted_can_multi.mf4"
    out = tmp_path / "out.mf4"
    assert main(["convert", str(source), "--to", str(out), "--compress", "--channel", "1,2",
                 "--id", "0x100-0x1ff", "--kind", "CAN_DataFrame"]) == 0
    kept = [f for f in frames_of(source) if f[1] == "CAN_DataFrame" and f[2] in (1, 2) and 0x100 <= f[3] < 0x200]
    assert 0 < len(kept) < len(frames_of(source))
    assert frames_of(out) == kept
    assert main(["export", str(source), "--to", str(out)]) == 0  # export --format mf4 from the name
    assert frames_of(out) == frames_of(source)


KILLED_WRITER = textwrap.dedent("""
    import os, sys, can, velquin
    with velquin.MdfWriter(sys.argv[1], compress=True) as writer:
        for i in range(10 ** 9):
            writer.write(can.Message(timestamp=1700000000 + i * 1e-4, arbitration_id=i % 2048,
                                     data=(i % 2 ** 64).to_bytes(8, "little"), channel=1))
            if i == 120_000:
                writer.flush()
                print("flushed", flush=True)
""")


def test_writer_killed_halfway_leaves_a_file_readable_up_to_its_last_complete_block(tmp_path):
    out = tmp_path / "out.mf4"
    environment = dict(os.environ)
    child = subprocess.Popen([sys.executable, "-c", KILLED_WRITER, str(out)], stdout=subprocess.PIPE,
                             env=environment, text=True)
    try:
        assert child.stdout.readline().strip() == "flushed"
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    assert not out.exists()  # never in place unfinished
    (left,) = [p for p in tmp_path.iterdir() if p.name.endswith("out.mf4")]
    assert left.read_bytes()[:8] == b"UnFinMF "
    frames = frames_of(left)
    assert len(frames) > 120_000
    assert [f[3] for f in frames[:5000]] == [i % 2048 for i in range(5000)]
    assert frames[120_000][10] == (120_000).to_bytes(8, "little")
