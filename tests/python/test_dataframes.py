"""MdfFile's DataFrame export: rows, columns, dtypes and the UTC time index."""
import ctypes
import gc
import math
import os
import subprocess
import sys
import textwrap

import pytest

import velquin
from mdfwriter import (
    CanErrorFrame,
    CanFrame,
    CanRemoteFrame,
    ChannelGroup,
    DataGroup,
    LinErrorEvent,
    LinFrame,
    MdfFile,
)
from mdfstorage import Storage

numpy = pytest.importorskip("numpy")
pandas = pytest.importorskip("pandas")

CAN_COLUMNS = [
    ("BusChannel", "uint8"),
    ("ID", "uint32"),
    ("IDE", "bool"),
    ("DLC", "uint8"),
    ("DataLength", "uint8"),
    ("Dir", "bool"),
    ("EDL", "bool"),
    ("ESI", "bool"),
    ("BRS", "bool"),
    ("DataBytes", "object"),
]
REMOTE_COLUMNS = CAN_COLUMNS[:6]
ERROR_COLUMNS = [("BusChannel", "uint8"), ("ErrorType", "uint8")]
LIN_COLUMNS = [
    ("BusChannel", "uint8"),
    ("ID", "uint32"),
    ("ReceivedDataBytesCount", "uint8"),
    ("DataLength", "uint8"),
    ("Dir", "bool"),
    ("DataBytes", "object"),
]

# method, message type in the writer's truth, columns, truth field per column
TABLES = {
    "can": ("get_data_frame_can", 1, CAN_COLUMNS,
            ["bus", "id", "ide", "dlc", "data_length", "dir", "edl", "esi", "brs", "data"]),
    "remote": ("get_data_frame_can_remote", 2, REMOTE_COLUMNS, ["bus", "id", "ide", "dlc", "data_length", "dir"]),
    "error": ("get_data_frame_can_error", 3, ERROR_COLUMNS, ["bus", "error_type"]),
    "lin": ("get_data_frame_lin", 4, LIN_COLUMNS,
            ["bus", "id", "received", "data_length", "dir", "data"]),
}


def exact_micros(start_ns, seconds):
    """Start plus time stamp, both exact in nanoseconds, rounded to the nearest microsecond."""
    total_ns = start_ns + round(seconds * 1e9)
    return (total_ns + 500) // 1000


def index_micros(frame):
    return frame.index.as_unit("us").asi8.tolist()


def check_frame(frame, built, table):
    method, msg_type, columns, fields = TABLES[table]
    truth = built.messages([msg_type])
    assert [(name, str(frame[name].dtype)) for name in frame.columns] == columns
    # The labels are the index pandas makes of them itself, whatever backs its strings.
    pandas.testing.assert_index_equal(frame.columns, pandas.Index([name for name, _ in columns]), exact=True)
    assert frame.index.name == "TimeStamp"
    assert str(frame.index.tz) == "UTC"
    assert index_micros(frame) == [exact_micros(built.mdf.start_time_ns, m["timestamp"]) for m in truth]
    for (name, _), field in zip(columns, fields):
        expected = [list(m[field]) if field == "data" else m[field] for m in truth]
        assert frame[name].tolist() == expected, name


def fd_frame(t, size, **flags):
    return CanFrame(t, 0x18FF0000 + size, bytes((size * 7 + i) & 0xFF for i in range(size)),
                    ide=True, edl=True, **flags)


def many_frames(count):
    """Frames over many read pieces of a group, some claiming more bytes than the record holds
    (the rest read as zeros), some a step back in time."""
    return [CanFrame(0.001 * i - (0.0025 if i % 1000 == 999 else 0), i & 0x7FF,
                     bytes((i + k) & 0xFF for k in range(i % 9)), bus=i % 4, dir=i % 5 == 0,
                     data_length=12 if i % 7 == 3 else None)
            for i in range(count)]


