"""velquin export: the messages of several files, in time order, read back by other tools."""
import warnings

import pytest

import mdfwriter  # noqa: E402
import velquin  # noqa: E402
from mdfwriter import (  # noqa: E402
    CanErrorFrame,
    CanFrame,
    CanRemoteFrame,
    ChannelGroup,
    DataGroup,
    LinFrame,
    MdfFile,
)
from velquin import cli  # noqa: E402

START = 1_700_000_000_000_000_000
SECOND = 1_000_000_000


def _log(offset, extended_base):
    data = [
        CanFrame(0.5, 0x123, b"\x01\x02\x03", bus=1),
        CanFrame(1.25, extended_base + 7, bytes(range(8)), ide=True, dir=True, bus=2),
        CanFrame(2.0, 0x7FF, bytes(range(12)), edl=True, brs=True, bus=1),
        CanFrame(3.75, 0x10, b"", bus=1),
    ]
    remote = [CanRemoteFrame(1.0, 0x321, dlc=4, bus=1)]
    errors = [CanErrorFrame(2.5, error_type=2, bus=1)]
    lin = [LinFrame(0.75, 0x21, b"\xaa\xbb")]
    groups = [ChannelGroup(data, payload_size=64), ChannelGroup(remote), ChannelGroup(errors),
              ChannelGroup(lin)]
    return MdfFile([DataGroup([group]) for group in groups], start_time_ns=START + offset * SECOND)


@pytest.fixture
def sources(write_mdf):
    # The second file overlaps the first: the export merges them in time order.
    return [str(write_mdf(_log(offset, base))[0]) for offset, base in ((0, 0x1000), (2, 0x2000))]


def _velquin_messages(sources, kinds=velquin.MessageTypes.CAN_DataFrame
                      | velquin.MessageTypes.CAN_RemoteFrame | velquin.MessageTypes.CAN_ErrorFrame):
    """(time key, message, source) of every message, merged in time order (ties: file order)."""
    timed = []
    for order, source in enumerate(sources):
        mdf = velquin.MdfFile(source)
        for row, message in enumerate(mdf.get_iterator(kinds)):
            timed.append(((mdf.start_time_ns + round(message.timestamp * 1e9), order, row),
                          message, source))
    timed.sort(key=lambda item: item[0])
    return timed


def _frame_fields(message):
    # An error frame has no identifier; readers of some formats mark it extended.
    extended = None if message.is_error_frame else message.is_extended_id
    return (message.arbitration_id, extended, message.is_remote_frame,
            message.is_error_frame, message.is_fd, message.bitrate_switch,
            message.error_state_indicator, bytes(message.data))


# Each python-can format: how closely it keeps times, the channel its python-can reader
# gives for a frame of BusChannel b (None: the candump format names interfaces instead),
# whether it keeps the direction, and whether it holds remote, error and CAN FD frames (TRC
# holds classic data frames only). The files themselves show b: python-can's ASC and BLF
# readers count from 0 and take one off, its TRC reader keeps the file's number.
CAN_FORMATS = {
    "asc": (1e-6, lambda bus: bus - 1, True, True),
    "blf": (1e-6, lambda bus: bus - 1, True, True),
    "log": (1e-6, None, False, True),
    "trc": (1e-3, lambda bus: bus, True, False),
}


def _held_by_trc(message):
    return not (message.is_remote_frame or message.is_error_frame or message.is_fd)


@pytest.mark.parametrize("format", sorted(CAN_FORMATS))
def test_python_can_reads_back_the_same_frames(sources, tmp_path, format):
    can = pytest.importorskip("can")
    tolerance, channel_read, keeps_direction, holds_all = CAN_FORMATS[format]
    out = tmp_path / f"out.{format}"
    assert cli.main(["export", *sources, "--to", str(out)]) == 0  # the format from the suffix
    read = list(can.LogReader(str(out)))
    merged = [message for _, message, _ in _velquin_messages(sources)]
    if not holds_all:
        merged = [message for message in merged if _held_by_trc(message.to_can_message())]
    expected = [message.to_can_message() for message in merged]
    assert [_frame_fields(m) for m in read] == [_frame_fields(m) for m in expected]
    # Some readers give times from the first message on: compare the times relative to it.
    for got, want, message in zip(read, expected, merged):
        assert got.timestamp - read[0].timestamp == pytest.approx(
            want.timestamp - expected[0].timestamp, abs=tolerance)
        if not want.is_remote_frame:
            assert got.dlc == want.dlc
        if channel_read is not None:
            assert got.channel == channel_read(message.channel)
        if keeps_direction:
            assert got.is_rx == want.is_rx


