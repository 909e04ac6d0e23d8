"""Filters at read time: start, end, channels and ids on every API that reads messages."""
import argparse
import datetime
import math

import pytest

import velquin
from mdfwriter import (CanErrorFrame, CanFrame, CanRemoteFrame, ChannelGroup, DataGroup, LinFrame,
                       MdfFile)
from velquin._filters import add_filter_arguments, filters_from_arguments, normalize_filters

START_NS = MdfFile([]).start_time_ns
UTC = datetime.timezone.utc


def start_plus(seconds):
    """The file's start time plus some seconds, as an aware UTC datetime (to the microsecond)."""
    return datetime.datetime.fromtimestamp(START_NS // 1000 / 1e6, UTC) + datetime.timedelta(seconds=seconds)


# -- the normalizer -------------------------------------------------------------------------

@pytest.mark.parametrize("filters, expected", [
    ({}, None),
    ({"start": 0.5}, (500_000_000, None, None, None)),
    ({"end": 2.25}, (None, 2_250_000_000, None, None)),
    ({"start": START_NS + 7}, (7, None, None, None)),
    ({"start": datetime.datetime(1970, 1, 1, 0, 0, 1, tzinfo=UTC)}, (10**9 - START_NS, None, None, None)),
    # naive means UTC; another zone is converted
    ({"start": datetime.datetime(1970, 1, 1, 0, 0, 1)}, (10**9 - START_NS, None, None, None)),
    ({"start": datetime.datetime(1970, 1, 1, 1, 0, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=1)))},
     (10**9 - START_NS, None, None, None)),
    ({"channels": 3}, (None, None, (3,), None)),
    ({"channels": [2, 0, 2]}, (None, None, (0, 2), None)),
    ({"channels": []}, (None, None, (), None)),
    ({"channels": [range(3, 5), 1]}, (None, None, (1, 3, 4), None)),
    ({"ids": 0x100}, (None, None, None, ((0x100, 0x100),))),
    ({"ids": [range(0x100, 0x200), 0x1FF, 0x200, 5, range(7, 7)]},
     (None, None, None, ((5, 5), (0x100, 0x200)))),
    ({"ids": range(0, 6, 2)}, (None, None, None, ((0, 0), (2, 2), (4, 4)))),
])
def test_filters_normalize_to_offsets_channels_and_id_ranges(filters, expected):
    assert normalize_filters(START_NS, **filters) == expected


def test_a_pandas_timestamp_keeps_its_nanoseconds():
    pandas = pytest.importorskip("pandas")
    stamp = pandas.Timestamp(START_NS + 1_234_567_891, unit="ns", tz="UTC")
    assert normalize_filters(START_NS, start=stamp)[0] == 1_234_567_891
    assert normalize_filters(START_NS, start=stamp.tz_localize(None))[0] == 1_234_567_891


@pytest.mark.parametrize("filters, error", [
    ({"start": "0.5"}, TypeError),
    ({"end": True}, TypeError),
    ({"start": math.nan}, ValueError),
    ({"channels": 256}, ValueError),
    ({"channels": [-1]}, ValueError),
    ({"channels": ["1"]}, TypeError),
    ({"ids": -1}, ValueError),
    ({"ids": range(0, 2**32 + 1)}, ValueError),
    ({"ids": [1.5]}, TypeError),
])
def test_a_filter_that_is_no_filter_is_refused(filters, error):
    with pytest.raises(error):
        normalize_filters(START_NS, **filters)


@pytest.mark.parametrize("argv, expected", [
    ([], {}),
    (["--start", "1.5", "--end", "1700000000000000000"], {"start": 1.5, "end": 1700000000000000000}),
    (["--start", "2024-05-01T12:00:00Z"],
     {"start": datetime.datetime(2024, 5, 1, 12, tzinfo=UTC)}),
    (["--channel", "1,2", "--channel", "4"], {"channels": [1, 2, 4]}),
    (["--id", "0x100-0x1FF,7", "--id", "0x7DF"],
     {"ids": [range(0x100, 0x200), range(7, 8), range(0x7DF, 0x7E0)]}),
])
def test_the_command_line_options_give_the_keyword_arguments(argv, expected):
    parser = argparse.ArgumentParser()
    add_filter_arguments(parser)
    assert filters_from_arguments(parser.parse_args(argv)) == expected