FILES = {
    "classic": MdfFile([DataGroup([ChannelGroup([
        CanFrame(0.0, 0x000, b""),
        CanFrame(0.001, 0x7FF, b"\x01", dir=True, bus=2),
        CanFrame(0.0015, 0x1FFFFFFF, bytes(range(250, 256)) + b"\x00\x80", ide=True, bus=255),
        CanFrame(1.25, 0x123, b"\xAA\xBB\xCC"),
    ])])]),
    "fd": MdfFile([DataGroup([ChannelGroup(
        [fd_frame(0.1 * i, size, brs=i % 2 == 0, esi=i % 3 == 0)
         for i, size in enumerate((12, 16, 20, 24, 32, 48, 64))]
        + [CanFrame(0.9, 0x10, bytes(8), edl=True, brs=True, esi=True)],
        payload_size=64)])]),
    "signal data": MdfFile([DataGroup([ChannelGroup(
        [CanFrame(0.01 * i, i, bytes(range(i)), edl=i > 8) for i in (0, 3, 8, 12, 64)],
        payload="sd")])]),
    "unsorted": MdfFile([DataGroup([
        ChannelGroup([CanFrame(0.5, 0x100, b"\x05"), CanFrame(0.2, 0x101, b"\x06\x07")], record_id=1),
        ChannelGroup([CanRemoteFrame(0.3, 0x200, dlc=4)], record_id=2),
        ChannelGroup([CanErrorFrame(0.1 * t, error_type=t, bus=t % 3) for t in range(8)], record_id=3),
        ChannelGroup([LinFrame(0.05 * i, 0x30 + i, bytes(range(i)), dir=i % 2 == 1,
                               received=min(i + 1, 8)) for i in range(9)], record_id=4),
        ChannelGroup([LinErrorEvent(0.25)], record_id=5),
        ChannelGroup([CanFrame(0.01 * i, 0x300 + i, bytes([i] * 12), edl=True) for i in range(4)],
                     payload="vlsd", record_id=6, vlsd_record_id=7),
    ], record_id_size=1)]),
    "two groups": MdfFile([
        DataGroup([ChannelGroup([CanFrame(0.1 * i, 0x1, bytes([i])) for i in range(0, 10, 2)])]),
        DataGroup([ChannelGroup([CanFrame(0.1 * i, 0x2, bytes([i])) for i in range(1, 10, 2)]
                                + [CanFrame(0.4, 0x3, b"tie")])]),
        DataGroup([ChannelGroup([LinFrame(0.15, 0x05, b"\x01\x02")])]),
        DataGroup([ChannelGroup([CanErrorFrame(0.05, error_type=2)])]),
    ]),
    "unfinished": MdfFile([DataGroup([
        ChannelGroup([CanFrame(0.1, 0x1, b"\x01"), CanFrame(0.3, 0x3, b"\x03")], record_id=1),
        ChannelGroup([LinFrame(0.2, 0x2, b"\x02")], record_id=2),
        ChannelGroup([CanFrame(0.15, 0x4, bytes(20), edl=True)], payload="vlsd", record_id=3,
                     vlsd_record_id=4),
    ], record_id_size=2)], finalized=False),
    "no data groups": MdfFile([]),
    # Sorted groups beyond one read piece: stored in compressed blocks, the last record cut short.
    "many frames": MdfFile([DataGroup([ChannelGroup(many_frames(9000))], cut_payload=5,
                                      storage=Storage("dl-dz", block_size=20000))]),
}


@pytest.mark.parametrize("table", TABLES)
@pytest.mark.parametrize("name", FILES)
def test_frames_hold_what_the_file_holds(write_mdf, name, table):
    path, built = write_mdf(FILES[name])
    frame = getattr(velquin.MdfFile(str(path)), TABLES[table][0])()
    check_frame(frame, built, table)


KIND_OF_TABLE = {"can": "CAN_DataFrame", "remote": "CAN_RemoteFrame", "error": "CAN_ErrorFrame",
                 "lin": "LIN_Frame"}