@pytest.mark.parametrize("format, line", [
    ("asc", r"^\s*[\d.]+ (?:CANFD\s+)?(\d+)\s+(?:[RT]x|[0-9A-F]+x?)\s"),
    ("trc", r"^\s*\d+\s+[\d.]+ DT\s+(\d+) "),
    ("log", r"^\([\d.]+\) can(\d+) "),
])
def test_text_formats_name_the_bus_channel_of_the_file(sources, tmp_path, format, line):
    import re

    pytest.importorskip("can")
    out = tmp_path / f"out.{format}"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", velquin.FramesLeftOut)  # TRC leaves the CAN FD frames out
        velquin.export(sources, out, kinds=["CAN_DataFrame"])
    channels = [int(match.group(1)) for text in out.read_text().splitlines()
                if (match := re.match(line, text))]
    expected = [message.channel for _, message, _ in
                _velquin_messages(sources, velquin.MessageTypes.CAN_DataFrame)
                if format != "trc" or not message.is_fd]
    assert channels == expected and set(channels) == {1, 2}


def test_parquet_and_csv_hold_every_message_in_time_order(sources, tmp_path):
    pandas = pytest.importorskip("pandas")
    pytest.importorskip("pyarrow")
    kinds = ["CAN_DataFrame", "CAN_RemoteFrame", "CAN_ErrorFrame", "LIN_Frame"]
    # Every kind by default, LIN frames too.
    velquin.export(sources, tmp_path / "out.parquet")
    velquin.export(sources, tmp_path / "out.csv", "csv", kinds=kinds)
    parquet = pandas.read_parquet(tmp_path / "out.parquet")
    csv = pandas.read_csv(tmp_path / "out.csv", keep_default_na=False, dtype={"DataBytes": str})

    selection = velquin.MessageTypes(0)
    for kind in kinds:
        selection |= velquin.MessageTypes[kind]
    expected = []
    for key, _, source in _velquin_messages(sources, selection):
        expected.append(key[0])
    assert [stamp.value for stamp in parquet["TimeStamp"]] == expected
    assert [pandas.Timestamp(text).value for text in csv["TimeStamp"]] == expected

    truth = sorted(
        ((START + offset * SECOND + round(m.t * SECOND), order, m.kind,
          None if m.kind == "CAN_ErrorFrame" else m.id, m.data)
         for order, offset in enumerate((0, 2))
         for g in _log(offset, (0x1000, 0x2000)[order]).data_groups
         for m in g.channel_groups[0].messages),
        key=lambda row: row[:2],
    )
    assert list(parquet["Kind"]) == [row[2] for row in truth] == list(csv["Kind"])
    # An error frame has no identifier, remote and error frames no payload: null (empty in CSV).
    assert [None if pandas.isna(v) else int(v) for v in parquet["ID"]] == [row[3] for row in truth]
    assert [None if v == "" else int(v) for v in csv["ID"]] == [row[3] for row in truth]
    assert [b"" if b is None else bytes(b) for b in parquet["DataBytes"]] == [row[4] for row in truth]
    assert list(csv["DataBytes"]) == [row[4].hex() for row in truth]
    assert list(parquet.columns[:3]) == ["TimeStamp", "Source", "Kind"]
    assert list(parquet["Source"]) == list(csv["Source"]) == [sources[row[1]] for row in truth]
    # Every column of the batches, in their order, and in CSV the same names.
    batch_columns = velquin.MdfFile(sources[0]).iter_batches(kinds).schema.names
    assert [name for name in parquet.columns if name != "Source"] == batch_columns == [
        name for name in csv.columns if name != "Source"]


@pytest.mark.parametrize(
    "arguments, message",
    [
        (["--format", "asc", "--kind", "LIN_Frame"], "CAN traffic only"),
        (["/nonexistent/*.mf4", "--format", "asc"], "no file matches"),
        ([], "cannot tell the format from the name"),
    ],
)
def test_refusals_say_why(sources, tmp_path, capsys, arguments, message):
    status = cli.main(["export", *sources, *arguments, "--to", str(tmp_path / "out")])
    assert status == 1
    assert message in capsys.readouterr().err


