"""Files cut short (a logger that lost power, a copy that broke off): they open with the records in
front of the cut, the data group says once what is missing, and `velquin info` shows it."""
import logging
import re
import struct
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


def _cut_in_half(built):
    return built.data[:len(built.data) // 2]


def _cut_at_second_data(built):
    return built.data[:_second_data(built).offset]


@pytest.mark.parametrize("make, cut, missing", [
    (lambda: _built(STORAGES["list of ##DZ"]), _cut_in_half, LISTED_BEHIND),
    (lambda: _two_groups(Storage("dt")), _cut_at_second_data,
     r"the block its data link names at 0x[0-9a-f]+ needs 24 bytes for its header"),
], ids=["listed blocks", "a group's data block"])
def test_info_shows_what_is_missing(tmp_path, make, cut, missing):
    path = tmp_path / "cut.mf4"
    path.write_bytes(cut(make()))
    result = subprocess.run([sys.executable, "-P", "-m", "velquin", "info", str(path)],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert re.search(r"why: data group \(##DG at offset 0x[0-9a-f]+\): cut short: " + missing, result.stdout)


def test_a_whole_file_says_nothing_of_damage(tmp_path):
    for storage in STORAGES.values():
        path = tmp_path / "whole.mf4"
        path.write_bytes(_built(storage).data)
        mdf = velquin.MdfFile(path)
        assert mdf._decode_notes() == [[]] and len(list(mdf.get_iterator())) == FRAMES


# Two data groups, the second stored as given; blocks it names can be moved behind all data (as a
# logger writes a list once its blocks are written), so that the end of the file cuts them.
def _two_groups(storage, lists_last=False):
    first = [CanFrame(0.002 * i, 0x100, bytes([i & 0xFF] * 8)) for i in range(FRAMES // 2)]
    second = [CanFrame(0.002 * i + 0.001, 0x200, bytes([i & 0xFF] * 8)) for i in range(FRAMES // 2)]
    built = build(MdfFile([DataGroup([ChannelGroup(first)]), DataGroup([ChannelGroup(second)], storage=storage)]))
    if lists_last:
        block, rank = built.data_groups[1].data_block, 10**9
        while block is not None and block.id in (b"##HL", b"##DL"):
            block.tail, rank = rank, rank + 1
            block = block.links[0]
    built.data  # places the blocks
    return built


def _second_data(built):
    return built.data_groups[1].data_block


def _first_list(built):
    block = _second_data(built)
    return block.links[0] if block.id == b"##HL" else block


def _second_list(built):
    return _first_list(built).links[0]


HEADER_MISSING = r"the block its data link names at {at:#x} needs 24 bytes for its header, to byte \d+; " \
                 r"the file ends at byte {cut} \(\d+ bytes missing\)"
LEFT_OUT = r"{kind} at {at:#x} states \d+ bytes, to byte \d+; the file ends at byte {cut} \(\d+ bytes missing\), left out"
# name: (file, the block the cut falls in, bytes into it, what the second group's note says, records it keeps)
CUTS = {
    "at a group's ##DT": (lambda: _two_groups(Storage("dt")), _second_data, 0, HEADER_MISSING, 0),
    "inside a group's ##DT header": (lambda: _two_groups(Storage("dt")), _second_data, 10, HEADER_MISSING, 0),
    "inside a group's own ##DZ": (
        lambda: _two_groups(Storage("dz")), _second_data, 100, LEFT_OUT.replace("{kind}", "##DZ"), 0),
    "inside a header list": (
        lambda: _two_groups(Storage("hl", block_size=4000), lists_last=True), _second_data, 30,
        LEFT_OUT.replace("{kind}", "##HL"), 0),
    "inside the list a header list names": (
        lambda: _two_groups(Storage("hl", block_size=4000), lists_last=True), _first_list, 40,
        LEFT_OUT.replace("{kind}", "##DL"), 0),
    "inside a chained list": (
        lambda: _two_groups(Storage("dl-dz", block_size=1000, lists=2), lists_last=True), _second_list, 40,
        LEFT_OUT.replace("{kind}", "##DL"), "first list"),
}


def _kept_by_first_list(built):
    """Records wholly inside the blocks the first list names."""
    sizes = [struct.unpack_from("<Q", block.data, 8)[0] for block in _first_list(built).links[1:]]
    record = len(built.data_groups[0].data_block.data) // (FRAMES // 2)  # both groups' records are alike
    return sum(sizes) // record


@pytest.mark.parametrize("name", CUTS)
def test_a_cut_in_a_groups_data_links_opens_without_that_data(tmp_path, caplog, name):
    make, where, into, note_pattern, kept = CUTS[name]
    built = make()
    block = where(built)
    cut = block.offset + into
    path = tmp_path / "cut.mf4"
    path.write_bytes(built.data[:cut])
    caplog.set_level(logging.WARNING, logger="velquin")

    mdf = velquin.MdfFile(path)
    got = [(m.timestamp, m.id, m.data) for m in mdf.get_iterator()]

    expected = [(m["timestamp"], m["id"], m["data"]) for m in built.messages()]
    second = [m for m in expected if m[1] == 0x200]
    kept = _kept_by_first_list(built) if kept == "first list" else kept
    assert [m for m in got if m[1] == 0x100] == [m for m in expected if m[1] == 0x100]
    assert [m for m in got if m[1] == 0x200] == second[:kept]
    first_notes, [note] = mdf._decode_notes()
    assert first_notes == []
    assert note.startswith(f"data group (##DG at offset {built.data_groups[1].block.offset:#x}): cut short: ")
    assert re.search(note_pattern.format(at=block.offset, cut=cut), note), note
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING] == [note]
    with pytest.raises(velquin.MdfError, match="The file is damaged") as refused:
        velquin.MdfFile(path, strict=True)
    assert refused.value.reason == note


SWEPT = {
    "one ##DT": lambda: _two_groups(Storage("dt")),
    "one ##DZ": lambda: _two_groups(Storage("dz")),
    "lists written last": lambda: _two_groups(Storage("dl-dz", block_size=1000, lists=2), lists_last=True),
    "header list written last": lambda: _two_groups(Storage("hl", block_size=1000, transposed=True), lists_last=True),
}


@pytest.mark.parametrize("name", SWEPT)
def test_a_file_cut_anywhere_gives_a_prefix_of_each_group_or_says_why(tmp_path, name):
    built = SWEPT[name]()
    expected = [(m["timestamp"], m["id"], m["data"]) for m in built.messages()]
    path = tmp_path / "cut.mf4"
    for cut in range(0, len(built.data), 53):
        path.write_bytes(built.data[:cut])
        try:
            mdf = velquin.MdfFile(path)
            got = [(m.timestamp, m.id, m.data) for m in mdf.get_iterator()]
        except velquin.MdfError as refused:
            assert refused.reason, cut
            continue
        for group in (0x100, 0x200):
            mine = [m for m in got if m[1] == group]
            assert mine == [m for m in expected if m[1] == group][:len(mine)], cut
        if len(got) < len(expected):
            assert any(notes for notes in mdf._decode_notes()), cut
