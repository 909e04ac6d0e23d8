"""The velquin command."""
import subprocess
import sys

import pytest

from mdfwriter import CanErrorFrame, CanFrame, ChannelGroup, DataGroup, E, LinFrame, MdfFile, header_comment_xml

START_NS = 1_718_000_000_000_000_000  # 2024-06-10 06:13:20 UTC


def run(*arguments):
    return subprocess.run([sys.executable, "-P", "-m", "velquin", *arguments], capture_output=True, text=True)


@pytest.fixture
def sample(write_mdf):
    path, _ = write_mdf(MdfFile(
        [DataGroup([ChannelGroup([CanFrame(0.25 + i, 0x100 + i, bytes([i])) for i in range(12)])]),
         DataGroup([ChannelGroup([CanErrorFrame(0.5)])]),
         DataGroup([ChannelGroup([LinFrame(0.125, 0x21, b"\xab")])])],
        start_time_ns=START_NS,
        header_comment=header_comment_xml({"Device": {"serial": E("4711", unit="-")}})))
    return path


def test_info_shows_the_essentials(sample):
    result = run("info", str(sample), "--messages", "3")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    for expected in [
        "Start time      2024-06-10 06:13:20.000000 UTC",
        "First message   2024-06-10 06:13:20.125000 UTC",
        "Data groups     3",
        "Messages        CAN_DataFrame 12, CAN_ErrorFrame 1, LIN_Frame 1",
        "  0.125000 - 00000021 - AB",
        "  0.250000 - 00000100 - 00",
        "  0.500000 - 00000000 - ",
        "  HDcomment.Device.serial = 4711 -",
    ]:
        assert expected in lines
    assert "  1.250000 - 00000101 - 01" not in lines


@pytest.mark.parametrize("make", [lambda p: p.with_suffix(".missing"), lambda p: p.with_name("text.txt")])
def test_info_on_a_file_that_cannot_be_opened(sample, make):
    path = make(sample)
    if path.suffix == ".txt":
        path.write_text("hello\n" * 100)
    result = run("info", str(path))
    assert result.returncode == 1
    assert result.stdout == ""
    assert len(result.stderr.splitlines()) == 1 and result.stderr.startswith(f"velquin: {path}: ")
    if path.suffix == ".txt":  # says what the file holds instead of MDF
        assert result.stderr.endswith('found bytes 68 65 6c 6c 6f 0a 68 65 ("hello\\x0ahe")\n')