@pytest.mark.parametrize("argv", [["--start", "yesterday"], ["--id", "0x200-0x100"], ["--id", "abc"],
                                  ["--channel", "x"]])
def test_the_command_line_refuses_what_is_no_filter(argv):
    parser = argparse.ArgumentParser()
    add_filter_arguments(parser)
    with pytest.raises(SystemExit):
        parser.parse_args(argv)


# -- reading ---------------------------------------------------------------------------------

def can_frames(count, step=0.001, first=0.0, ids=(0x100, 0x101, 0x7FF, 0x18FF0000)):
    return [CanFrame(first + step * i, ids[i % len(ids)], bytes([i & 0xFF] * (i % 9)), bus=i % 3,
                     ide=ids[i % len(ids)] > 0x7FF) for i in range(count)]


FILES = {
    # one group in time order: entered at the start by a search, left at the end
    "in order": MdfFile([DataGroup([ChannelGroup(can_frames(3000))])]),
    # a group in time order beside one that must be sorted, and one of equal times
    "out of order": MdfFile([
        DataGroup([ChannelGroup(can_frames(400, step=0.003))]),
        DataGroup([ChannelGroup(can_frames(300, step=-0.004, first=1.2))]),
        DataGroup([ChannelGroup([CanFrame(0.6, 0x101, b"tie", bus=1)] * 3)]),
    ]),
    # every kind interleaved in one group, as a logger leaves it
    "unsorted": MdfFile([DataGroup([
        ChannelGroup(can_frames(200, step=0.005), record_id=1),
        ChannelGroup([CanRemoteFrame(0.01 * i, 0x100 + i % 3, dlc=i % 9, bus=i % 3) for i in range(90)],
                     record_id=2),
        ChannelGroup([CanErrorFrame(0.013 * i, error_type=1 + i % 5, bus=i % 3) for i in range(70)],
                     record_id=3),
        ChannelGroup([LinFrame(0.007 * i, 0x30 + i % 4, bytes(range(i % 9)), bus=i % 3) for i in range(130)],
                     record_id=4),
    ], record_id_size=1)]),
    "unfinished": MdfFile([DataGroup([
        ChannelGroup(can_frames(150, step=0.006)[::-1], record_id=1),
        ChannelGroup([LinFrame(0.011 * i, 0x21, b"\x01", bus=i % 2) for i in range(50)], record_id=2),
    ], record_id_size=2)], finalized=False),
}

FILTERS = {
    "start": {"start": 0.5},
    "end": {"end": 0.25},
    "range": {"start": 0.3, "end": 0.7001},
    "exact bounds": {"start": 0.2, "end": 0.4},
    "absolute ns": {"start": START_NS + 100_000_000, "end": START_NS + 900_000_000},
    "datetime": {"start": start_plus(0.45)},
    "channel": {"channels": 1},
    "channels and ids": {"channels": [0, 2], "ids": [range(0x100, 0x102), 0x21, 0x31]},
    "extended id": {"ids": 0x18FF0000},
    "everything": {"start": 0.1, "end": 1.0, "channels": [1, 2], "ids": range(0, 0x800)},
    "no channel": {"channels": []},
    "empty range": {"start": 0.6, "end": 0.5},
    "after the end": {"start": 100.0},
}

KINDS = {
    "CAN_DataFrame": "get_data_frame_can",
    "CAN_RemoteFrame": "get_data_frame_can_remote",
    "CAN_ErrorFrame": "get_data_frame_can_error",
    "LIN_Frame": "get_data_frame_lin",
}


def kept(message, normalized):
    """Whether the filter keeps the message, decided from its own fields."""
    start, end, channels, ids = normalized
    offset = round(message.timestamp * 1e9)
    return ((start is None or offset >= start) and (end is None or offset < end)
            and (channels is None or message.channel in channels)
            and (ids is None or any(first <= message.id <= last for first, last in ids)))


