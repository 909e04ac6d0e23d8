"""Bus statistics: periods, loads, gaps, errors and bins against values worked out by hand."""
import datetime
import math

import pytest

pandas = pytest.importorskip("pandas")
pytest.importorskip("numpy")

import velquin  # noqa: E402
from mdfwriter import CanErrorFrame, CanFrame, ChannelGroup, DataGroup, LinFrame, MdfFile  # noqa: E402

START = 1_700_000_000_000_000_000
MS = 0.001


def traffic():
    """Bus 1: 0x100 at 0, 10, 20 and 35 ms (8 bytes, the last 4), the extended
    0x1ABCDEF at 0 and 50 ms, error frames of types 2, 2 and 4. Bus 2: a frame
    every millisecond for 100 ms, 2 s of silence, 100 ms more. LIN bus 1: two frames."""
    bus1 = [CanFrame(t * MS, 0x100, bytes(8 if t < 35 else 4)) for t in (0, 10, 20, 35)]
    bus1 += [CanFrame(t * MS, 0x1ABCDEF, bytes(8), ide=True) for t in (0, 50)]
    bus2 = [CanFrame(i * MS, 0x200, bytes(2), bus=2) for i in range(100)]
    bus2 += [CanFrame(2.099 + i * MS, 0x200, bytes(2), bus=2) for i in range(100)]
    errors = [CanErrorFrame(t * MS, error_type=kind) for t, kind in ((5, 2), (6, 2), (7, 4))]
    lin = [LinFrame(t * MS, 0x10, bytes(8)) for t in (0, 100)]
    return MdfFile([DataGroup([ChannelGroup(sorted(bus1, key=lambda f: f.t))]), DataGroup([ChannelGroup(bus2)]),
                    DataGroup([ChannelGroup(errors)]), DataGroup([ChannelGroup(lin)])], start_time_ns=START)


@pytest.fixture
def traffic_file(write_mdf):
    path, _ = write_mdf(traffic(), "traffic.mf4")
    return path


@pytest.fixture
def statistics(traffic_file):
    with velquin.MdfFile(traffic_file) as mdf:
        return mdf.bus_statistics()


def utc(seconds):
    return pandas.Timestamp(START + round(seconds * 1e9), unit="ns", tz="UTC")


def row(table, **where):
    selected = table
    for column, value in where.items():
        selected = selected[selected[column] == value]
    assert len(selected) == 1, where
    return selected.iloc[0]


def test_periods_of_each_identifier(statistics):
    standard = row(statistics.identifiers, BusChannel=1, ID=0x100, IDE=False)
    # Gaps of 10, 10 and 15 ms.
    assert standard.Frames == 4
    assert (standard.FirstTime, standard.LastTime) == (utc(0), utc(0.035))
    assert standard.PeriodMedian_s == pytest.approx(0.010)
    assert (standard.PeriodMin_s, standard.PeriodMax_s) == pytest.approx((0.010, 0.015))
    assert standard.PeriodJitter_s == pytest.approx(math.sqrt(50 / 9) * MS)
    assert standard.FramesPerSecond == pytest.approx(3 / 0.035)
    assert standard.LongestGapStart == utc(0.020)
    assert (standard.DLCs, standard.DataLengths) == ((4, 8), (4, 8))

    extended = row(statistics.identifiers, ID=0x1ABCDEF)
    assert (bool(extended.IDE), extended.Frames, extended.PeriodMedian_s) == (True, 2, pytest.approx(0.050))
    assert extended.PeriodJitter_s == 0
    lin = row(statistics.identifiers, Bus="LIN")
    assert (lin.ID, lin.Frames, lin.PeriodMedian_s) == (0x10, 2, pytest.approx(0.1))
    # LIN frames have a length but no DLC.
    assert (lin.DLCs, lin.DataLengths) == ((), (8,))
    # Error frames have no identifier.
    assert set(statistics.identifiers.Kind) == {"CAN_DataFrame", "LIN_Frame"}