@pytest.mark.parametrize("table", TABLES)
def test_the_field_table_gives_the_columns_and_the_message_attributes(write_mdf, table):
    """Each kind's one field table names the DataFrame's columns and dtypes, and the python-can
    attribute of each column: a message of the iterator reads the value of its row there."""
    path, _ = write_mdf(FILES["unsorted"])
    kind = KIND_OF_TABLE[table]
    fields = velquin._extension.MESSAGE_FIELDS[kind]
    assert [(column, dtype) for column, role, dtype, _, _ in fields
            if role in ("field", "payload")] == TABLES[table][2]
    mdf = velquin.MdfFile(str(path))
    frame = getattr(mdf, TABLES[table][0])()
    messages = list(mdf.get_iterator(getattr(velquin.MessageTypes, kind)))
    assert len(messages) == len(frame) > 0
    for column, role, _, _, attribute in fields:
        if role not in ("field", "payload") or attribute is None:
            continue
        values = [getattr(message, attribute) for message in messages]
        if column == "Dir":
            values = [not value for value in values]  # the bit is set for transmitted frames
        elif column == "DataBytes":
            values = [list(value) for value in values]
        assert frame[column].tolist() == values, column


PAYLOAD_KINDS = {
    "list": ("object", list),
    "bytes": ("object", bytes),
    "arrow": ("binary[pyarrow]", bytes),
}


@pytest.mark.parametrize("payload", PAYLOAD_KINDS)
@pytest.mark.parametrize("table", ["can", "lin"])
@pytest.mark.parametrize("name", ["unsorted", "two groups", "fd"])
def test_payload_kinds_hold_the_same_rows(write_mdf, name, table, payload):
    if payload == "arrow":
        pytest.importorskip("pyarrow")
    path, built = write_mdf(FILES[name])
    method, msg_type = TABLES[table][:2]
    frame = getattr(velquin.MdfFile(str(path)), method)(payload=payload)
    dtype, convert = PAYLOAD_KINDS[payload]
    truth = built.messages([msg_type])
    assert str(frame["DataBytes"].dtype) == dtype
    assert frame["DataBytes"].tolist() == [convert(m["data"]) for m in truth]
    assert index_micros(frame) == [exact_micros(built.mdf.start_time_ns, m["timestamp"]) for m in truth]
    assert frame["ID"].tolist() == [m["id"] for m in truth]


def test_payload_kind_is_a_keyword_of_known_value(write_mdf):
    path, _ = write_mdf(FILES["fd"])
    mdf = velquin.MdfFile(str(path))
    with pytest.raises(ValueError, match="payload must be"):
        mdf.get_data_frame(payload="array")
    with pytest.raises(TypeError):
        mdf.get_data_frame("bytes")
    with pytest.raises(TypeError):
        mdf.get_data_frame_lin(payloads="bytes")
    assert len(mdf.get_data_frame_can_error(payload="bytes").columns) == 2


def test_an_empty_table_has_every_column_and_a_utc_index(write_mdf):
    path, _ = write_mdf(MdfFile([DataGroup([ChannelGroup([LinFrame(0.1, 1, b"\x01")])])]))
    frame = velquin.MdfFile(str(path)).get_data_frame()
    assert frame.shape == (0, 10)
    assert isinstance(frame.index, pandas.DatetimeIndex)
    assert (frame.index.name, str(frame.index.tz)) == ("TimeStamp", "UTC")
    assert [(c, str(frame[c].dtype)) for c in frame.columns] == CAN_COLUMNS


def test_get_data_frame_is_get_data_frame_can(write_mdf):
    path, _ = write_mdf(FILES["fd"])
    mdf = velquin.MdfFile(str(path))
    pandas.testing.assert_frame_equal(mdf.get_data_frame(), mdf.get_data_frame_can())


def test_remote_frames_are_only_in_the_remote_table(write_mdf):
    path, _ = write_mdf(FILES["unsorted"])
    mdf = velquin.MdfFile(str(path))
    assert mdf.get_data_frame_can_remote()["ID"].tolist() == [0x200]
    assert 0x200 not in mdf.get_data_frame()["ID"].tolist()
    assert 0x200 not in mdf.get_data_frame_lin()["ID"].tolist()


