"""MdfFile as Arrow: to_arrow, iter_batches, the PyCapsule stream and what
pyarrow, Polars and DuckDB read from it, against the DataFrames and the
iterator of the same files."""
import datetime
import gc
import os

import pytest

import velquin
from velquin import MessageTypes

pa = pytest.importorskip("pyarrow")
pandas = pytest.importorskip("pandas")

# kind, DataFrame method
KINDS = {
    "CAN_DataFrame": "get_data_frame_can",
    "CAN_RemoteFrame": "get_data_frame_can_remote",
    "CAN_ErrorFrame": "get_data_frame_can_error",
    "LIN_Frame": "get_data_frame_lin",
}

# files in time order, groups out of order, unsorted, unfinished, empty
FILES = [
    "sorted_can", "sorted_can_fd", "sorted_can_multi", "lin", "out_of_order_groups", "unsorted_can",
    "unsorted_can_fd_vlsd", "unsorted_rid2", "unfinished_two_groups", "empty",
]


def exact_times(mdf, kind):
    start = mdf.start_time_ns
    return [start + round(message.timestamp * 1e9) for message in mdf.get_iterator(MessageTypes[kind])]


def times_ns(table):
    return table.column("TimeStamp").cast(pa.int64()).to_pylist()


def assert_same_rows_as_data_frame(table, mdf, kind):
    frame = getattr(mdf, KINDS[kind])(payload="bytes")
    assert table.column_names == ["TimeStamp"] + list(frame.columns)
    assert table.schema.field("TimeStamp").type == pa.timestamp("ns", tz="UTC")
    assert times_ns(table) == exact_times(mdf, kind)
    # The DataFrame's index is the same time to the nearest microsecond.
    assert [(ns + 500) // 1000 for ns in times_ns(table)] == frame.index.asi8.tolist()
    for name in frame.columns:
        if name == "DataBytes":
            assert table.schema.field(name).type == pa.binary()
        else:
            assert table.schema.field(name).type == pa.from_numpy_dtype(frame[name].dtype), name
        assert table.column(name).to_pylist() == frame[name].tolist(), name


@pytest.mark.parametrize("name", FILES)
@pytest.mark.parametrize("kind", KINDS)
def test_to_arrow_holds_the_rows_of_the_data_frame(fixture_dir, name, kind):
    with velquin.MdfFile(fixture_dir / f"{name}.mf4") as mdf:
        assert_same_rows_as_data_frame(mdf.to_arrow(kind), mdf, kind)


@pytest.mark.parametrize("name", ["sorted_can_multi", "unsorted_can", "unfinished_two_groups"])
def test_several_kinds_merge_in_time_order_with_nulls_where_a_kind_lacks_a_field(fixture_dir, name):
    with velquin.MdfFile(fixture_dir / f"{name}.mf4") as mdf:
        table = mdf.to_arrow(MessageTypes)
        messages = list(mdf.get_iterator())
        start = mdf.start_time_ns
    assert table.column_names[:2] == ["TimeStamp", "Kind"]
    assert table.column("Kind").type == pa.dictionary(pa.int8(), pa.string())
    assert table.column("Kind").to_pylist() == [m.kind.name for m in messages]
    assert times_ns(table) == [start + round(m.timestamp * 1e9) for m in messages]
    rows = table.to_pylist()
    for row, message in zip(rows, messages):
        is_error = message.kind is MessageTypes.CAN_ErrorFrame
        assert row["BusChannel"] == message.channel
        assert row["ID"] == (None if is_error else message.id)
        assert row["ErrorType"] is None if not is_error else row["ErrorType"] is not None
        with_payload = message.kind in (MessageTypes.CAN_DataFrame, MessageTypes.LIN_Frame)
        assert row["DataBytes"] == (bytes(message.data) if with_payload else None)
        assert (row["ReceivedDataBytesCount"] is None) == (message.kind is not MessageTypes.LIN_Frame)


@pytest.mark.parametrize("kinds", [
    MessageTypes.CAN_ErrorFrame | MessageTypes.LIN_Frame,
    int(MessageTypes.CAN_ErrorFrame | MessageTypes.LIN_Frame),
    ["CAN_ErrorFrame", "LIN_Frame"],
    ("LIN_Frame", MessageTypes.CAN_ErrorFrame),
])
def test_kinds_are_members_ints_or_names(fixture_dir, kinds):
    with velquin.MdfFile(fixture_dir / "unfinished_two_groups.mf4") as mdf:
        expected = mdf.to_arrow(MessageTypes.CAN_ErrorFrame | MessageTypes.LIN_Frame)
        assert expected.num_rows > 0
        assert mdf.to_arrow(kinds).equals(expected)
        assert mdf.to_arrow("LIN_Frame").equals(mdf.to_arrow(MessageTypes.LIN_Frame))


@pytest.mark.parametrize("call, error", [
    (lambda mdf: mdf.to_arrow("CAN_Frame"), TypeError),
    (lambda mdf: mdf.to_arrow(0), ValueError),
    (lambda mdf: mdf.to_arrow([]), ValueError),
    (lambda mdf: mdf.to_arrow(1.5), TypeError),
    (lambda mdf: mdf.iter_batches(batch_rows=0), ValueError),
    (lambda mdf: mdf.iter_batches(batch_rows=1 << 25), ValueError),
    (lambda mdf: mdf.to_arrow(channels=[256]), ValueError),
    (lambda mdf: mdf.to_arrow(ids="0x100"), TypeError),
    (lambda mdf: mdf.to_arrow(start="today"), TypeError),
])
def test_bad_arguments_are_refused(fixture_dir, call, error):
    with velquin.MdfFile(fixture_dir / "sorted_can.mf4") as mdf:
        with pytest.raises(error):
            call(mdf)


@pytest.mark.parametrize("batch_rows", [1, 5, 65536])
@pytest.mark.parametrize("name", ["sorted_can_multi", "unsorted_can_fd_vlsd", "empty"])
def test_iter_batches_streams_the_same_rows_in_batches_of_at_most_batch_rows(fixture_dir, name, batch_rows):
    with velquin.MdfFile(fixture_dir / f"{name}.mf4") as mdf:
        reader = mdf.iter_batches(MessageTypes, batch_rows=batch_rows)
        assert isinstance(reader, pa.RecordBatchReader)
        batches = list(reader)
        whole = mdf.to_arrow(MessageTypes)
    assert all(1 <= batch.num_rows <= batch_rows for batch in batches)
    assert all(batch.num_rows == batch_rows for batch in batches[:-1])
    assert pa.Table.from_batches(batches, schema=whole.schema).equals(whole)


def test_batches_made_ready_ahead_hold_the_same_rows(write_mdf):
    # Full batches of 16384 rows and more are made ready on another thread.
    from mdfwriter import CanFrame, ChannelGroup, DataGroup, MdfFile

    frames = [CanFrame(i * 1e-4, i & 0x7FF, bytes([i & 0xFF] * (1 + i % 8))) for i in range(40000)]
    path, _ = write_mdf(MdfFile([DataGroup([ChannelGroup(frames)])]))
    with velquin.MdfFile(path) as mdf:
        batches = list(mdf.iter_batches(batch_rows=16384))
        assert [batch.num_rows for batch in batches] == [16384, 16384, 7232]
        table = pa.Table.from_batches(batches)
        assert_same_rows_as_data_frame(table, mdf, "CAN_DataFrame")


def test_a_time_that_is_no_number_keeps_the_other_rows_in_time_order(write_mdf):
    # The NaN in front of the first group's frames must not hold them back
    # behind the second group's.
    from mdfwriter import CanFrame, ChannelGroup, DataGroup, MdfFile

    path, _ = write_mdf(MdfFile([
        DataGroup([ChannelGroup([CanFrame(t, 0x200 + i) for i, t in enumerate([float("nan"), 0.002, 0.004])])]),
        DataGroup([ChannelGroup([CanFrame(0.001 * i, 0x100 + i) for i in range(8)])]),
    ]))
    with velquin.MdfFile(path) as mdf:
        table = mdf.to_arrow()
    times = [t.value for t in table.column("TimeStamp").to_pylist() if t is not None]
    assert table.column("TimeStamp").null_count == 1
    assert len(times) == 10 and times == sorted(times)


def test_every_consumer_of_the_capsule_reads_the_can_data_frames(fixture_dir):
    with velquin.MdfFile(fixture_dir / "sorted_can_fd.mf4") as mdf:
        expected = mdf.to_arrow()
        assert_same_rows_as_data_frame(expected, mdf, "CAN_DataFrame")
        assert pa.table(mdf).equals(expected)
        assert pa.RecordBatchReader.from_stream(mdf).read_all().equals(expected)


@pytest.mark.skipif(os.environ.get("VELQUIN_LEAK_CHECK") == "1",
                    reason="Polars' allocator threads stay for the life of the process, and "
                           "LeakSanitizer's stop-the-world check at the end of the suite crashed "
                           "on them; the normal suite runs this")
def test_polars_reads_the_rows_without_copying_the_payload(fixture_dir):
    polars = pytest.importorskip("polars")
    with velquin.MdfFile(fixture_dir / "sorted_can_fd.mf4") as mdf:
        expected = mdf.to_arrow()
        # polars.from_arrow makes a stream into one struct Series, whatever its source.
        frames = (polars.DataFrame(mdf), mdf.to_polars(), polars.from_arrow(expected),
                  polars.from_arrow(mdf).struct.unnest())
        for frame in frames:
            assert frame.columns == expected.column_names
            assert frame["TimeStamp"].dtype == polars.Datetime("ns", "UTC")
            assert frame.to_arrow().cast(expected.schema).equals(expected)
    # Polars keeps binary values as views; those longer than a view holds
    # point into the buffer the core filled, which it shares.
    ours = expected.column("DataBytes").chunks[0].buffers()[2]
    assert any(len(value) > 12 for value in expected.column("DataBytes").to_pylist())
    views = polars.from_arrow(expected)["DataBytes"].to_arrow(compat_level=polars.CompatLevel.newest())
    data = [buffer for buffer in views.buffers()[2:] if buffer is not None]
    assert data and all(ours.address <= buffer.address < ours.address + ours.size for buffer in data)


def test_duckdb_queries_the_file_by_name(fixture_dir):
    duckdb = pytest.importorskip("duckdb")
    # One thread: by default DuckDB starts several threads per core and keeps them for the life of the
    # process, so many that LeakSanitizer's stop-the-world at the end of the sanitized suite crashed.
    database = duckdb.connect(config={"threads": 1})
    with velquin.MdfFile(fixture_dir / "unsorted_can.mf4") as mdf:
        expected = mdf.to_arrow()
        got = database.sql("select * from mdf").arrow()
        if isinstance(got, pa.RecordBatchReader):
            got = got.read_all()
        assert got.cast(expected.schema).equals(expected)
        [(count, smallest)] = database.sql("select count(*), min(ID) from mdf where DataLength > 0").fetchall()
    database.close()
    lengths = expected.column("DataLength").to_pylist()
    ids = [i for i, n in zip(expected.column("ID").to_pylist(), lengths) if n > 0]
    assert (count, smallest) == (len(ids), min(ids))


# ---------------------------------------------------------------------------
# Filters

def filtered(table, keep):
    return [row for row in table.to_pylist() if keep(row)]


@pytest.mark.parametrize("name", ["sorted_can_multi", "out_of_order_groups", "unsorted_can"])
def test_filters_keep_exactly_the_rows_they_select(fixture_dir, name):
    with velquin.MdfFile(fixture_dir / f"{name}.mf4") as mdf:
        whole = mdf.to_arrow(MessageTypes)
        start = mdf.start_time_ns
        ns = times_ns(whole)
        middle = sorted(ns)[len(ns) // 2]
        some_ids = sorted({i for i in whole.column("ID").to_pylist() if i is not None})[:2]
        first_id = whole.column("ID").to_pylist()[0]
        as_datetime = datetime.datetime.fromtimestamp(middle // 1000 / 1e6, datetime.timezone.utc)
        cases = [
            (dict(start=middle), lambda row, t: t >= middle),
            (dict(end=middle), lambda row, t: t < middle),
            (dict(start=(middle - start) / 1e9), lambda row, t: t >= middle),
            (dict(end=as_datetime), lambda row, t: t < middle // 1000 * 1000),
            (dict(end=as_datetime.replace(tzinfo=None)), lambda row, t: t < middle // 1000 * 1000),
            (dict(start=pandas.Timestamp(middle, tz="UTC")), lambda row, t: t >= middle),
            (dict(channels=2), lambda row, t: row["BusChannel"] == 2),
            (dict(channels=[1, 3]), lambda row, t: row["BusChannel"] in (1, 3)),
            (dict(ids=range(some_ids[0], some_ids[-1] + 1)), lambda row, t: row["ID"] in some_ids),
            (dict(ids=[]), lambda row, t: False),
            (dict(end=middle, ids=first_id), lambda row, t: t < middle and row["ID"] == first_id),
        ]
        for filters, keep in cases:
            expected = filtered(whole, lambda row: keep(row, row["TimeStamp"].value))
            assert mdf.to_arrow(MessageTypes, **filters).to_pylist() == expected, filters
            streamed = mdf.iter_batches(MessageTypes, batch_rows=2, **filters).read_all()
            assert streamed.to_pylist() == expected, filters


# ---------------------------------------------------------------------------
# Lifetime

def test_a_stream_keeps_its_file_open_after_the_mdf_file_goes(fixture_dir):
    expected = velquin.MdfFile(fixture_dir / "sorted_can.mf4").to_arrow()
    reader = velquin.MdfFile(fixture_dir / "sorted_can.mf4").iter_batches(batch_rows=2)
    gc.collect()
    assert reader.read_all().equals(expected)


def test_closing_the_file_ends_its_streams_with_an_error(fixture_dir):
    mdf = velquin.MdfFile(fixture_dir / "sorted_can.mf4")
    reader = mdf.iter_batches(batch_rows=2)
    first = reader.read_next_batch()
    assert first.num_rows == 2
    mdf.close()
    with pytest.raises(OSError, match="closed"):
        reader.read_next_batch()
    with pytest.raises(ValueError, match="closed"):
        mdf.to_arrow()
    with pytest.raises(ValueError, match="closed"):
        mdf.__arrow_c_stream__()


def test_a_capsule_nobody_reads_releases_its_stream(fixture_dir):
    mdf = velquin.MdfFile(fixture_dir / "sorted_can.mf4")
    capsule = mdf.__arrow_c_stream__()
    del capsule
    gc.collect()
    mdf.close()  # no stream left to end
    assert mdf.closed


ARROW_TYPES = {"C": pa.uint8(), "I": pa.uint32(), "b": pa.bool_(), "z": pa.binary(),
               "tsn:UTC": pa.timestamp("ns", tz="UTC")}


@pytest.mark.parametrize("name", ["sorted_can_multi", "unfinished_two_groups"])
def test_the_field_table_gives_the_batch_columns_and_which_kind_fills_them(fixture_dir, name):
    table_of = {kind: [f for f in fields if f[1] != "hidden"]
                for kind, fields in velquin._extension.MESSAGE_FIELDS.items()}
    with velquin.MdfFile(fixture_dir / f"{name}.mf4") as mdf:
        table = mdf.to_arrow(MessageTypes)
    for kind, fields in table_of.items():
        for column, _, _, arrow, _ in fields:
            assert table.schema.field(column).type == ARROW_TYPES[arrow], (kind, column)
    described = {field[0] for fields in table_of.values() for field in fields}
    assert set(table.column_names) == described | {"Kind"}
    rows = table.to_pylist()
    assert rows
    for row in rows:
        filled = {column for column, value in row.items() if value is not None} - {"Kind"}
        expected = {field[0] for field in table_of[row["Kind"]]}
        assert filled == expected, row["Kind"]
