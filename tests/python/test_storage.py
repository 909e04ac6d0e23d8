"""Records and signal data stored in data lists, header lists and compressed blocks read
exactly as the same file stored in plain blocks, and are written back as plain blocks."""
import dataclasses
import struct
import zlib

import pytest

import make_fixtures
from mdfblocks import Block
from mdfstorage import Storage, transpose
from mdfwriter import CanFrame, ChannelGroup, DataGroup, MdfFile, build
from velquin import MessageTypes
import velquin

KINDS = (MessageTypes.CAN_DataFrame, MessageTypes.CAN_RemoteFrame, MessageTypes.CAN_ErrorFrame,
         MessageTypes.LIN_Frame)


def messages(source):
    mdf = velquin.MdfFile(source)
    return {kind.name: [(m.timestamp, m.id, m.data) for m in mdf.get_iterator(kind)] for kind in KINDS}


# Block sizes that are no multiple of any record length: records, record ids and signal
# data entries cross block boundaries, and compressed blocks hold partial records.
LAYOUTS = {
    "dl-equal": Storage("dl", block_size=7),
    "dl-offsets-3-lists": Storage("dl", block_size=50, equal_length=False, lists=3),
    "dz": Storage("dz"),
    "dz-transposed": Storage("dz", transposed=True),
    "dl-dz": Storage("dl-dz", block_size=100, lists=2),
    "dl-dz-transposed-partial": Storage("dl-dz", block_size=333, transposed=True, equal_length=False),
    "hl-transposed": Storage("hl", block_size=1000, transposed=True),
    "hl-odd-columns": Storage("hl", block_size=64, transposed=True, columns=5),
}

FIXTURES = {
    "sorted_can": make_fixtures.sorted_can,
    "sorted_can_multi": make_fixtures.sorted_can_multi,
    "sorted_can_fd_sd": lambda: MdfFile([DataGroup([ChannelGroup(make_fixtures.fd_frames(), payload="sd")])]),
    "lin": make_fixtures.lin,
    "conversions": make_fixtures.conversions,
    "generic_groups": make_fixtures.generic_groups,
    "unsorted_can": make_fixtures.unsorted_can,
    "unsorted_vlsd": lambda: make_fixtures.unsorted_can_fd_vlsd(finalized=True),
    "unsorted_rid8": lambda: make_fixtures.unsorted_rid(8),
    "unfinished": make_fixtures.unsorted_can_fd_vlsd,
}


def stored(mdf, storage):
    mdf = dataclasses.replace(mdf)
    mdf.data_groups = [
        dataclasses.replace(group, storage=storage,
                            channel_groups=[dataclasses.replace(cg, sd_storage=storage) if cg.payload == "sd" else cg
                                            for cg in group.channel_groups])
        for group in mdf.data_groups
    ]
    return mdf


@pytest.fixture(scope="module")
def plain_messages(tmp_path_factory):
    directory = tmp_path_factory.mktemp("plain")
    found = {}
    for name, make in FIXTURES.items():
        built = build(make())
        path = directory / f"{name}.mf4"
        built.write(path)
        found[name] = messages(path)
        assert sum(map(len, found[name].values())) == len(built.messages())
    return found


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("fixture", FIXTURES)
def test_every_layout_reads_as_the_plain_file_and_saves_as_plain_blocks(write_mdf, tmp_path, plain_messages,
                                                                         fixture, layout):
    path, built = write_mdf(stored(FIXTURES[fixture](), LAYOUTS[layout]))
    data = path.read_bytes()
    assert b"##DZ" in data or b"##DL" in data
    assert messages(path) == plain_messages[fixture]

    # Finalizing writes plain blocks: nothing links to a list or compressed block, and
    # the messages stay. Unsorted groups are split, so only the order of messages with
    # equal time stamps may change.
    destination = tmp_path / "saved.mf4"
    velquin.finalize(path, destination)
    saved = destination.read_bytes()
    assert b"##DZ" not in saved and b"##DL" not in saved and b"##HL" not in saved
    again = messages(destination)
    assert {k: sorted(v) for k, v in again.items()} == {k: sorted(v) for k, v in plain_messages[fixture].items()}