def test_start_time_and_time_stamp_give_the_utc_time(write_mdf):
    path, _ = write_mdf(MdfFile([DataGroup([ChannelGroup([CanFrame(0.25, 1, b"")])])],
                                start_time_ns=1_500_000_000 * 10**9))
    frame = velquin.MdfFile(str(path)).get_data_frame()
    assert frame.index[0] == pandas.Timestamp("2017-07-14 02:40:00.250000", tz="UTC")


def test_index_is_exact_to_the_microsecond(write_mdf):
    # Nanosecond-resolution time stamps behind a start time with a sub-microsecond
    # part: adding both as seconds in a double and truncating is a microsecond
    # off for many of them.
    start_ns = 1_700_000_000_123_456_789
    stamps = sorted([k * 104_729_357 * 1e-9 for k in range(400)] + [0.0000005, 0.0000015, 12.3456785])
    path, _ = write_mdf(MdfFile(
        [DataGroup([ChannelGroup([CanFrame(t, 1, b"") for t in stamps])])], start_time_ns=start_ns))
    frame = velquin.MdfFile(str(path)).get_data_frame()
    expected = [exact_micros(start_ns, t) for t in stamps]
    assert index_micros(frame) == expected
    in_doubles = [int((start_ns * 1e-9 + t) * 1e6) for t in stamps]
    assert sum(a != b for a, b in zip(in_doubles, expected)) > len(stamps) // 10


def test_time_stamps_that_are_no_time_become_nat(write_mdf):
    stamps = [0.3, math.nan, 0.1, math.inf, 0.2, 1e300]
    path, _ = write_mdf(MdfFile([DataGroup([ChannelGroup(
        [CanFrame(t, i, bytes([i])) for i, t in enumerate(stamps)])])]))
    frame = velquin.MdfFile(str(path)).get_data_frame()
    start_ns = MdfFile([]).start_time_ns
    assert index_micros(frame)[:3] == [exact_micros(start_ns, t) for t in (0.1, 0.2, 0.3)]
    assert frame.index[3:].isna().all()
    assert frame["ID"].tolist()[:3] == [2, 4, 0]
    assert sorted(frame["ID"].tolist()[3:]) == [1, 3, 5]


def arena_allocator():
    """The interpreter's arena allocator: its context and its two functions."""
    allocator = (ctypes.c_void_p * 3)()
    ctypes.pythonapi.PyObject_GetArenaAllocator(allocator)
    return list(allocator)


def test_large_tables_hold_every_payload_and_free_their_objects(write_mdf):
    # CAN FD rows enough that the arrays, and the payload objects of lists and bytes,
    # take several MiB of fresh memory, faulted in ahead on another thread while the
    # rows are decoded into it and the objects made in it: every payload must read
    # back, the objects be freed and made again, and the interpreter's arena
    # allocator be left in place.
    sizes = (8, 12, 16, 20, 24, 32, 48, 64)
    frames = [CanFrame(i * 1e-4, i & 0x7FF,
                       ((i * 2654435761).to_bytes(8, "little") * 8)[:sizes[i % 8]], edl=True)
              for i in range(100000)]
    path, built = write_mdf(MdfFile([DataGroup([ChannelGroup(frames, payload_size=64)])]))
    mdf = velquin.MdfFile(str(path))
    truth = built.messages([1])
    ids = [m["id"] for m in truth]
    allocator = arena_allocator()
    for payload in list(PAYLOAD_KINDS) * 2:
        if payload == "arrow":
            pytest.importorskip("pyarrow")
        frame = mdf.get_data_frame(payload=payload)
        assert arena_allocator() == allocator
        convert = PAYLOAD_KINDS[payload][1]
        assert frame["DataBytes"].tolist() == [convert(m["data"]) for m in truth]
        assert frame["ID"].tolist() == ids
        del frame
        gc.collect()


def test_frames_outlive_their_file(write_mdf):
    path, built = write_mdf(FILES["two groups"])
    mdf = velquin.MdfFile(str(path))
    frame = mdf.get_data_frame()
    del mdf
    check_frame(frame, built, "can")