def test_progress_counts_the_bytes_of_the_inputs(sources, tmp_path, capsys):
    import os

    pytest.importorskip("tqdm")
    pytest.importorskip("pyarrow")
    assert cli.main(["export", *sources, "--format", "parquet", "--to", str(tmp_path / "p"),
                     "--progress"]) == 0
    captured = capsys.readouterr()
    total = sum(os.path.getsize(source) for source in sources)
    last = captured.err.replace("\r", "\n").strip().splitlines()[-1]
    from tqdm import tqdm

    assert last.startswith("100%") and f" {tqdm.format_sizeof(total, divisor=1024)}/" in last, last
    assert captured.out == ""


TRC_LEFT_OUT = "left out 2 CAN_RemoteFrame, 2 CAN_ErrorFrame, 2 CAN FD data frames: TRC files cannot hold them"


def test_frames_a_format_cannot_hold_are_counted_on_standard_error(sources, tmp_path, capsys):
    pytest.importorskip("can")
    out = tmp_path / "out.trc"
    assert cli.main(["export", *sources, "--to", str(out)]) == 0
    assert capsys.readouterr().err == f"velquin: {out}: {TRC_LEFT_OUT}\n"


def test_the_export_function_warns_and_logs_what_it_leaves_out(sources, tmp_path, caplog):
    pytest.importorskip("can")
    out = tmp_path / "out.trc"
    with pytest.warns(velquin.FramesLeftOut) as caught:
        velquin.export(sources, out)
    assert [str(warning.message) for warning in caught] == [f"{out}: {TRC_LEFT_OUT}"]
    assert [record.getMessage() for record in caplog.records if record.name == "velquin"] == [
        f"{out}: {TRC_LEFT_OUT}"]


def test_strict_fails_instead_of_leaving_frames_out(sources, tmp_path, capsys):
    pytest.importorskip("can")
    out = tmp_path / "out.trc"
    assert cli.main(["export", *sources, "--to", str(out), "--strict"]) == 1
    error = capsys.readouterr().err
    assert "TRC files cannot hold CAN_RemoteFrame" in error and f"{out} not written" in error
    assert not out.exists()
    assert cli.main(["export", *sources, "--to", str(out), "--strict", "--kind", "CAN_DataFrame"]) == 1
    assert cli.main(["export", *sources, "--to", str(tmp_path / "out.blf"), "--strict"]) == 0


def test_patterns_with_two_stars_match_folders_at_any_depth(write_mdf, tmp_path):
    pandas = pytest.importorskip("pandas")
    pytest.importorskip("pyarrow")
    for folder in ("fleet", "fleet/car1", "fleet/car1/2026-12-14"):
        (tmp_path / folder).mkdir(exist_ok=True)
    for number, folder in enumerate(("fleet", "fleet/car1", "fleet/car1/2026-12-14")):
        write_mdf(_log(number, 0x1000), f"{folder}/log.mf4")
    velquin.export(str(tmp_path / "fleet" / "**" / "*.mf4"), tmp_path / "all.parquet")
    written = pandas.read_parquet(tmp_path / "all.parquet")
    assert sorted(set(written["Source"])) == sorted(
        str(tmp_path / folder / "log.mf4") for folder in ("fleet", "fleet/car1", "fleet/car1/2026-12-14"))


def _timed_file(write_mdf, number, times):
    """A file of one CAN group whose frames come at `times` (ns from START; None: no
    time), in that record order; frame n of file f has ID f * 1000 + n."""
    frames = [CanFrame(float("nan") if at is None else at / SECOND, number * 1000 + row)
              for row, at in enumerate(times)]
    groups = [DataGroup([ChannelGroup(frames)])] if frames else []
    return write_mdf(MdfFile(groups, start_time_ns=START), f"timed{number}.mf4")[0]


def _reference_merge(streams):
    """Every row's ID sorted by (latest time so far in its file, file number, row): a
    file's rows without a time stay where they are in it, behind every time of the others."""
    rows = []
    for number, times in enumerate(streams):
        latest = -1
        for row, at in enumerate(times):
            latest = max(latest, (1 << 63) - 1 if at is None else at)
            rows.append(((latest, number, row), number * 1000 + row))
    return [identifier for _, identifier in sorted(rows)]


