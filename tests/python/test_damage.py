"""A compressed block that does not inflate as it states costs the records inside it, not
the rest of its group; the loss is logged once, shown in the notes and by `velquin info`,
and strict reading refuses it."""
import dataclasses
import io
import logging
import struct
import subprocess
import sys

import pytest

import velquin
from mdfstorage import Storage
from mdfwriter import CanFrame, ChannelGroup, DataGroup, MdfFile, build

FRAMES = [CanFrame(0.001 * i, 0x100 + i % 64, bytes([i % 256]) * 8) for i in range(200)]


def read(mdf):
    return [(m.timestamp, m.id, m.data) for m in mdf.get_iterator()]


def plain(group):
    """The record length of the group stored plain, and the messages read from it."""
    built = build(MdfFile([dataclasses.replace(group, storage=Storage("dt"))]))
    messages = read(velquin.MdfFile(io.BytesIO(built.data)))
    assert len(messages) == len(FRAMES)
    return len(built.data_groups[0].data_block.data) // len(FRAMES), messages


def restate(dz, **fields):
    names = ("original", "zip", "reserved", "columns", "length", "compressed")
    values = dict(zip(names, struct.unpack_from("<2sBBIQQ", dz.data)))
    values.update(fields)
    dz.data = struct.pack("<2sBBIQQ", *(values[n] for n in names)) + dz.data[24:]


def not_deflate(dz):
    dz.data = dz.data[:24] + bytes(len(dz.data) - 24)  # no zlib header: method 0


def states_a_gibibyte(dz):
    restate(dz, length=1 << 30)


def states_one_byte_more(dz):
    restate(dz, length=struct.unpack_from("<Q", dz.data, 8)[0] + 1)


SORTED = DataGroup([ChannelGroup(FRAMES)])
UNSORTED = DataGroup([ChannelGroup(FRAMES, record_id=7)], record_id_size=1)

# Each case: the group, the block size in records (a float: blocks cut records in two),
# which of its ##DZ blocks is damaged, how.
CASES = {
    "sorted, not deflate data, a middle block": (SORTED, 10, 4, not_deflate),
    "sorted, states 1 GiB and holds a few KB": (SORTED, 10, 4, states_a_gibibyte),
    "sorted, states a byte more": (SORTED, 10, 4, states_one_byte_more),
    "sorted, the first block": (SORTED, 10, 0, not_deflate),
    "sorted, the last block": (SORTED, 10, 19, not_deflate),
    "sorted, blocks cut records in two": (SORTED, 4.35, 7, not_deflate),
    "unsorted, a middle block": (UNSORTED, 10, 11, not_deflate),
}


def damaged_file(name):
    group, records_per_block, damaged, damage = CASES[name]
    length, messages = plain(group)
    block_size = int(records_per_block * length)
    built = build(MdfFile([dataclasses.replace(group, storage=Storage("dl-dz", block_size=block_size))]))
    blocks = built.data_groups[0].data_block.links[1:]
    damage(blocks[damaged])
    start, end = damaged * block_size, (damaged + 1) * block_size
    # A record survives when none of its bytes lies in the damaged block.
    kept = [m for i, m in enumerate(messages) if (i + 1) * length <= start or i * length >= end]
    return built, kept


@pytest.fixture(params=list(CASES))
def damaged(request, write_mdf):
    built, kept = damaged_file(request.param)
    path, _ = write_mdf(built)
    return path, kept


def test_only_the_records_in_the_damaged_block_are_lost_and_that_once_said(damaged, caplog):
    path, kept = damaged
    caplog.set_level(logging.WARNING, logger="velquin")
    mdf = velquin.MdfFile(path)
    assert 0 < len(kept) < len(FRAMES)
    assert read(mdf) == kept
    assert read(mdf) == kept  # a second walk alike
    pytest.importorskip("pandas")
    frame = mdf.get_data_frame(payload="bytes")
    assert list(zip(frame["ID"], frame["DataBytes"])) == [(i, d) for _, i, d in kept]
    said = [r for r in caplog.records if "##DZ block at offset" in r.getMessage()]
    assert len(said) == 1 and said[0].levelname == "WARNING"
    assert "bytes of records are skipped" in said[0].getMessage()
    notes = mdf._decode_notes()[0]
    assert said[0].getMessage() in notes


def test_strict_reading_refuses_the_damage(damaged, tmp_path):
    path, _ = damaged
    mdf = velquin.MdfFile(path, strict=True)
    with pytest.raises(velquin.MdfError, match="The file is damaged") as raised:
        read(mdf)
    assert raised.value.reason.startswith("##DZ block at offset")
    with pytest.raises(velquin.MdfError, match="The file is damaged"):
        velquin.finalize(path, tmp_path / "out.mf4", strict=True)
    assert not (tmp_path / "out.mf4").exists()


def test_strict_reading_of_a_sound_file_reads_it(write_mdf):
    path, _ = write_mdf(MdfFile([dataclasses.replace(SORTED, storage=Storage("dl-dz", block_size=230))]))
    assert read(velquin.MdfFile(path, strict=True)) == plain(SORTED)[1]


def test_info_shows_the_loss(write_mdf):
    built, kept = damaged_file("sorted, not deflate data, a middle block")
    path, _ = write_mdf(built)
    done = subprocess.run([sys.executable, "-P", "-m", "velquin", "info", str(path)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert f"CAN_DataFrame {len(kept)}" in done.stdout
    why = [line for line in done.stdout.splitlines() if "why:" in line]
    assert len(why) == 1 and "bytes of records are skipped" in why[0], done.stdout


def test_a_file_object_reads_the_same(damaged):
    path, kept = damaged
    assert read(velquin.MdfFile(io.BytesIO(path.read_bytes()))) == kept


def test_finalize_keeps_what_the_damaged_file_reads(damaged, tmp_path):
    path, kept = damaged
    velquin.finalize(path, tmp_path / "finalized.mf4")
    assert read(velquin.MdfFile(tmp_path / "finalized.mf4")) == kept
