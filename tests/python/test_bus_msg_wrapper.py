"""BusMsgWrapper: python-can's attributes, text forms, equality, hash and ordering."""
import math
import pickle

import pytest

from mdfwriter import CanErrorFrame, CanFrame, CanRemoteFrame, ChannelGroup, DataGroup, LinFrame, MdfFile
import velquin
from velquin import MessageTypes

START_NS = 1_718_000_000_000_000_001


@pytest.fixture
def messages(write_mdf):
    path, _ = write_mdf(MdfFile([
        DataGroup([ChannelGroup([CanFrame(1.5, 0x123, b"\x01\x02\xab", bus=2),
                                 CanFrame(2.0, 0x18DAF110, bytes(range(12)), ide=True, edl=True, brs=True,
                                          esi=True, dir=True)],
                                payload_size=64)]),
        DataGroup([ChannelGroup([CanErrorFrame(1.75, error_type=2, bus=3)])]),
        DataGroup([ChannelGroup([CanRemoteFrame(1.8, 0x7DF, dlc=5)])]),
        DataGroup([ChannelGroup([LinFrame(1.5, 0x21, b"\xde\xad", dir=True)])]),
    ], start_time_ns=START_NS))
    return {m.id if m.id else "error": m for m in velquin.MdfFile(path).get_iterator()}


@pytest.mark.parametrize("key, timestamp, data, text", [
    (0x123, 1.5, b"\x01\x02\xab", "1.500000 - 00000123 - 0102AB"),
    (0x18DAF110, 2.0, bytes(range(12)), "2.000000 - 18DAF110 - 000102030405060708090A0B"),
    ("error", 1.75, b"", "1.750000 - 00000000 - "),
    (0x7DF, 1.8, bytes(5), "1.800000 - 000007DF - 0000000000"),
    (0x21, 1.5, b"\xde\xad", "1.500000 - 00000021 - DEAD"),
])
def test_attributes_and_text(messages, key, timestamp, data, text):
    message = messages[key]
    assert (message.timestamp, message.id if key != "error" else 0, message.data, str(message)) == (
        timestamp, key if key != "error" else 0, data, text)
    assert (type(message.timestamp), type(message.id), type(message.data)) == (float, int, bytes)


FIELDS = ("kind", "arbitration_id", "is_extended_id", "is_remote_frame", "is_error_frame", "is_fd",
          "bitrate_switch", "error_state_indicator", "is_rx", "dlc", "channel", "error_type")


@pytest.mark.parametrize("key, values", [
    (0x123, (MessageTypes.CAN_DataFrame, 0x123, False, False, False, False, False, False, True, 3, 2, None)),
    (0x18DAF110, (MessageTypes.CAN_DataFrame, 0x18DAF110, True, False, False, True, True, True, False, 12, 1,
                  None)),
    ("error", (MessageTypes.CAN_ErrorFrame, 0, False, False, True, False, False, False, True, 0, 3, 2)),
    (0x7DF, (MessageTypes.CAN_RemoteFrame, 0x7DF, False, True, False, False, False, False, True, 5, 1, None)),
    (0x21, (MessageTypes.LIN_Frame, 0x21, False, False, False, False, False, False, False, 2, 1, None)),
])
def test_python_can_attributes(messages, key, values):
    message = messages[key]
    assert tuple(getattr(message, name) for name in FIELDS) == values
    assert type(message.kind) is MessageTypes
    with pytest.raises(AttributeError):
        message.timestamp = 3.0
    with pytest.raises(AttributeError):
        message.no_such_field


@pytest.mark.parametrize("key, text", [
    (0x123, "<BusMsgWrapper CAN_DataFrame t=1.500000 id=0x123 dlc=3 data=0102AB channel=2>"),
    ("error", "<BusMsgWrapper CAN_ErrorFrame t=1.750000 id=0x0 error_type=2 channel=3>"),
    (0x21, "<BusMsgWrapper LIN_Frame t=1.500000 id=0x21 dlc=2 data=DEAD channel=1>"),
])
def test_repr_shows_kind_time_id_and_data(messages, key, text):
    assert repr(messages[key]) == text


def read_twice(write_mdf, frames):
    path, _ = write_mdf(MdfFile([DataGroup([ChannelGroup(frames)])]))
    return list(velquin.MdfFile(path).get_iterator()), list(velquin.MdfFile(path).get_iterator())


