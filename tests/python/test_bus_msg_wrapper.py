"""BusMsgWrapper: attributes, text form and ordering of the messages get_iterator yields."""
import pytest

from mdfwriter import CanErrorFrame, CanFrame, CanRemoteFrame, ChannelGroup, DataGroup, LinFrame, MdfFile
import velquin


@pytest.fixture
def messages(write_mdf):
    path, _ = write_mdf(MdfFile([
        DataGroup([ChannelGroup([CanFrame(1.5, 0x123, b"\x01\x02\xab"),
                                 CanFrame(2.0, 0x18DAF110, bytes(range(12)), ide=True, edl=True)],
                                payload_size=64)]),
        DataGroup([ChannelGroup([CanErrorFrame(1.75, error_type=2)])]),
        DataGroup([ChannelGroup([CanRemoteFrame(1.8, 0x7DF, dlc=5)])]),
        DataGroup([ChannelGroup([LinFrame(1.5, 0x21, b"\xde\xad")])]),
    ]))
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


def test_other_attributes(messages):
    message = messages[0x123]
    assert type(message).__name__ == "BusMsgWrapper"
    with pytest.raises(AttributeError):
        message.dlc
    with pytest.raises(AttributeError):
        message.timestamp = 3.0


def test_comparison_is_by_time_stamp_only(messages):
    can, lin, error = messages[0x123], messages[0x21], messages["error"]
    assert can == lin and not can < lin and not can != lin and can <= lin
    assert can < error and error > lin and error >= can
    assert sorted([error, lin, can]) == [lin, can, error]
    assert [m.id for m in sorted([error, lin, can])] == [0x21, 0x123, 0]


@pytest.mark.parametrize("compare", [
    lambda m: m == None,  # noqa: E711
    lambda m: m != 1.5,
    lambda m: m < 2,
    lambda m: m in [object(), m],
    lambda m: m == type("Sub", (type(m),), {})(),
])
def test_comparison_with_another_type_raises(messages, compare):
    with pytest.raises(RuntimeError, match="^Cannot compare different types$"):
        compare(messages[0x123])


@pytest.mark.parametrize("use", [
    lambda m: m.timestamp, lambda m: m.id, lambda m: m.data, str,
    lambda m: m < m, lambda m: m == type(m)(),
])
def test_wrapper_made_by_calling_the_type_holds_no_message(messages, use):
    empty = type(messages[0x123])()
    with pytest.raises(RuntimeError, match="holds no message"):
        use(empty)
    with pytest.raises(TypeError):
        type(empty)(1)
