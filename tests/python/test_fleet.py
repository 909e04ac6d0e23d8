"""Many files of one logger as one table: velquin.read_data_frame and velquin.dask."""
import json
import subprocess
import sys

import pytest

pandas = pytest.importorskip("pandas")
numpy = pytest.importorskip("numpy")

import containers  # noqa: E402
import mdfwriter  # noqa: E402
import velquin  # noqa: E402
from mdfwriter import CanErrorFrame, CanFrame, ChannelGroup, DataGroup, MdfFile  # noqa: E402

START = 1_700_000_000_000_000_000
SECOND = 1_000_000_000
PASSWORD = "fleet secret 42"

# (start offset in s, frame times in s) per file: consecutive power cycles, then one
# that overlaps the second. Times are multiples of 1/4 s so that every absolute time
# is exact in the microsecond index, and several rows share a time across files.
FILES = (
    (0, (0.0, 0.25, 4.5, 9.75)),
    (10, (0.0, 0.0, 3.25, 9.75)),
    (20, (0.0, 1.5, 6.0)),
    (12, (0.0, 1.25, 8.0, 9.5)),
)


def _frames(number, times):
    return [
        CanFrame(t, id=0x100 * (number + 1) + row, data=bytes([number, row]))
        for row, t in enumerate(times)
    ]


def _log(number, offset, times):
    errors = [CanErrorFrame(times[0], error_type=number + 1)]
    return MdfFile(
        [DataGroup([ChannelGroup(_frames(number, times))]), DataGroup([ChannelGroup(errors)])],
        start_time_ns=START + offset * SECOND,
    )


@pytest.fixture
def fleet(write_mdf):
    return [str(write_mdf(_log(n, offset, times))[0]) for n, (offset, times) in enumerate(FILES)]


def _expected_rows(paths, numbers=None):
    """(absolute time, source, ID, payload) of every data frame of the files FILES[numbers]
    at paths, in time order; ties keep the order of the files given, then the record order."""
    rows = []
    numbers = range(len(paths)) if numbers is None else numbers
    for order, (path, number) in enumerate(zip(paths, numbers)):
        offset, times = FILES[number]
        for row, frame in enumerate(_frames(number, times)):
            at = START + offset * SECOND + round(frame.t * SECOND)
            rows.append(((at, order, row), path, frame.id, frame.data))
    rows.sort(key=lambda item: item[0])
    return [(key[0], path, id_, data) for key, path, id_, data in rows]


def _as_rows(table):
    nanoseconds = [int(stamp.value) for stamp in table.index.as_unit("ns")]
    return list(
        zip(nanoseconds, table["Source"].astype(str), table["ID"].tolist(),
            [bytes(b) for b in table["DataBytes"]])
    )


@pytest.mark.parametrize("workers", [1, 3])
def test_rows_of_all_files_in_time_order(fleet, workers):
    table = velquin.read_data_frame(fleet, workers=workers)
    assert _as_rows(table) == _expected_rows(fleet)
    assert isinstance(table["Source"].dtype, pandas.CategoricalDtype)
    assert list(table["Source"].cat.categories) == fleet
    assert str(table.index.tz) == "UTC" and table.index.name == "TimeStamp"


def test_source_order_decides_ties(fleet):
    numbers = [1, 0, 3, 2]
    reordered = [fleet[n] for n in numbers]
    assert _as_rows(velquin.read_data_frame(reordered)) == _expected_rows(reordered, numbers)


def test_a_file_named_twice_gives_its_rows_twice(fleet):
    table = velquin.read_data_frame([fleet[0], fleet[0]])
    assert list(table["Source"].cat.categories) == [fleet[0]]
    assert len(table) == 2 * len(FILES[0][1])


def test_glob_and_other_kinds(fleet, tmp_path):
    table = velquin.read_data_frame(str(tmp_path / "*.mf4"), kind=velquin.MessageTypes.CAN_ErrorFrame)
    assert sorted(table["ErrorType"].tolist()) == [1, 2, 3, 4]
    assert table.index.is_monotonic_increasing


@pytest.mark.parametrize(
    "sources, kind, error",
    [
        ("/nonexistent/*.mf4", "CAN_DataFrame", FileNotFoundError),
        ([], "CAN_DataFrame", ValueError),
        (None, "CAN_Frames", ValueError),
    ],
)
def test_refusals(fleet, sources, kind, error):
    with pytest.raises(error):
        velquin.read_data_frame(fleet if sources is None else sources, kind=kind)


