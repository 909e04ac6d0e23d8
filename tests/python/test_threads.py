"""Threads: different files read in parallel, and calls on one MdfFile from two threads."""
import concurrent.futures
import sys
import threading

import pytest

import velquin
from mdfwriter import CanFrame, ChannelGroup, DataGroup, LinFrame, MdfFile


def recording(seed):
    frames = [CanFrame(i * 1e-3, (seed * 7 + i) & 0x7FF, bytes([(seed + i) & 0xFF]) * 8)
              for i in range(3000)]
    lin = [LinFrame(i * 2.5e-3, seed & 0x3F, bytes([i & 0xFF, seed])) for i in range(500)]
    # Two groups, the first with records of two channel groups: walked through its index.
    return MdfFile([DataGroup([ChannelGroup(frames[::2], record_id=1),
                               ChannelGroup(frames[1::2], record_id=2)], record_id_size=1),
                    DataGroup([ChannelGroup(lin)])])


def messages(mdf):
    return [(m.timestamp, m.id, m.data) for m in mdf.get_iterator()]


def frame_rows(mdf):
    frame = mdf.get_data_frame(payload="bytes") if _has_pandas() else None
    return None if frame is None else (frame.index.asi8.tolist(), frame["DataBytes"].tolist())


def _has_pandas():
    try:
        import pandas  # noqa: F401
    except ImportError:
        return False
    return True


def test_threads_read_different_files_alike(write_mdf):
    paths = [write_mdf(recording(seed))[0] for seed in range(4)]
    alone = {path: (messages(velquin.MdfFile(path)), frame_rows(velquin.MdfFile(path)))
             for path in paths}

    def read(path):
        mdf = velquin.MdfFile(path)
        return path, (messages(mdf), frame_rows(mdf))

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for path, result in pool.map(read, paths * 3):
            assert result == alone[path]


def test_calls_on_one_file_from_two_threads_wait_for_each_other(write_mdf):
    path, _ = write_mdf(recording(9))
    mdf = velquin.MdfFile(path)
    expected_messages, expected_rows = messages(mdf), frame_rows(mdf)
    start = threading.Barrier(4)

    def work(kind):
        start.wait()
        results = []
        for _ in range(3):
            results.append(messages(mdf) if kind % 2 else frame_rows(mdf))
        return kind, results

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for kind, results in pool.map(work, range(4)):
            assert results == [expected_messages if kind % 2 else expected_rows] * 3


def test_iterators_of_one_file_interleave_across_threads(write_mdf):
    path, _ = write_mdf(recording(3))
    mdf = velquin.MdfFile(path)
    expected = messages(mdf)
    iterators = [mdf.get_iterator() for _ in range(3)]

    def drain(iterator):
        return [(m.timestamp, m.id, m.data) for m in iterator]

    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        assert list(pool.map(drain, iterators)) == [expected] * 3


@pytest.mark.parametrize("reentrant_call", ["get_first_measurement", "get_iterator"])
def test_a_call_from_inside_a_running_one_is_still_refused(write_mdf, reentrant_call):
    import io

    path, _ = write_mdf(MdfFile([DataGroup([ChannelGroup(
        [CanFrame(i * 0.001, 1, bytes(64)) for i in range(5000)], payload_size=64)])]))

    class Reentrant(io.BytesIO):
        mdf = None

        def read(self, n=-1):
            if self.mdf is not None:
                getattr(self.mdf, reentrant_call)()
            return super().read(n)

    source = Reentrant(path.read_bytes())
    source.mdf = mdf = velquin.MdfFile(source)
    with pytest.raises(RuntimeError, match="already in use"):
        list(mdf.get_iterator())


@pytest.mark.parametrize("round_", range(4))
def test_one_iterator_shared_by_many_threads_loses_and_repeats_nothing(write_mdf, round_):
    frames = [CanFrame(i * 1e-4, i & 0x7FF, (i & 0xFFFFFFFF).to_bytes(8, "little")) for i in range(40000)]
    path, _ = write_mdf(MdfFile([DataGroup([ChannelGroup(frames)])]))
    mdf = velquin.MdfFile(path)
    expected = messages(mdf)
    shared = mdf.get_iterator()
    start = threading.Barrier(8)
    refused = []

    def pull():
        # As with a generator, a thread that comes in while another is inside
        # is refused at once; it then tries again.
        start.wait()
        taken = []
        while True:
            try:
                message = next(shared)
            except StopIteration:
                return taken
            except RuntimeError as error:
                refused.append(str(error))
                continue
            taken.append((message.timestamp, message.id, message.data))

    # Threads handed the interpreter often, so that they meet inside the iterator.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            parts = list(pool.map(lambda _: pull(), range(8)))
    finally:
        sys.setswitchinterval(interval)
    assert sorted(m for part in parts for m in part) == sorted(expected)
    place = {message: index for index, message in enumerate(expected)}
    assert len(place) == len(expected)
    for part in parts:  # each thread sees its messages in the file's order
        places = [place[message] for message in part]
        assert places == sorted(places)
    assert set(refused) <= {"MessageIterator already executing"}
