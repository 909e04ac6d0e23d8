"""get_iterator: which messages come out, and in which order."""
import io
import math

import pytest

from mdfwriter import (CanErrorFrame, CanFrame, CanRemoteFrame, ChannelGroup, DataGroup, LinErrorEvent,
                       LinFrame, MdfFile)
from velquin import MessageTypes
import velquin

ALL = (1, 2, 3, 4)


def expected(built, types=ALL):
    """What get_iterator yields: per data group the decoded steps of the chosen types,
    sorted by time with ties in record order; then merged by time, earlier data group
    first on ties."""
    lists = []
    for steps in built.steps:
        chosen = [s for s in steps if s["type"] in types]
        chosen.sort(key=lambda s: s["timestamp"])
        lists.append(chosen)
    merged = []
    positions = [0] * len(lists)
    while True:
        heads = [(lst[p]["timestamp"], i) for i, (lst, p) in enumerate(zip(lists, positions)) if p < len(lst)]
        if not heads:
            return [(s["timestamp"], s.get("id", 0), s.get("data", b"")) for s in merged]
        _, index = min(heads)
        merged.append(lists[index][positions[index]])
        positions[index] += 1


def read(path, *selection):
    return [(m.timestamp, m.id, m.data) for m in velquin.MdfFile(path).get_iterator(*selection)]


MIXED = MdfFile([
    DataGroup([ChannelGroup([CanFrame(0.1, 0x10, b"\x01"), CanFrame(0.3, 0x11, b"\x02"),
                             CanFrame(0.5, 0x12, b"\x03")])]),
    DataGroup([ChannelGroup([LinFrame(0.2, 0x21, b"\x04"), LinFrame(0.3, 0x22, b"\x05"),
                             LinFrame(0.4, 0x23, b"\x06")])]),
    DataGroup([ChannelGroup([CanErrorFrame(0.05), CanErrorFrame(0.45, error_type=3)])]),
    DataGroup([ChannelGroup([CanRemoteFrame(0.35, 0x7DF, dlc=3)])]),
    DataGroup([ChannelGroup([LinErrorEvent(0.15), LinErrorEvent(0.25)])]),
])

UNSORTED = MdfFile([
    DataGroup([ChannelGroup([CanFrame(0.4, 0x1, b"a"), CanFrame(0.1, 0x2, b"b"), CanFrame(0.6, 0x3, b"c")]),
               ChannelGroup([LinFrame(0.2, 0x4, b"d"), LinFrame(0.4, 0x5, b"e")]),
               ChannelGroup([LinErrorEvent(0.3)])],
              record_id_size=1, ),
    DataGroup([ChannelGroup([CanFrame(0.4, 0x6, b"f")])]),
], finalized=False)

OUT_OF_ORDER = MdfFile([
    DataGroup([ChannelGroup([CanFrame(0.9, 0x1), CanFrame(0.2, 0x2), CanFrame(0.5, 0x3)])]),
    DataGroup([ChannelGroup([CanFrame(0.1, 0x4), CanFrame(0.6, 0x5)])]),
])


@pytest.mark.parametrize("mdf", [MIXED, UNSORTED, OUT_OF_ORDER], ids=["mixed", "unsorted", "out-of-order"])
def test_all_messages_in_merged_time_order(write_mdf, mdf):
    path, built = write_mdf(mdf)
    assert read(path) == expected(built)


def test_records_out_of_time_order_in_a_sorted_group_come_in_time_order(write_mdf):
    path, _ = write_mdf(OUT_OF_ORDER)
    assert [message[1] for message in read(path)] == [0x4, 0x2, 0x3, 0x5, 0x1]


def test_equal_time_stamps_out_of_order_keep_their_record_order(write_mdf):
    path, _ = write_mdf(MdfFile([DataGroup([ChannelGroup(
        [CanFrame(0.5, 0x1), CanFrame(0.2, 0x2), CanFrame(0.5, 0x3), CanFrame(0.2, 0x4)])])]))
    assert [message[1] for message in read(path)] == [0x2, 0x4, 0x1, 0x3]


def late_record(count, late):
    """count frames 1 ms apart, but frame `late` logged 0.5 ms after the one before it."""
    times = [0.001 * i for i in range(count)]
    times[late], times[late + 1] = times[late + 1], times[late] + 0.0005
    return DataGroup([ChannelGroup([CanFrame(t, i & 0x7FF) for i, t in enumerate(times)])])