@pytest.mark.parametrize("other", [
    CanFrame(1.0, 0x100, b"\x02"),
    CanFrame(1.0, 0x101, b"\x01"),
    CanFrame(1.0, 0x100, b"\x01", ide=True),
    CanFrame(1.0, 0x100, b"\x01", dir=True),
    CanFrame(1.0, 0x100, b"\x01", bus=2),
    CanFrame(1.0, 0x100, b"\x01", edl=True),
    CanFrame(1.0, 0x100, b"\x01\x00"),
    CanFrame(1.5, 0x100, b"\x01"),
], ids=["data", "id", "ide", "dir", "bus", "fd", "length", "time"])
def test_equality_is_by_content(write_mdf, other):
    first, again = read_twice(write_mdf, [CanFrame(1.0, 0x100, b"\x01"), other])
    message, different = first
    assert message == again[0] and hash(message) == hash(again[0]) and not message != again[0]
    assert message != different and not message == different
    assert first.index(again[1]) == 1 and again[1] in first
    first.remove(again[1])
    assert first == [message]


def test_kinds_with_equal_time_id_and_data_differ(write_mdf):
    path, _ = write_mdf(MdfFile([DataGroup([ChannelGroup([CanRemoteFrame(1.0, 0x21, dlc=0)])]),
                                 DataGroup([ChannelGroup([CanFrame(1.0, 0x21, b"")])]),
                                 DataGroup([ChannelGroup([LinFrame(1.0, 0x21, b"")])])]))
    remote, data, lin = velquin.MdfFile(path).get_iterator()
    assert remote != data and data != lin and lin != remote


def test_nan_time_stamps_are_equal_to_themselves(write_mdf):
    first, again = read_twice(write_mdf, [CanFrame(math.nan, 1, b"\x01")])
    assert first[0] == again[0] and hash(first[0]) == hash(again[0])
    assert len({first[0], again[0]}) == 1


def test_ordering_is_by_time_stamp_only(messages):
    can, lin, error = messages[0x123], messages[0x21], messages["error"]
    assert can != lin and not can < lin and not lin < can and can <= lin and can >= lin
    assert can < error and error > lin and error >= can
    assert [m.id for m in sorted([error, lin, can])] == [0x21, 0x123, 0]


@pytest.mark.parametrize("compare, result", [
    (lambda m: m == None, False),  # noqa: E711
    (lambda m: m != 1.5, True),
    (lambda m: m in [object(), None, m], True),
    (lambda m: m == "1.500000 - 00000123 - 0102AB", False),
    (lambda m: m == type("Sub", (type(m),), {})(), RuntimeError),
    (lambda m: m < 2, TypeError),
    (lambda m: None >= m, TypeError),
])
def test_comparison_with_another_type(messages, compare, result):
    if isinstance(result, type):
        with pytest.raises(result):
            compare(messages[0x123])
    else:
        assert compare(messages[0x123]) is result


def test_to_can_message_is_what_python_can_makes(messages):
    can = pytest.importorskip("can")
    start = START_NS / 1e9
    for key, expected in [
        (0x123, can.Message(timestamp=start + 1.5, arbitration_id=0x123, is_extended_id=False, channel=2,
                            data=b"\x01\x02\xab")),
        (0x18DAF110, can.Message(timestamp=start + 2.0, arbitration_id=0x18DAF110, is_extended_id=True,
                                 channel=1, data=bytes(range(12)), is_fd=True, bitrate_switch=True,
                                 error_state_indicator=True, is_rx=False)),
        (0x7DF, can.Message(timestamp=start + 1.8, arbitration_id=0x7DF, is_extended_id=False, channel=1,
                            is_remote_frame=True, dlc=5)),
        ("error", can.Message(timestamp=start + 1.75, arbitration_id=0, is_extended_id=False, channel=3,
                              is_error_frame=True)),
    ]:
        converted = messages[key].to_can_message()
        assert isinstance(converted, can.Message)
        assert converted.equals(expected, timestamp_delta=1e-6), (converted, expected)
        assert (converted.dlc, converted.data) == (expected.dlc, expected.data)
    # The absolute time is the float nearest to start + time stamp.
    assert messages[0x123].to_can_message().timestamp == (START_NS + 1_500_000_000) / 1e9