def content(messages):
    return [(m.kind, m.timestamp, m.channel, m.id, m.data) for m in messages]


@pytest.mark.parametrize("filter_name", FILTERS)
@pytest.mark.parametrize("name", FILES)
def test_the_iterator_keeps_what_the_filter_keeps_in_time_order(write_mdf, name, filter_name):
    path, _ = write_mdf(FILES[name])
    mdf = velquin.MdfFile(str(path))
    filters = FILTERS[filter_name]
    normalized = normalize_filters(mdf.start_time_ns, **filters)
    every = list(mdf.get_iterator())
    expected = [m for m in every if kept(m, normalized)]
    assert content(mdf.get_iterator(**filters)) == content(expected)
    if filter_name in ("range", "channels and ids"):
        assert 0 < len(expected) < len(every)  # the filter tells something apart here


@pytest.mark.parametrize("filter_name", ["range", "channels and ids", "everything", "empty range"])
@pytest.mark.parametrize("name", FILES)
@pytest.mark.parametrize("kind", KINDS)
def test_data_frames_keep_the_rows_the_filter_keeps(write_mdf, name, kind, filter_name):
    pandas = pytest.importorskip("pandas")
    path, _ = write_mdf(FILES[name])
    mdf = velquin.MdfFile(str(path))
    filters = FILTERS[filter_name]
    normalized = normalize_filters(mdf.start_time_ns, **filters)
    full = getattr(mdf, KINDS[kind])()
    messages = list(mdf.get_iterator(getattr(velquin.MessageTypes, kind)))
    assert len(messages) == len(full)
    expected = full.iloc[[index for index, m in enumerate(messages) if kept(m, normalized)]]
    for payload in ("list", "arrow"):
        if payload == "arrow":
            pytest.importorskip("pyarrow")
            expected = getattr(mdf, KINDS[kind])(payload="arrow").iloc[
                [index for index, m in enumerate(messages) if kept(m, normalized)]]
        frame = getattr(mdf, KINDS[kind])(payload=payload, **filters)
        pandas.testing.assert_frame_equal(frame, expected)


def test_get_data_frame_takes_the_filters_of_get_data_frame_can(write_mdf):
    pandas = pytest.importorskip("pandas")
    path, _ = write_mdf(FILES["in order"])
    mdf = velquin.MdfFile(str(path))
    pandas.testing.assert_frame_equal(mdf.get_data_frame(start=0.5, ids=0x7FF),
                                      mdf.get_data_frame_can(start=0.5, ids=0x7FF))


def test_time_stamps_that_are_no_number_pass_no_time_bound(write_mdf):
    stamps = [0.1, math.nan, 0.2, 0.3, math.nan, 0.4, 0.5, math.nan, math.nan, 0.6]
    path, _ = write_mdf(MdfFile([DataGroup([ChannelGroup(
        [CanFrame(t, i, bytes([i])) for i, t in enumerate(stamps)])])]))
    mdf = velquin.MdfFile(str(path))
    for start in (0.0, 0.15, 0.3, 0.45, 0.55, 0.7):
        assert [m.id for m in mdf.get_iterator(start=start)] == [
            i for i, t in enumerate(stamps) if t >= start]
        assert [m.id for m in mdf.get_iterator(start=start, end=0.55)] == [
            i for i, t in enumerate(stamps) if start <= t < 0.55]
    assert len(list(mdf.get_iterator(channels=range(256)))) == len(stamps)  # no time bound: all kept


def test_read_data_frame_filters_every_file(write_mdf):
    pandas = pytest.importorskip("pandas")
    paths = [str(write_mdf(FILES[name])[0]) for name in ("in order", "unsorted")]
    filters = {"start": start_plus(0.2), "end": START_NS + 800_000_000, "channels": [1], "ids": range(0x100, 0x800)}
    table = velquin.read_data_frame(paths, **filters)
    parts = [velquin.MdfFile(path).get_data_frame(**filters) for path in paths]
    assert len(table) == sum(len(part) for part in parts) > 0
    expected = pandas.concat(parts).sort_index(kind="stable")
    pandas.testing.assert_frame_equal(table.drop(columns="Source"), expected)