def test_bus_load_and_errors_per_channel(statistics):
    # Classic frames: three standard 8-byte (135 bits), one standard 4-byte
    # (95 bits), two extended 8-byte (160 bits) at 500 kbit/s; error frames 17
    # bits each; bus 1 spans 50 ms.
    data = row(statistics.channels, BusChannel=1, Kind="CAN_DataFrame")
    assert data.BusTime_s == pytest.approx((3 * 135 + 95 + 2 * 160) / 500_000)
    assert data.BusLoad == pytest.approx(data.BusTime_s / 0.050)
    errors = row(statistics.channels, BusChannel=1, Kind="CAN_ErrorFrame")
    assert (errors.Frames, errors.FormErrors, errors.CrcErrors, errors.BitErrors) == (3, 2, 1, 0)
    bus = row(statistics.buses, Bus="CAN", BusChannel=1)
    assert (bus.Frames, bus.ErrorFrames) == (9, 3)
    assert bus.BusLoad == pytest.approx((data.BusTime_s + 3 * 17 / 500_000) / 0.050)
    assert bus.FramesPerSecond == pytest.approx(9 / 0.050)
    # LIN frames: 34 header bits and ten per data byte and checksum, at 19200 bit/s.
    lin = row(statistics.buses, Bus="LIN", BusChannel=1)
    assert lin.BusLoad == pytest.approx(2 * 124 / 19200 / 0.1)


def test_bit_rates_of_the_bus_load(traffic_file):
    with velquin.MdfFile(traffic_file) as mdf:
        slow = mdf.bus_statistics(bitrate=250_000, bitrates={2: 1_000_000})
    assert row(slow.buses, Bus="CAN", BusChannel=1).BusTime_s == pytest.approx((3 * 135 + 95 + 2 * 160 + 3 * 17) / 250_000)
    # 2-byte standard frames: 47 + 16 + 12 stuff bits.
    assert row(slow.buses, Bus="CAN", BusChannel=2).BusTime_s == pytest.approx(200 * 75 / 1_000_000)


def test_gaps_where_a_busy_bus_fell_silent(statistics):
    assert len(statistics.gaps) == 1
    gap = statistics.gaps.iloc[0]
    assert (gap.Bus, gap.BusChannel) == ("CAN", 2)
    assert (gap.Start, gap.End) == (utc(0.099), utc(2.099))
    assert gap.Duration_s == pytest.approx(2.0)


def test_time_bins_add_up_to_the_channels(statistics):
    bins = statistics.bins
    assert 0 < len(bins.BinStart.unique()) <= 1000
    # 2.2 s of traffic: the 1 ms bins doubled to 4 ms to keep within a thousand.
    assert set(bins.BinWidth_s) == {0.004}
    for channel in statistics.channels.itertuples():
        series = bins[(bins.BusChannel == channel.BusChannel) & (bins.Kind == channel.Kind)]
        assert series.Frames.sum() == channel.Frames
        assert (series.BusLoad * series.BinWidth_s).sum() == pytest.approx(channel.BusTime_s)
    errors = statistics.error_bins
    assert errors.groupby("ErrorType").Frames.sum().to_dict() == {"FormErrors": 2, "CrcErrors": 1}


def test_histograms_of_dlc_and_length(statistics):
    assert statistics.dlcs.loc[("CAN", 1, "CAN_DataFrame")].to_dict() == {d: {8: 5, 4: 1}.get(d, 0) for d in range(16)}
    assert statistics.data_lengths.loc[("CAN", 2, "CAN_DataFrame"), 2] == 200