def test_transposition_leaves_the_remainder_as_it_is():
    assert transpose(b"abcdefg", 3) == b"adbecfg"
    assert transpose(b"ab", 3) == b"ab"


# -- hostile and damaged storage: the file is refused, or its walk ends, never more ------

FRAMES = [CanFrame(0.001 * i, 0x100 + i % 7, bytes([i % 256] * 8)) for i in range(200)]


def compressed_file(**storage):
    return build(MdfFile([DataGroup([ChannelGroup(FRAMES)], storage=Storage(**storage))]))


def dz_blocks(built):
    """The compressed blocks of the first data group, in record order."""
    head = built.data_groups[0].data_block
    if head.id == b"##DZ":
        return [head]
    found = []
    while head is not None:
        found += [link for link in head.links[1:] if isinstance(link, Block)]
        head = head.links[0]
    return found


def restate(block, **fields):
    names = ("original", "zip_type", "reserved", "columns", "original_length", "compressed_length")
    values = dict(zip(names, struct.unpack_from("<2sBBIQQ", block.data)))
    values.update(fields)
    block.data = struct.pack("<2sBBIQQ", *(values[n] for n in names)) + block.data[24:]


def refuse_open(built, tmp_path, caplog, cause):
    path = tmp_path / "hostile.mf4"
    built.write(path)
    with pytest.raises(velquin.MdfError) as refused:
        velquin.MdfFile(path)
    assert cause in refused.value.reason
    assert cause in caplog.text


@pytest.mark.parametrize("fields, cause", [
    ({"zip_type": 7}, "neither deflate nor transposition + deflate"),
    ({"zip_type": 1, "columns": 0}, "transposed in 0 columns"),
    ({"original": b"RD"}, "neither a ##DT nor a ##SD block"),
    ({"compressed_length": 1 << 40}, "more compressed bytes than its length holds"),
    ({"original_length": 1 << 60}, "above the inflate limit of one block"),
])
def test_compressed_block_stating_what_cannot_be_read_is_refused(tmp_path, caplog, fields, cause):
    built = compressed_file(kind="dz")
    restate(dz_blocks(built)[0], **fields)
    refuse_open(built, tmp_path, caplog, cause)


@pytest.mark.parametrize("change, cause", [
    (lambda b: restate(b, original_length=len(zlib.decompress(b.data[24:])) + 1), "inflates to 460 bytes, not its stated 461"),
    (lambda b: restate(b, original_length=len(zlib.decompress(b.data[24:])) - 1), "more than its stated"),
    (lambda b: setattr(b, "data", b.data[:30] + bytes(len(b.data) - 30)), "not valid deflate data"),
])
def test_compressed_block_inflating_to_another_length_loses_its_records_with_a_reason(tmp_path, caplog, change,
                                                                                     cause):
    built = compressed_file(kind="dl-dz", block_size=460)
    blocks = dz_blocks(built)
    change(blocks[1])
    path = tmp_path / "damaged.mf4"
    built.write(path)
    got = messages(path)["CAN_DataFrame"]
    # The second block's 20 records of 23 bytes are lost, those in front of it and behind
    # it are read.
    assert len(got) == len(FRAMES) - 20
    assert not any(0.020 <= t < 0.040 for t, _, _ in got)
    assert cause in caplog.text


def test_list_cycle_is_refused(tmp_path, caplog):
    built = compressed_file(kind="dl", block_size=500, lists=3)
    head = built.data_groups[0].data_block
    head.links[0].links[0].links[0] = head
    refuse_open(built, tmp_path, caplog, "its links form a cycle")


def test_list_stating_more_blocks_than_it_links_is_refused(tmp_path, caplog):
    built = compressed_file(kind="dl", block_size=500)
    head = built.data_groups[0].data_block
    head.data = head.data[:4] + struct.pack("<I", 1000) + head.data[8:]
    refuse_open(built, tmp_path, caplog, "the number of blocks it states differs from its links")
