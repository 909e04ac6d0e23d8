"""MdfFile's lifetime: context manager, close(), and what a closed file answers."""
import os

import pytest

from mdfwriter import CanFrame, ChannelGroup, DataGroup, MdfFile
import velquin

CALLS = {
    "get_iterator": lambda mdf: mdf.get_iterator(),
    "get_metadata": lambda mdf: mdf.get_metadata(),
    "get_first_measurement": lambda mdf: mdf.get_first_measurement(),
    "get_first_measurement_ns": lambda mdf: mdf.get_first_measurement_ns(),
    "start_time_ns": lambda mdf: mdf.start_time_ns,
    "start_time": lambda mdf: mdf.start_time,
    "get_data_frame": lambda mdf: mdf.get_data_frame(),
    "get_data_frame_can_remote": lambda mdf: mdf.get_data_frame_can_remote(),
    "enter": lambda mdf: mdf.__enter__(),
}


@pytest.fixture
def path(write_mdf):
    path, _ = write_mdf(MdfFile([DataGroup([ChannelGroup([CanFrame(0.5, 0x10, b"\x01")])])]))
    return path


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def test_with_block_releases_the_descriptor(path):
    before = open_descriptors()
    with velquin.MdfFile(path) as mdf:
        assert open_descriptors() == before + 1
        assert [m.id for m in mdf.get_iterator()] == [0x10]
        assert not mdf.closed
    assert mdf.closed and open_descriptors() == before


def test_close_releases_the_descriptor_while_messages_live_on(path):
    before = open_descriptors()
    mdf = velquin.MdfFile(path)
    messages = list(mdf.get_iterator())
    mdf.close()
    mdf.close()  # closing twice does nothing
    assert open_descriptors() == before
    assert messages[0].data == b"\x01"
    assert "closed" in repr(mdf)


@pytest.mark.parametrize("call", CALLS)
def test_a_closed_file_raises_value_error(path, call):
    mdf = velquin.MdfFile(path)
    mdf.close()
    with pytest.raises(ValueError, match="closed"):
        CALLS[call](mdf)


def test_an_error_inside_the_block_still_closes(path):
    with pytest.raises(KeyError):
        with velquin.MdfFile(path) as mdf:
            raise KeyError("boom")
    assert mdf.closed