def test_a_broken_file_is_named(fleet, tmp_path):
    broken = tmp_path / "broken.mf4"
    broken.write_bytes(b"not an MDF file at all" * 4)
    with pytest.raises(RuntimeError) as raised:
        velquin.read_data_frame(fleet + [str(broken)])
    assert str(broken) in "".join(getattr(raised.value, "__notes__", []))


def test_progress_bar_on_stderr(fleet, capsys):
    pytest.importorskip("tqdm")
    velquin.read_data_frame(fleet, progress=True)
    assert f"{len(fleet)}/{len(fleet)}" in capsys.readouterr().err


def _encrypted_fleet(paths, tmp_path):
    out = []
    for number, path in enumerate(paths):
        sealed = tmp_path / f"sealed{number}.mf4"
        payload = open(path, "rb").read()
        sealed.write_bytes(containers.encrypted_container(payload, PASSWORD, iterations=1000))
        out.append(str(sealed))
    return out


# The cluster runs in a child process: its threads would otherwise outlive the test
# inside the pytest process, where the sanitized run's final leak check stops them all.
CLUSTER_SCRIPT = r"""
import json, logging, sys
logging.basicConfig(level=logging.DEBUG, stream=sys.stderr)
import distributed, velquin.dask
sources, passwords, out = json.loads(sys.argv[1])
lazy = velquin.dask.read_data_frame(sources, passwords=passwords)
with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                              dashboard_address=None) as cluster:
    with distributed.Client(cluster):
        lazy.compute().to_pickle(out)
"""


