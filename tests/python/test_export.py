"""velquin export: the messages of several files, in time order, read back by other tools."""
import pytest

import mdfwriter  # noqa: E402
import velquin  # noqa: E402
from mdfwriter import (  # noqa: E402
    CanErrorFrame,
    CanFrame,
    CanRemoteFrame,
    ChannelGroup,
    DataGroup,
    LinFrame,
    MdfFile,
)
from velquin import cli  # noqa: E402

START = 1_700_000_000_000_000_000
SECOND = 1_000_000_000


def _log(offset, extended_base):
    data = [
        CanFrame(0.5, 0x123, b"\x01\x02\x03", bus=1),
        CanFrame(1.25, extended_base + 7, bytes(range(8)), ide=True, dir=True, bus=2),
        CanFrame(2.0, 0x7FF, bytes(range(12)), edl=True, brs=True, bus=1),
        CanFrame(3.75, 0x10, b"", bus=1),
    ]
    remote = [CanRemoteFrame(1.0, 0x321, dlc=4, bus=1)]
    errors = [CanErrorFrame(2.5, error_type=2, bus=1)]
    lin = [LinFrame(0.75, 0x21, b"\xaa\xbb")]
    groups = [ChannelGroup(data, payload_size=64), ChannelGroup(remote), ChannelGroup(errors),
              ChannelGroup(lin)]
    return MdfFile([DataGroup([group]) for group in groups], start_time_ns=START + offset * SECOND)


@pytest.fixture
def sources(write_mdf):
    # The second file overlaps the first: the export merges them in time order.
    return [str(write_mdf(_log(offset, base))[0]) for offset, base in ((0, 0x1000), (2, 0x2000))]


def _velquin_messages(sources, kinds=velquin.MessageTypes.CAN_DataFrame
                      | velquin.MessageTypes.CAN_RemoteFrame | velquin.MessageTypes.CAN_ErrorFrame):
    """(time key, message, source) of every message, merged in time order (ties: file order)."""
    timed = []
    for order, source in enumerate(sources):
        mdf = velquin.MdfFile(source)
        for row, message in enumerate(mdf.get_iterator(kinds)):
            timed.append(((mdf.start_time_ns + round(message.timestamp * 1e9), order, row),
                          message, source))
    timed.sort(key=lambda item: item[0])
    return timed


def _frame_fields(message):
    # An error frame has no identifier; readers of some formats mark it extended.
    extended = None if message.is_error_frame else message.is_extended_id
    return (message.arbitration_id, extended, message.is_remote_frame,
            message.is_error_frame, message.is_fd, message.bitrate_switch,
            message.error_state_indicator, bytes(message.data))


# Each python-can format: how closely it keeps times, whether it keeps the channel and the
# direction (the candump format knows neither), and whether it holds remote, error and CAN
# FD frames (TRC holds classic data frames only).
CAN_FORMATS = {
    "asc": (1e-6, True, True, True),
    "blf": (1e-6, True, True, True),
    "log": (1e-6, False, False, True),
    # python-can's TRC writer numbers channels from 1 and its reader keeps that number.
    "trc": (1e-3, False, True, False),
}


def _held_by_trc(message):
    return not (message.is_remote_frame or message.is_error_frame or message.is_fd)


@pytest.mark.parametrize("format", sorted(CAN_FORMATS))
def test_python_can_reads_back_the_same_frames(sources, tmp_path, format):
    can = pytest.importorskip("can")
    tolerance, keeps_channel, keeps_direction, holds_all = CAN_FORMATS[format]
    out = tmp_path / f"out.{format}"
    assert cli.main(["export", *sources, "--format", format, "--to", str(out)]) == 0
    read = list(can.LogReader(str(out)))
    expected = [message.to_can_message() for _, message, _ in _velquin_messages(sources)]
    if not holds_all:
        expected = [message for message in expected if _held_by_trc(message)]
    assert [_frame_fields(m) for m in read] == [_frame_fields(m) for m in expected]
    # Some readers give times from the first message on: compare the times relative to it.
    for got, want in zip(read, expected):
        assert got.timestamp - read[0].timestamp == pytest.approx(
            want.timestamp - expected[0].timestamp, abs=tolerance)
        if not want.is_remote_frame:
            assert got.dlc == want.dlc
        if keeps_channel:
            assert got.channel == want.channel
        if keeps_direction:
            assert got.is_rx == want.is_rx


def test_parquet_and_csv_hold_every_message_in_time_order(sources, tmp_path):
    pandas = pytest.importorskip("pandas")
    pytest.importorskip("pyarrow")
    kinds = ["CAN_DataFrame", "CAN_RemoteFrame", "CAN_ErrorFrame", "LIN_Frame"]
    velquin.export(sources, tmp_path / "out.parquet", "parquet", kinds=kinds)
    velquin.export(sources, tmp_path / "out.csv", "csv", kinds=kinds)
    parquet = pandas.read_parquet(tmp_path / "out.parquet")
    csv = pandas.read_csv(tmp_path / "out.csv", keep_default_na=False, dtype={"DataBytes": str})

    selection = velquin.MessageTypes(0)
    for kind in kinds:
        selection |= velquin.MessageTypes[kind]
    expected = []
    for key, _, source in _velquin_messages(sources, selection):
        expected.append(key[0])
    assert [stamp.value for stamp in parquet["TimeStamp"]] == expected
    assert [pandas.Timestamp(text).value for text in csv["TimeStamp"]] == expected

    truth = sorted(
        ((START + offset * SECOND + round(m.t * SECOND), order, m.kind, getattr(m, "id", 0), m.data)
         for order, offset in enumerate((0, 2))
         for g in _log(offset, (0x1000, 0x2000)[order]).data_groups
         for m in g.channel_groups[0].messages),
        key=lambda row: row[:2],
    )
    assert list(parquet["Kind"]) == [row[2] for row in truth] == list(csv["Kind"])
    assert list(parquet["ID"]) == [row[3] for row in truth] == list(csv["ID"])
    assert [bytes(b) for b in parquet["DataBytes"]] == [row[4] for row in truth]
    assert list(csv["DataBytes"]) == [row[4].hex() for row in truth]
    assert set(parquet["Source"]) == set(sources)


@pytest.mark.parametrize(
    "arguments, message",
    [
        (["--format", "asc", "--kind", "LIN_Frame"], "CAN traffic only"),
        (["/nonexistent/*.mf4", "--format", "asc"], "no file matches"),
    ],
)
def test_refusals_say_why(sources, tmp_path, capsys, arguments, message):
    status = cli.main(["export", *sources, *arguments, "--to", str(tmp_path / "out")])
    assert status == 1
    assert message in capsys.readouterr().err


def test_progress_goes_to_standard_error(sources, tmp_path, capsys):
    pytest.importorskip("tqdm")
    pytest.importorskip("pyarrow")
    assert cli.main(["export", *sources, "--format", "parquet", "--to", str(tmp_path / "p"),
                     "--progress"]) == 0
    captured = capsys.readouterr()
    assert "messages" in captured.err and captured.out == ""