def test_file_state(statistics, fixture_dir):
    state = statistics.files.iloc[0]
    assert (bool(state.Finalized), bool(state.Sorted), state.DataGroups, state.Frames) == (True, True, 4, 211)
    with velquin.MdfFile(fixture_dir / "unfinished_two_groups.mf4") as mdf:
        unfinished = mdf.bus_statistics().files.iloc[0]
    assert (bool(unfinished.Finalized), bool(unfinished.Sorted), unfinished.UnsortedDataGroups) == (False, False, 1)


def test_a_file_object_gives_the_same_statistics(traffic_file, statistics):
    import io

    with velquin.MdfFile(io.BytesIO(traffic_file.read_bytes())) as mdf:
        from_memory = mdf.bus_statistics()
    assert list(from_memory.files.Source) == ["<file object>"]
    pandas.testing.assert_frame_equal(from_memory.buses, statistics.buses)
    pandas.testing.assert_frame_equal(from_memory.identifiers, statistics.identifiers)


def test_counts_equal_the_data_frames(fixture_dir):
    with velquin.MdfFile(fixture_dir / "sorted_can_multi.mf4") as mdf:
        statistics = mdf.bus_statistics()
        frames = mdf.get_data_frame()
    counted = statistics.identifiers[statistics.identifiers.Kind == "CAN_DataFrame"]
    expected = frames.groupby(["BusChannel", "ID", "IDE"]).size()
    assert counted.set_index(["BusChannel", "ID", "IDE"]).Frames.sort_index().to_dict() == expected.to_dict()


@pytest.mark.parametrize("filters, frames", [
    ({"kinds": "CAN_ErrorFrame"}, 3),
    ({"kinds": ["CAN_DataFrame", "LIN_Frame"]}, 208),
    ({"kinds": velquin.MessageTypes.LIN_Frame}, 2),
    ({"channels": [2]}, 200),
    ({"ids": [0x100, 0x10]}, 6),
    ({"start": START + 2_000_000_000}, 100),
    ({"start": datetime.datetime.fromtimestamp(START / 1e9 + 0.030, datetime.timezone.utc),
      "end": pandas.Timestamp(START + 60_000_000, unit="ns", tz="UTC"), "channels": 1}, 2),
])
def test_filters(traffic_file, filters, frames):
    with velquin.MdfFile(traffic_file) as mdf:
        assert mdf.bus_statistics(**filters).channels.Frames.sum() == frames


@pytest.mark.parametrize("keywords, error, text", [
    ({"kinds": "CAN_Frame"}, ValueError, "unknown message kinds"),
    ({"channels": [256]}, ValueError, "0 to 255"),
    ({"ids": [-1]}, ValueError, "identifier"),
    ({"bitrate": 0}, ValueError, "bitrate"),
    ({"bitrates": {1: (500_000, 2_000_000, 1)}}, ValueError, "bitrates"),
    ({"end": "noon"}, TypeError, "end"),
    ({"max_bins": 0}, ValueError, "max_bins"),
    ({"max_bins": 10**12}, ValueError, "max_bins"),
    ({"gap_threshold": -1}, ValueError, "gap_threshold"),
    ({"bogus": 1}, TypeError, "bogus"),
])
def test_arguments_refused(traffic_file, keywords, error, text):
    with velquin.MdfFile(traffic_file) as mdf, pytest.raises(error, match=text):
        mdf.bus_statistics(**keywords)


@pytest.fixture
def database(tmp_path):
    cantools = pytest.importorskip("cantools")
    signal = cantools.database.can.Signal("Speed", 0, 16)
    messages = [cantools.database.can.Message(0x100, "Engine", 8, [signal]),
                cantools.database.can.Message(0x555, "Never", 8, [])]
    path = tmp_path / "traffic.dbc"
    path.write_text(cantools.database.can.Database(messages).as_dbc_string())
    return path