def test_dask_on_a_local_cluster_equals_pandas(fleet, tmp_path):
    pytest.importorskip("dask.dataframe")
    pytest.importorskip("distributed")
    import velquin.dask

    sealed = _encrypted_fleet(fleet, tmp_path)
    passwords = {"default": PASSWORD}
    lazy = velquin.dask.read_data_frame(sealed, passwords=passwords, blocksize=None)
    assert lazy.npartitions == len(sealed)
    assert list(lazy.columns) == list(velquin.read_data_frame(fleet[:1]).columns)
    shown = repr(dict(lazy.__dask_graph__())) + repr(lazy) + str(lazy.dask)
    assert PASSWORD not in shown

    out = tmp_path / "computed.pickle"
    done = subprocess.run(
        [sys.executable, "-c", CLUSTER_SCRIPT, json.dumps([sealed, passwords, str(out)])],
        capture_output=True, text=True, timeout=600,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert PASSWORD not in done.stdout + done.stderr
    computed = pandas.read_pickle(out)
    expected = velquin.read_data_frame(sealed, passwords=passwords, payload="arrow")
    pandas.testing.assert_frame_equal(computed.sort_index(kind="stable"), expected)
    assert _as_rows(expected) == _expected_rows(sealed)


@pytest.mark.parametrize("sizes, blocksize, expected", [
    ([10, 10, 10, 10], None, [[0], [1], [2], [3]]),
    ([10, 10, 10, 10], 40, [[0, 1, 2, 3]]),
    ([10, 10, 10, 10], 1 << 30, [[0, 1, 2, 3]]),
    ([10, 10, 10, 10], 20, [[0, 1], [2, 3]]),
    ([10, 10, 10, 10], 25, [[0, 1], [2, 3]]),
    ([10, 10, 10, 10], 1, [[0], [1], [2], [3]]),
    ([100, 1, 1, 1], 32, [[0], [1, 2, 3]]),  # a large file is never split, nor joined
    ([1, 1, 100, 1], 32, [[0, 1], [2], [3]]),
    ([0, 0, 0], 10, [[0, 1, 2]]),
    ([2048, 2048], "2 KiB", [[0], [1]]),
])
def test_partitions_are_runs_of_files_of_about_blocksize(tmp_path, sizes, blocksize, expected):
    pytest.importorskip("dask.dataframe")
    from velquin.dask import _partition_groups

    paths = []
    for number, size in enumerate(sizes):
        path = tmp_path / f"{number}.mf4"
        path.write_bytes(bytes(size))
        paths.append(str(path))
    assert _partition_groups(paths, blocksize) == [[paths[n] for n in group] for group in expected]


@pytest.mark.parametrize("blocksize", [0, -1, 1.5, True, "lots"])
def test_a_blocksize_that_is_no_size_is_refused(fleet, blocksize):
    pytest.importorskip("dask.dataframe")
    from velquin import dask as velquin_dask

    with pytest.raises(ValueError):
        velquin_dask.read_data_frame(fleet, blocksize=blocksize)


def test_partitions_of_several_files_are_in_time_order_and_project_columns(fleet):
    pytest.importorskip("dask.dataframe")
    from velquin import dask as velquin_dask

    sizes = [len(open(path, "rb").read()) for path in fleet]
    # The last file overlaps the second in time: the second partition must be merged.
    lazy = velquin_dask.read_data_frame(fleet, blocksize=sum(sizes) // 2 + 1)
    assert lazy.npartitions == 2
    for number, files in enumerate((fleet[:2], fleet[2:])):
        part = lazy.get_partition(number).compute(scheduler="sync")
        assert _as_rows(part) == _expected_rows(files, range(2 * number, 2 * number + 2))
        assert list(part["Source"].cat.categories) == fleet

    whole = velquin.read_data_frame(fleet, payload="arrow")
    # What the optimizer asks of the reads (only some columns) gives what pandas gives.
    for columns in (["ID"], ["Source", "ID"], ["DataBytes"], ["DLC", "BusChannel"]):
        got = lazy[columns].compute(scheduler="sync").sort_index(kind="stable")
        pandas.testing.assert_frame_equal(got, whole[columns])
    listed = velquin_dask.read_data_frame(fleet, payload="list", blocksize=sum(sizes) // 2 + 1)
    pandas.testing.assert_series_equal(listed.groupby("ID").size().compute(scheduler="sync"),
                                       whole.groupby("ID").size())
    pandas.testing.assert_series_equal(listed["DataBytes"].compute(scheduler="sync").sort_index(kind="stable"),
                                       velquin.read_data_frame(fleet)["DataBytes"])


def test_container_limits_apply_to_every_file(fleet, tmp_path):
    packed = []
    for number, path in enumerate(fleet):
        wrapped = tmp_path / f"packed{number}.mf4"
        wrapped.write_bytes(containers.compressed_container(open(path, "rb").read()))
        packed.append(str(wrapped))
    smallest = min(len(open(path, "rb").read()) for path in fleet)
    with pytest.raises(RuntimeError, match="Could not decompress stream") as raised:
        velquin.read_data_frame(packed, max_unpacked_size=smallest - 1)
    # The note names the file that failed.
    assert raised.value.filename in packed and raised.value.filename in "".join(raised.value.__notes__)
    table = velquin.read_data_frame(packed, max_unpacked_size=1 << 20, spill_threshold=1, temp_dir=tmp_path)
    assert _as_rows(table) == _expected_rows(packed)

    pytest.importorskip("dask.dataframe")
    from velquin import dask as velquin_dask

    lazy = velquin_dask.read_data_frame(packed, max_unpacked_size=smallest - 1)
    with pytest.raises(RuntimeError, match="Could not decompress stream"):
        lazy.compute(scheduler="sync")
    assert _as_rows(velquin_dask.read_data_frame(packed, max_unpacked_size=1 << 20).compute(
        scheduler="sync").sort_index(kind="stable")) == _expected_rows(packed)


def _expected_kinds(paths):
    """(absolute time, source, kind, ID or None) of every data and error frame, in time order;
    ties: the order of the files, then the data group (data frames come first)."""
    rows = []
    for order, path in enumerate(paths):
        offset, times = FILES[order]
        start = START + offset * SECOND
        for row, frame in enumerate(_frames(order, times)):
            rows.append(((start + round(frame.t * SECOND), order, 0, row), path, "CAN_DataFrame", frame.id))
        rows.append(((start + round(times[0] * SECOND), order, 1, 0), path, "CAN_ErrorFrame", None))
    rows.sort(key=lambda item: item[0])
    return [(key[0], path, kind, id_) for key, path, kind, id_ in rows]


@pytest.mark.parametrize("kinds", [["CAN_DataFrame", "CAN_ErrorFrame"],
                                   velquin.MessageTypes.CAN_ErrorFrame | velquin.MessageTypes.CAN_DataFrame])
def test_several_kinds_in_one_table(fleet, kinds):
    pytest.importorskip("pyarrow")
    table = velquin.read_data_frame(fleet, kind=kinds, payload="bytes")
    got = list(zip([int(stamp.value) for stamp in table.index.as_unit("ns")], table["Source"].astype(str),
                   table["Kind"].astype(str), [None if pandas.isna(v) else int(v) for v in table["ID"]]))
    assert got == _expected_kinds(fleet)
    errors = table[table["Kind"] == "CAN_ErrorFrame"]
    assert sorted(errors["ErrorType"].tolist()) == [1, 2, 3, 4]
    assert table["DataBytes"][table["Kind"] == "CAN_DataFrame"].tolist()[:2] == [b"\x00\x00", b"\x00\x01"]
    assert table["DataBytes"][table["Kind"] == "CAN_ErrorFrame"].isna().all()

    arrow = velquin.read_arrow(fleet, kinds)
    assert arrow.column_names[:3] == ["TimeStamp", "Source", "Kind"]
    assert list(zip([stamp.value for stamp in arrow.column("TimeStamp").to_pandas()],
                    arrow.column("Source").to_pylist(), arrow.column("Kind").to_pylist(),
                    arrow.column("ID").to_pylist())) == _expected_kinds(fleet)


def test_read_arrow_and_dask_take_the_filters(fleet):
    pytest.importorskip("pyarrow")
    pytest.importorskip("dask.dataframe")
    from velquin import dask as velquin_dask

    ids = [0x100, 0x201, 0x402]
    expected = [row for row in _expected_rows(fleet) if row[2] in ids]
    arrow = velquin.read_arrow(fleet, ids=ids)
    assert list(zip([stamp.value for stamp in arrow.column("TimeStamp").to_pandas()],
                    arrow.column("Source").to_pylist(), arrow.column("ID").to_pylist(),
                    arrow.column("DataBytes").to_pylist())) == expected
    lazy = velquin_dask.read_data_frame(fleet, ids=ids)
    computed = lazy.compute(scheduler="sync").sort_index(kind="stable")
    assert isinstance(computed["DataBytes"].dtype, pandas.ArrowDtype)  # one buffer, not a list per row
    assert _as_rows(computed) == expected
    several = velquin_dask.read_data_frame(fleet, kind=["CAN_DataFrame", "CAN_ErrorFrame"])
    assert list(several.columns) == list(velquin.read_data_frame(fleet, kind=["CAN_DataFrame", "CAN_ErrorFrame"],
                                                                 payload="arrow").columns)
    assert len(several.compute(scheduler="sync")) == len(_expected_kinds(fleet))


def _timed_log(write_mdf, number, times):
    """A file of one CAN group whose frames come at `times` (µs from START, as exact as
    the DataFrame's index; None: no time) in that record order; frame n of file f has
    ID f * 1000 + n."""
    frames = [CanFrame(float("nan") if at is None else at * 1000 / SECOND, number * 1000 + row)
              for row, at in enumerate(times)]
    groups = [DataGroup([ChannelGroup(frames)])] if frames else []
    return str(write_mdf(MdfFile(groups, start_time_ns=START), f"timed{number}.mf4")[0])


@pytest.mark.parametrize("streams", [
    [[1, 4, 4, 9], [0, 4, 5], [4, 4]],                   # interleaved, ties over three files
    [[1, 2, 2, 5, None, 7], [2, 2, 3, None], [0, 9]],    # rows without a time in the middle and at the end
    [[5, 5, 5], [], [5, 5]],                             # a file without frames, every time equal
])
def test_files_that_overlap_give_the_rows_of_the_core_merge(write_mdf, streams):
    pytest.importorskip("pyarrow")
    paths = [_timed_log(write_mdf, number, times) for number, times in enumerate(streams)]
    arrow = velquin.read_arrow(paths)
    table = velquin.read_data_frame(paths)
    assert table["ID"].tolist() == arrow.column("ID").to_pylist()
    assert table["Source"].astype(str).tolist() == arrow.column("Source").to_pylist()
    assert table.index.isna().tolist() == arrow.column("TimeStamp").is_null().to_pylist()


@pytest.mark.parametrize("times", [
    [numpy.zeros(2, "float64")],
    [numpy.zeros(2, "uint64")],
    [numpy.zeros((2, 2), "int64")],
    [numpy.zeros(4, "int64")[::2]],   # not contiguous
    [b"12345678"],
    [5],
])
def test_the_time_order_takes_only_int64_buffers(times):
    from velquin import _extension

    with pytest.raises((TypeError, ValueError)):
        _extension._time_order(times)


@pytest.mark.parametrize("refused", [bytearray(1), 5])
def test_a_refused_input_leaves_no_buffer_held(refused):
    from velquin import _extension

    held = memoryview(bytearray(16)).cast("q")
    with pytest.raises((TypeError, ValueError)):
        _extension._time_order([held, refused])
    held.release()  # raises BufferError while the extension still holds it
