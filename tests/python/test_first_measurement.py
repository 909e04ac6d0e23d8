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


@pytest.mark.parametrize("start_ns, first, first_ns", [
    # The float cannot hold this sum: 1718000000000999936.
    (1_718_000_000_000_000_000, 0.001, 1_718_000_000_001_000_000),
    (1_700_000_000_123_456_789, 2.5, 1_700_000_002_623_456_789),
    (0, 0.000000001, 1),
])
def test_exact_times(write_mdf, start_ns, first, first_ns):
    import datetime

    path, _ = write_mdf(MdfFile([can_group(first + 1.0), can_group(first)], start_time_ns=start_ns))
    mdf = velquin.MdfFile(path)
    assert (mdf.start_time_ns, mdf.get_first_measurement_ns()) == (start_ns, first_ns)
    assert type(mdf.start_time_ns) is int and type(mdf.get_first_measurement_ns()) is int
    assert mdf.get_first_measurement() == (start_ns * 1e-9 + first) * 1e9  # stays a float
    epoch = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
    assert mdf.start_time == epoch + datetime.timedelta(microseconds=start_ns // 1000)
    assert mdf.start_time.tzinfo is datetime.timezone.utc


def test_no_exact_first_measurement(write_mdf):
    mdf, _ = open_written(write_mdf, [])
    with pytest.raises(RuntimeError, match="^No valid records in file$"):
        mdf.get_first_measurement_ns()
