"""get_first_measurement: the absolute time of the earliest first message."""
import pytest

from mdfwriter import CanFrame, ChannelGroup, DataGroup, LinErrorEvent, LinFrame, MdfFile
import velquin

START_S = 1_500_000_000


def open_written(write_mdf, groups, **header):
    path, built = write_mdf(MdfFile(groups, start_time_ns=START_S * 10**9, **header))
    return velquin.MdfFile(path), built


def can_group(*times):
    return DataGroup([ChannelGroup([CanFrame(t, 0x100 + i) for i, t in enumerate(times)])])


@pytest.mark.parametrize("groups, first", [
    ([can_group(2.0, 3.0), can_group(0.5, 0.7)], 0.5),
    # Only a data group's first record counts, even when a later one is earlier.
    ([can_group(2.0, 0.1), can_group(1.0)], 1.0),
    # A group whose first record gives no message contributes nothing, however early it is.
    ([DataGroup([ChannelGroup([LinErrorEvent(0.1)]), ChannelGroup([LinFrame(0.2, 0x21, b"\x01")])],
               record_id_size=1), can_group(1.0)], 1.0),
])
def test_first_measurement(write_mdf, groups, first):
    mdf, _ = open_written(write_mdf, groups)
    assert mdf.get_first_measurement() == (START_S + first) * 1e9


@pytest.mark.parametrize("groups", [
    [],
    [DataGroup([ChannelGroup([], kind="CAN_DataFrame")])],
    [DataGroup([ChannelGroup([LinErrorEvent(0.1), LinErrorEvent(0.2)])])],
])
def test_no_first_measurement(write_mdf, groups):
    mdf, _ = open_written(write_mdf, groups)
    with pytest.raises(RuntimeError, match="^No valid records in file$"):
        mdf.get_first_measurement()