# A group is walked in record order only when its time stamps never decrease
# (NaN passed over, and kept in place right behind the message before it,
# never holding the group's later messages back); a decrease anywhere, also
# far into the group, has it sorted first (NaN last).
@pytest.mark.parametrize("groups, ids", [
    ([[(0.1, 1), (float("nan"), 2), (0.3, 3)], [(0.2, 4)]], [1, 2, 4, 3]),
    ([[(float("nan"), 1), (0.2, 2), (0.4, 3)], [(0.1, 4), (0.3, 5), (0.5, 6)]], [1, 4, 2, 5, 3, 6]),
    ([[(0.1, 1), (0.3, 3), (float("nan"), 2), (0.25, 5)], [(0.2, 4)]], [1, 4, 5, 3, 2]),
], ids=["nan-in-order", "nan-in-front-of-a-group", "nan-and-a-decrease"])
def test_a_group_is_sorted_only_when_its_times_decrease(write_mdf, groups, ids):
    path, _ = write_mdf(MdfFile([DataGroup([ChannelGroup([CanFrame(t, i) for t, i in group])])
                                 for group in groups]))
    assert [message[1] for message in read(path)] == ids


# The same in a group long enough that its time stamps are checked many at a
# time: a NaN among them, and a decrease measured against the time before it.
@pytest.mark.parametrize("decrease", [False, True], ids=["in-order", "decrease-behind-nan"])
def test_nan_in_a_long_group(write_mdf, decrease):
    times = [0.001 * i for i in range(40)]
    times[20] = float("nan")
    if decrease:
        times[21] = 0.0185
    path, _ = write_mdf(MdfFile([DataGroup([ChannelGroup([CanFrame(t, i) for i, t in enumerate(times)])])]))
    order = list(range(40))
    if decrease:
        order.sort(key=lambda i: (math.isnan(times[i]), 0.0 if math.isnan(times[i]) else times[i]))
    assert [message[1] for message in read(path)] == order


@pytest.mark.parametrize("late", [15, 11396, 11397, 24998])
def test_a_decrease_far_into_a_group_is_found(write_mdf, late):
    path, built = write_mdf(MdfFile([late_record(25000, late)]))
    times = [message[0] for message in read(path)]
    assert times == sorted(times) and len(times) == 25000


def test_equal_time_stamps_come_in_data_group_order(write_mdf):
    path, _ = write_mdf(MIXED)
    assert [m[1] for m in read(path) if m[0] == 0.3] == [0x11, 0x22]


@pytest.mark.parametrize("selection, types", [
    ((MessageTypes.CAN_ErrorFrame,), (3,)),
    ((MessageTypes.CAN_DataFrame | MessageTypes.LIN_Frame,), (1, 4)),
    ((MessageTypes.CAN_RemoteFrame,), (2,)),
    ((2 | 4,), (2, 3)),
    ((0,), ()),
    ((MessageTypes,), ALL),
    ((), ALL),
    ((-1,), ALL),
    ((16 | 8,), (4,)),
    (("numpy.int64", 8), (4,)),
    (("numpy.uint8", 5), (1, 3)),
    (("numpy.int32", 0), ()),
    (("LIN_Frame",), (4,)),
    ((["CAN_DataFrame", "CAN_ErrorFrame"],), (1, 3)),
    ((("CAN_RemoteFrame", MessageTypes.LIN_Frame),), (2, 4)),
    (({"CAN_DataFrame", 4},), (1, 3)),
    (([1],), (1,)),
    (([],), ()),
])
def test_selection(write_mdf, selection, types):
    if selection and isinstance(selection[0], str) and selection[0].startswith("numpy."):
        numpy = pytest.importorskip("numpy")
        selection = (getattr(numpy, selection[0].split(".")[1])(selection[1]),)
    path, built = write_mdf(MIXED)
    assert read(path, *selection) == expected(built, types)