BLOCKER = textwrap.dedent(
    """
    import sys

    class Blocker:
        def find_spec(self, name, path=None, target=None):
            if name.split(".")[0] == {blocked!r}:
                raise ImportError("blocked: " + name)
            return None

    sys.meta_path.insert(0, Blocker())
    import velquin

    mdf = velquin.MdfFile({path!r})
    names = [n for n in dir(mdf) if n.startswith("get_data_frame")]
    print("methods", names)
    for name in names:
        try:
            getattr(mdf, name)()
        except ImportError as error:
            print(name, error)
    """
)

TABLE_METHODS = ["get_data_frame", "get_data_frame_can", "get_data_frame_can_error",
                 "get_data_frame_can_remote", "get_data_frame_lin"]


@pytest.mark.parametrize("blocked", ["numpy", "pandas"])
def test_without_numpy_or_pandas_every_table_raises_import_error(write_mdf, blocked):
    path, _ = write_mdf(FILES["classic"])
    run = subprocess.run(
        [sys.executable, "-c", BLOCKER.format(blocked=blocked, path=str(path))],
        capture_output=True, text=True, env=dict(os.environ), timeout=120,
    )
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0] == f"methods {TABLE_METHODS}"
    hint = "needs numpy and pandas: install numpy and pandas (pip install 'velquin[dataframe]')"
    assert lines[1:] == [f"{name} {name}() {hint}" for name in TABLE_METHODS]


NAN = float("nan")

# The rows come in the order get_iterator gives the messages: a group in record
# order while its time stamps never decrease (a NaN passed over and kept in place),
# else sorted (NaN last); groups merged, ties in group order. Each case is (table,
# data groups of (time, id) frames, record ids of the channel groups or None).
ORDER_CASES = {
    "plain group, NaN in place": ("can", [[(0.1, 1), (NAN, 2), (0.3, 3), (0.3, 4)]]),
    "plain group, decrease behind a NaN": ("can", [[(0.1, 1), (0.3, 2), (NAN, 3), (0.2, 4), (0.2, 5)]]),
    "plain group, NaN first, far decrease": ("can", [[(NAN, 0)] + [(0.001 * i, i) for i in range(1, 5000)]
                                                     + [(0.002, 5000)]]),
    "two groups, NaN in front of one": ("can", [[(NAN, 1), (0.2, 2), (0.4, 3)], [(0.1, 4), (0.2, 5)]]),
    "LIN group, NaN in place": ("lin", [[(0.1, 1), (NAN, 2), (0.3, 3)]]),
    "LIN group out of order": ("lin", [[(0.3, 1), (0.1, 2), (NAN, 3), (0.1, 4)]]),
}


def frame_of(table, t, i):
    return CanFrame(t, i, bytes([i & 0xFF])) if table == "can" else LinFrame(t, i & 0x3F, bytes([i & 0xFF]))


@pytest.mark.parametrize("name", ORDER_CASES)
def test_rows_come_in_the_order_of_the_iterator(write_mdf, name):
    table, groups = ORDER_CASES[name]
    path, _ = write_mdf(MdfFile([DataGroup([ChannelGroup([frame_of(table, t, i) for t, i in group])])
                                 for group in groups]))
    mdf = velquin.MdfFile(str(path))
    frame = getattr(mdf, TABLES[table][0])()
    assert frame["DataBytes"].tolist() == [list(m.data) for m in mdf.get_iterator()]


def test_rows_of_an_interleaved_group_come_in_the_order_of_the_iterator(write_mdf):
    # Records of several channel groups in one data group: the group is sorted
    # whatever its order, so a NaN goes last.
    path, _ = write_mdf(MdfFile([DataGroup([
        ChannelGroup([CanFrame(t, i, bytes([i])) for t, i in ((0.1, 1), (NAN, 2), (0.3, 3), (0.2, 4))],
                     record_id=1),
        ChannelGroup([LinFrame(0.15, 0x05, b"\x01")], record_id=2),
    ], record_id_size=1)]))
    mdf = velquin.MdfFile(str(path))
    assert mdf.get_data_frame()["ID"].tolist() == [m.id for m in mdf.get_iterator(velquin.MessageTypes.CAN_DataFrame)] \
        == [1, 4, 3, 2]
