"""Files cut short (a logger that lost power, a copy that broke off): they open with the records in
front of the cut, the data group says once what is missing, and `velquin info` shows it."""
import logging
import re
import subprocess
import sys

import pytest

from mdfstorage import Storage
from mdfwriter import CanFrame, ChannelGroup, DataGroup, MdfFile, build

import velquin

FRAMES = 1000
STORAGES = {
    "one ##DT": Storage("dt"),
    "list of ##DT": Storage("dl", block_size=4000),
    "list of ##DZ": Storage("dl-dz", block_size=4000),
    "header list of transposed ##DZ": Storage("hl", block_size=4000, transposed=True),
}
# What the note says, per storage: a plain block cut inside, or blocks a list names behind the end.
CUT_INSIDE = r"##DT at 0x[0-9a-f]+ states \d+ bytes, to byte (\d+); the file ends at byte (\d+) \((\d+) bytes missing\)"
LISTED_BEHIND = r"(\d+) of the (\d+) data blocks its lists name lie behind the end"


def _built(storage):
    frames = [CanFrame(0.001 * i, 0x100 + i % 7, bytes([i & 0xFF] * 8)) for i in range(FRAMES)]
    return build(MdfFile([DataGroup([ChannelGroup(frames)], storage=storage)]))


@pytest.mark.parametrize("fraction", [0.55, 0.9])
@pytest.mark.parametrize("storage", STORAGES)
def test_a_cut_file_opens_with_the_records_in_front_of_the_cut(tmp_path, caplog, storage, fraction):
    built = _built(STORAGES[storage])
    expected = [(m["timestamp"], m["id"], m["data"]) for m in built.messages()]
    cut = int(len(built.data) * fraction)
    path = tmp_path / "cut.mf4"
    path.write_bytes(built.data[:cut])
    caplog.set_level(logging.WARNING, logger="velquin")

    mdf = velquin.MdfFile(path)
    got = [(m.timestamp, m.id, m.data) for m in mdf.get_iterator()]

    assert 0 < len(got) < FRAMES and got == expected[:len(got)]
    [[note]] = mdf._decode_notes()
    assert note.startswith(f"data group (##DG at offset {built.data_groups[0].block.offset:#x}): cut short: ")
    inside, behind = re.search(CUT_INSIDE, note), re.search(LISTED_BEHIND, note)
    assert inside or behind, note
    if inside:
        stated_end, file_end, missing = map(int, inside.groups())
        assert (file_end, missing) == (cut, stated_end - cut)
    if storage == "one ##DT":
        data = built.data_groups[0].data_block
        record = len(data.data) // FRAMES
        assert len(got) == (cut - data.offset - 24) // record
    warnings = [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]
    assert warnings == [note]


def test_info_shows_what_is_missing(tmp_path):
    built = _built(STORAGES["list of ##DZ"])
    path = tmp_path / "cut.mf4"
    path.write_bytes(built.data[:len(built.data) // 2])
    result = subprocess.run([sys.executable, "-P", "-m", "velquin", "info", str(path)],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert re.search(r"why: data group \(##DG at offset 0x[0-9a-f]+\): cut short: " + LISTED_BEHIND, result.stdout)


def test_a_whole_file_says_nothing_of_damage(tmp_path):
    for storage in STORAGES.values():
        path = tmp_path / "whole.mf4"
        path.write_bytes(_built(storage).data)
        mdf = velquin.MdfFile(path)
        assert mdf._decode_notes() == [[]] and len(list(mdf.get_iterator())) == FRAMES