@pytest.mark.parametrize("call, exception, message", [
    (lambda mdf: mdf.get_iterator(1, 2), TypeError, None),
    (lambda mdf: mdf.get_iterator("CAN"), TypeError, "Unexpected type as input"),
    (lambda mdf: mdf.get_iterator(None), TypeError, "Unexpected type as input"),
    (lambda mdf: mdf.get_iterator(True), TypeError, "Unexpected type as input"),
    (lambda mdf: mdf.get_iterator(message_types=1), TypeError, None),
    (lambda mdf: mdf.get_iterator(1.5), TypeError, "Unexpected type as input"),
    (lambda mdf: mdf.get_iterator(__import__("numpy").float64(1.0)), TypeError, "Unexpected type as input"),
    (lambda mdf: mdf.get_iterator(["CAN_DataFrame", "CAN"]), TypeError, "Unexpected type as input"),
    (lambda mdf: mdf.get_iterator("can_dataframe"), TypeError, "Unexpected type as input"),
    (lambda mdf: mdf.get_iterator([[1]]), TypeError, "Unexpected type as input"),
    (lambda mdf: mdf.get_iterator(b"LIN_Frame"), TypeError, "Unexpected type as input"),
])
def test_selection_errors(write_mdf, call, exception, message):
    path, _ = write_mdf(MIXED)
    with pytest.raises(exception) as raised:
        call(velquin.MdfFile(path))
    if message:
        assert str(raised.value) == message


def test_file_without_data_groups_yields_nothing(write_mdf):
    path, _ = write_mdf(MdfFile([]))
    assert read(path) == []


def test_messages_outlive_the_file(write_mdf):
    path, built = write_mdf(MIXED)
    iterator = velquin.MdfFile(path).get_iterator()
    assert [(m.timestamp, m.id, m.data) for m in iterator] == expected(built)


# Larger than the read-ahead buffer, so that iterating reads from the file object again.
LARGE = [CanFrame(i * 0.001, i & 0x7FF, bytes(64)) for i in range(5000)]


def test_python_error_from_read_during_iteration_propagates(write_mdf):
    path, _ = write_mdf(MdfFile([DataGroup([ChannelGroup(LARGE, payload_size=64)])]))
    error = OSError("device unplugged")

    class FailsLater(io.BytesIO):
        armed = False

        def read(self, n=-1):
            if self.armed:
                raise error
            return super().read(n)

    source = FailsLater(path.read_bytes())
    mdf = velquin.MdfFile(source)
    source.armed = True
    with pytest.raises(OSError) as raised:
        list(mdf.get_iterator())
    assert raised.value is error
    source.armed = False
    assert len(list(mdf.get_iterator())) == len(LARGE)


def test_file_object_calling_back_into_its_mdffile_is_refused(write_mdf):
    path, _ = write_mdf(MdfFile([DataGroup([ChannelGroup(LARGE, payload_size=64)])]))

    class Reentrant(io.BytesIO):
        mdf = None

        def read(self, n=-1):
            if self.mdf is not None:
                self.mdf.get_first_measurement()
            return super().read(n)

    source = Reentrant(path.read_bytes())
    source.mdf = mdf = velquin.MdfFile(source)
    with pytest.raises(RuntimeError, match="already in use"):
        list(mdf.get_iterator())


def test_every_kind_of_source_iterates_alike(write_mdf):
    import pathlib

    path, built = write_mdf(UNSORTED)
    with open(path, "rb") as stream:
        sources = [str(path), pathlib.Path(path), io.BytesIO(path.read_bytes()), stream]
        for source in sources:
            assert [(m.timestamp, m.id, m.data) for m in velquin.MdfFile(source).get_iterator()] == expected(built)


def test_messages_are_decoded_as_they_are_asked_for(write_mdf):
    frames = [CanFrame(i * 0.001, i & 0x7FF, bytes([i & 0xFF]) * 64) for i in range(40000)]
    path, built = write_mdf(MdfFile([DataGroup([ChannelGroup(frames, payload_size=64)]),
                                     DataGroup([ChannelGroup(frames[::1000], payload_size=64)])]))

    class Counting(io.BytesIO):
        delivered = 0

        def read(self, n=-1):
            data = super().read(n)
            self.delivered += len(data)
            return data

    source = Counting(path.read_bytes())
    iterator = velquin.MdfFile(source).get_iterator()
    opened = source.delivered
    first = next(iterator)
    assert (first.timestamp, first.id) == (0.0, 0)
    # Finding out whether a group is in time order reads it once; the walk
    # itself has hardly begun.
    size = len(path.read_bytes())
    assert source.delivered - opened < size * 5 // 4
    rest = [(m.timestamp, m.id, m.data) for m in iterator]
    assert [(first.timestamp, first.id, first.data)] + rest == expected(built)
    assert source.delivered - opened > size * 3 // 2
    assert next(iterator, None) is None