@pytest.mark.parametrize("streams, batch_rows", [
    ([[1, 2, 2, 5, None, 7], [2, 2, 3, None], [0, 9]], 2),   # ties, rows without a time
    ([[5, 5, 5, 5], [5, 5], [5]], 1),                          # every time equal
    ([[0, 1, 2], [10, 11], [20]], 2),                          # one file after another
    ([[], [3, 4], []], 1),                                     # files without frames
    ([list(range(0, 300, 3)), list(range(1, 300, 7)), list(range(0, 300, 5))], 16),
])
def test_the_merge_keeps_time_order_and_the_files_order_for_ties(write_mdf, streams, batch_rows):
    pyarrow = pytest.importorskip("pyarrow")
    from velquin._batch_merge import MdfFileStreams, merge_batches

    files = [velquin.MdfFile(_timed_file(write_mdf, number, times)) for number, times in enumerate(streams)]
    counted = [0] * len(files)

    def count(number, rows):
        counted[number] += rows

    try:
        streams_ = MdfFileStreams(files, ["CAN_DataFrame"], {}, batch_rows, count)
        batches = list(merge_batches(streams_, ["A", "B", "A"]))
    finally:
        for mdf in files:
            mdf.close()
    assert all(0 < batch.num_rows <= batch_rows for batch in batches)
    merged = pyarrow.Table.from_batches(batches)
    expected = _reference_merge(streams)
    assert merged.column("ID").to_pylist() == expected
    assert merged.column("Source").to_pylist() == ["ABA"[identifier // 1000] for identifier in expected]
    assert merged.column("Source").type == pyarrow.dictionary(pyarrow.int32(), pyarrow.string())
    assert merged.schema.names[:2] == ["TimeStamp", "Source"]
    assert counted == [len(times) for times in streams]


def test_a_failure_in_the_middle_of_one_file_names_that_file(write_mdf):
    pytest.importorskip("pyarrow")
    from velquin._batch_merge import MdfFileStreams, merge_batches

    files = [velquin.MdfFile(_timed_file(write_mdf, number, range(number, 40, 2))) for number in (0, 1)]
    try:
        batches = merge_batches(MdfFileStreams(files, ["CAN_DataFrame"], {}, 4), ["first.mf4", "second.mf4"])
        next(batches)
        files[1].close()  # its next batch cannot be read
        with pytest.raises(OSError, match=r"closed MdfFile.*while reading second\.mf4"):
            list(batches)
    finally:
        files[0].close()


@pytest.mark.parametrize("format", ["csv", "parquet"])
def test_tables_name_the_direction_as_the_data_frames_do(write_mdf, tmp_path, format):
    pandas = pytest.importorskip("pandas")
    pytest.importorskip("pyarrow")
    frames = [CanFrame(0.1, 0x1, b"\x01", dir=True), CanFrame(0.2, 0x2, b"\x02"), CanFrame(0.3, 0x3, b"", dir=True)]
    path, _ = write_mdf(MdfFile([DataGroup([ChannelGroup(frames)])]))
    out = tmp_path / f"out.{format}"
    velquin.export([str(path)], out, format)
    table = pandas.read_csv(out) if format == "csv" else pandas.read_parquet(out)
    assert "Rx" not in table.columns
    assert list(table["Dir"]) == list(velquin.MdfFile(path).get_data_frame()["Dir"]) == [True, False, True]


@pytest.mark.parametrize("kinds, written", [
    ("LIN_Frame", {"LIN_Frame"}),
    (velquin.MessageTypes.CAN_ErrorFrame | velquin.MessageTypes.LIN_Frame, {"CAN_ErrorFrame", "LIN_Frame"}),
    ([velquin.MessageTypes.CAN_RemoteFrame, "LIN_Frame"], {"CAN_RemoteFrame", "LIN_Frame"}),
    (4, {"CAN_ErrorFrame"}),
    (("CAN_DataFrame", "CAN_DataFrame"), {"CAN_DataFrame"}),
], ids=["a name", "a combination", "a list of both", "an int", "a name twice"])
def test_kinds_are_taken_as_get_iterator_takes_them(sources, tmp_path, kinds, written):
    pandas = pytest.importorskip("pandas")
    pytest.importorskip("pyarrow")
    velquin.export(sources, tmp_path / "out.csv", "csv", kinds=kinds)
    assert set(pandas.read_csv(tmp_path / "out.csv")["Kind"]) == written


@pytest.mark.parametrize("kinds, error", [("CAN", ValueError), (["LIN_Frame", "lin"], ValueError), ([1.5], TypeError)])
def test_kinds_that_name_no_kind_are_refused(sources, tmp_path, kinds, error):
    with pytest.raises(error):
        velquin.export(sources, tmp_path / "out.csv", "csv", kinds=kinds)
    assert not (tmp_path / "out.csv").exists()


def _text_columns(batch, pyarrow, numpy):
    """The batch with its times and binary values as the text CSV holds them, made
    independently of the core: numpy's ISO text with "+00:00", Python's hex."""
    arrays = []
    for field, column in zip(batch.schema, batch.columns):
        if pyarrow.types.is_timestamp(field.type):
            nanoseconds = numpy.array([0 if v is None else v for v in column.cast("int64").to_pylist()],
                                      dtype="datetime64[ns]")
            texts = [f"{text}+00:00" for text in numpy.datetime_as_string(nanoseconds, unit="ns")]
            column = pyarrow.array([None if v is None else t for v, t in zip(column.to_pylist(), texts)],
                                   pyarrow.string())
        elif pyarrow.types.is_binary(field.type) or pyarrow.types.is_large_binary(field.type):
            column = pyarrow.array([None if v is None else v.hex() for v in column.to_pylist()], pyarrow.string())
        arrays.append(column)
    return pyarrow.RecordBatch.from_arrays(arrays, names=batch.schema.names)


def _edge_batch(pyarrow):
    times = [-(1 << 63) + 1, -1, 0, 1, 86_399_999_999_999, START + 500_000_000, None, (1 << 63) - 1,
             951_782_400_000_000_000]  # the first and last nanosecond, around 1970, 2000-02-29
    rows = len(times)

    def cycle(values):
        return [values[n % len(values)] for n in range(rows)]

    sources = pyarrow.DictionaryArray.from_arrays(
        pyarrow.array(cycle([0, 1, None, 2]), pyarrow.int32()),
        pyarrow.array(['/logs/a.mf4', 'say "hi", then\nleave', None]))
    return pyarrow.record_batch({
        "TimeStamp": pyarrow.array(times, pyarrow.timestamp("ns", tz="UTC")),
        "Source": sources,
        "Kind": pyarrow.DictionaryArray.from_arrays(pyarrow.array(cycle([0, 1]), pyarrow.int8()),
                                                    pyarrow.array(["CAN_DataFrame", "LIN_Frame"])),
        "Small": pyarrow.array(cycle([-128, 127, None, 0]), pyarrow.int8()),
        "Wide": pyarrow.array(cycle([(1 << 64) - 1, 0, None]), pyarrow.uint64()),
        "Signed": pyarrow.array(cycle([-(1 << 63), (1 << 63) - 1, None]), pyarrow.int64()),
        "ID": pyarrow.array(cycle([0x1FFFFFFF, 7, None]), pyarrow.uint32()),
        "Flag": pyarrow.array(cycle([True, False, None]), pyarrow.bool_()),
        "Text": pyarrow.array(cycle(["", None, 'a "quote"', "ünï", ",\r\n"]), pyarrow.large_string()),
        "DataBytes": pyarrow.array(cycle([b"", None, b"\x00\xff\x10", bytes(range(64))]), pyarrow.binary()),
        "Large": pyarrow.array(cycle([b"\xab", None]), pyarrow.large_binary()),
    })


@pytest.mark.parametrize("rows", [slice(None), slice(1, 7), slice(3, 4), slice(2, 2)],
                         ids=["whole", "sliced", "one row", "no row"])
@pytest.mark.parametrize("header", [True, False])
def test_csv_text_is_pyarrows_text_of_the_same_values(rows, header):
    pyarrow = pytest.importorskip("pyarrow")
    import pyarrow.csv
    numpy = pytest.importorskip("numpy")
    from velquin._export_writers import _csv_text

    batch = _edge_batch(pyarrow)
    batch = batch.slice(rows.start or 0, (rows.stop or batch.num_rows) - (rows.start or 0))
    sink = pyarrow.BufferOutputStream()
    pyarrow.csv.write_csv(_text_columns(batch, pyarrow, numpy), sink,
                          write_options=pyarrow.csv.WriteOptions(include_header=header))
    assert _csv_text(batch, header) == sink.getvalue().to_pybytes()


def test_csv_text_refuses_what_it_cannot_write_and_says_which_column():
    pyarrow = pytest.importorskip("pyarrow")
    from velquin._export_writers import _csv_text

    floats = pyarrow.record_batch({"ID": pyarrow.array([1], pyarrow.uint32()),
                                   "Value": pyarrow.array([0.5])})
    with pytest.raises(ValueError, match="column Value: a type"):
        _csv_text(floats, True)
    # An index pyarrow was told not to check: the text must not read outside the dictionary.
    beyond = pyarrow.DictionaryArray.from_arrays(pyarrow.array([0, 5], pyarrow.int32()),
                                                 pyarrow.array(["a"]), safe=False)
    with pytest.raises(ValueError, match="column Source: an index outside its dictionary"):
        _csv_text(pyarrow.record_batch({"Source": beyond}), False)