@pytest.mark.parametrize("key, offset_ns", [
    (0x123, 1_500_000_000), (0x18DAF110, 2_000_000_000), ("error", 1_750_000_000),
    (0x7DF, 1_800_000_000), (0x21, 1_500_000_000),
])
def test_timestamp_ns_is_the_exact_absolute_time(messages, key, offset_ns):
    # START_NS is odd: a float of the absolute time could not hold it.
    assert messages[key].timestamp_ns == START_NS + offset_ns
    assert type(messages[key].timestamp_ns) is int


@pytest.mark.parametrize("timestamp, offset_ns", [
    (0.1, 100_000_000), (1e-9, 1), (2.5e-9, 2), (-0.25, -250_000_000), (float("nan"), None),
    (float("inf"), None),
])
def test_timestamp_ns_rounds_to_nanoseconds_and_has_no_value_for_no_time(write_mdf, timestamp, offset_ns):
    path, _ = write_mdf(MdfFile([DataGroup([ChannelGroup([CanFrame(timestamp, 0x1)])])], start_time_ns=START_NS))
    (message,) = velquin.MdfFile(path).get_iterator()
    assert message.timestamp_ns == (None if offset_ns is None else START_NS + offset_ns)


@pytest.mark.parametrize("protocol", [0, pickle.HIGHEST_PROTOCOL])
def test_messages_pickle_to_equal_messages(messages, protocol):
    for key, message in messages.items():
        copy = pickle.loads(pickle.dumps(message, protocol=protocol))
        assert type(copy) is velquin.BusMsgWrapper
        assert (copy, hash(copy), repr(copy), copy.timestamp_ns) == (
            message, hash(message), repr(message), message.timestamp_ns), key
        assert tuple(getattr(copy, name) for name in FIELDS) == tuple(getattr(message, name) for name in FIELDS)


def test_a_message_cannot_be_refilled(messages):
    message = messages[0x123]
    with pytest.raises(TypeError, match="immutable"):
        message.__setstate__(messages[0x21].__reduce__()[2])
    assert message.arbitration_id == 0x123


def _state(**changes):
    # kind, timestamp, id, dataLength, data, ide, dir, edl, esi, brs, busChannel, dlc, errorType,
    # receivedDataByteCount, startTimeNs: a CAN frame of three bytes
    state = dict(kind=1, timestamp=1.0, id=0x10, length=3, data=b"abc", ide=False, dir=False, edl=False,
                 esi=False, brs=False, channel=1, dlc=3, error_type=0, received=0, start=0)
    state.update(changes)
    return tuple(state.values())


@pytest.mark.parametrize("state, error", [
    (_state(kind=9), ValueError),
    (_state(kind=0), ValueError),
    (_state(length=4), ValueError),
    (_state(length=70, data=bytes(70)), ValueError),
    (_state(kind=4, length=9, data=bytes(9)), ValueError),
    (_state(data="abc"), TypeError),
    (_state(channel=256), OverflowError),
    (_state()[:-1], TypeError),
    ([1, 2], TypeError),
], ids=["unknown kind", "no kind", "payload shorter than its length", "CAN payload beyond 64 bytes",
        "LIN payload beyond 8 bytes", "payload no bytes", "channel beyond a byte", "short", "no tuple"])
def test_states_no_message_gave_are_refused(state, error):
    empty = velquin.BusMsgWrapper()
    with pytest.raises(error):
        empty.__setstate__(state)
    with pytest.raises(RuntimeError, match="holds no message"):
        empty.timestamp
    filled = velquin.BusMsgWrapper()
    filled.__setstate__(_state())
    assert (filled.arbitration_id, filled.data, filled.dlc) == (0x10, b"abc", 3)


def test_lin_frames_have_no_can_message(messages):
    pytest.importorskip("can")
    with pytest.raises(ValueError, match="LIN"):
        messages[0x21].to_can_message()


def test_messages_are_exported_by_name(messages):
    assert type(messages[0x123]) is velquin.BusMsgWrapper


@pytest.mark.parametrize("use", [
    lambda m: m.timestamp, lambda m: m.id, lambda m: m.data, lambda m: m.kind, str, repr, hash,
    lambda m: m < m, lambda m: m == type(m)(),
])
def test_wrapper_made_by_calling_the_type_holds_no_message(messages, use):
    empty = type(messages[0x123])()
    with pytest.raises(RuntimeError, match="holds no message"):
        use(empty)
    with pytest.raises(TypeError):
        type(empty)(1)