def test_database_names_identifiers_and_finds_the_unknown_and_unseen(traffic_file, database):
    with velquin.MdfFile(traffic_file) as mdf:
        statistics = mdf.bus_statistics(database=database)
    assert set(statistics.identifiers[statistics.identifiers.Message == "Engine"].BusChannel) == {1}
    assert sorted(statistics.unknown_identifiers.ID) == [0x200, 0x1ABCDEF]
    assert statistics.messages_not_seen.to_dict("records") == [{"Message": "Never", "ID": 0x555, "IDE": False}]


def test_many_files_in_threads(write_mdf, database):
    first, _ = write_mdf(traffic(), "a.mf4")
    quiet = MdfFile([DataGroup([ChannelGroup([CanFrame(0.0, 0x555, bytes(8), bus=3)])])])
    second, _ = write_mdf(quiet, "b.mf4")
    fleet = velquin.bus_statistics([first, second], database=database, workers=2)
    with velquin.MdfFile(first) as mdf:
        alone = mdf.bus_statistics()
    assert list(fleet.files.Source) == [str(first), str(second)]
    ours = fleet.identifiers[fleet.identifiers.Source == str(first)].drop(columns=["Source", "Message"])
    pandas.testing.assert_frame_equal(ours.reset_index(drop=True), alone.identifiers)
    assert fleet.buses.columns[0] == "Source"
    assert fleet.dlcs.loc[(str(second), "CAN", 3, "CAN_DataFrame"), 8] == 1
    # Each message of the database was carried by one of the files.
    assert fleet.messages_not_seen.empty
    with pytest.raises(FileNotFoundError):
        velquin.bus_statistics(str(first.parent / "missing*.mf4"))



def velquin_command(*arguments):
    import subprocess
    import sys

    result = subprocess.run([sys.executable, "-P", "-m", "velquin", *map(str, arguments)], capture_output=True,
                            text=True)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_info_shows_state_buses_busiest_identifiers_and_gaps(traffic_file, fixture_dir):
    lines = velquin_command("info", traffic_file, "-n", "0", "--top", "2").splitlines()
    for expected in [
        "State           finalized, sorted",
        "Buses           3",
        "  CAN 1         9 frames, 180.0/s, load 3.5 %, 3 error frames",
        "  CAN 2         200 frames, 91.0/s, load 1.4 %",
        "    channel 1: 2 FormErrors",
        "Busiest identifiers (of 4)",
        "  CAN 2 0x200            200 frames      90.5/s  period 1.000 ms (jitter 141.349 ms)",
        "  CAN 1 0x100              4 frames      85.7/s  period 10.000 ms (jitter 2.357 ms)",
        "Gaps            1",
        "  CAN 2  2.000 s from 2023-11-14 22:13:20.099000 UTC",
    ]:
        assert expected in lines
    unfinished = velquin_command("info", fixture_dir / "unfinished_two_groups.mf4", "-n", "0").splitlines()
    assert 'State           unfinished ("UnFinMF", finalization flags 0x0001, custom 0x0000), unsorted ' \
           "(1 of 2 data groups)" in unfinished


def test_info_json_agrees_with_bus_statistics(traffic_file, statistics):
    import json

    document = json.loads(velquin_command("info", traffic_file, "--json", "--top", "1"))
    assert (document["finalized"], document["sorted"], document["start_time_ns"]) == (True, True, START)
    assert document["messages"] == {"CAN_DataFrame": 206, "CAN_RemoteFrame": 0, "CAN_ErrorFrame": 3, "LIN_Frame": 2}
    buses = statistics.buses
    assert [(b["bus"], b["channel"], b["frames"]) for b in document["buses"]] == list(
        zip(buses.Bus, buses.BusChannel, buses.Frames))
    assert [b["bus_load"] for b in document["buses"]] == pytest.approx(list(buses.BusLoad))
    assert [(i["channel"], i["id"], i["frames"]) for i in document["busiest_identifiers"]] == [(2, 0x200, 200)]
    assert [(g["channel"], g["duration_s"]) for g in document["gaps"]] == [(2, pytest.approx(2.0))]
