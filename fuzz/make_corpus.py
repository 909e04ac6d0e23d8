"""Writes the seed corpus of every fuzz target into <out>/<target>/.

The seeds come from the project's fixture writers, so they follow the file
formats as the tests know them: small valid files of every kind the reader
accepts, plus a few of the broken variants that exercise its refusals. The
fuzzer mutates from there; the replay tests run every seed as a regression
test.

Usage: make_corpus.py OUT_DIR
"""
import pathlib
import shutil
import struct
import sys
import tempfile
import zlib

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "fixtures"))

import containers  # noqa: E402
import make_fixtures  # noqa: E402
from mdfstorage import Storage, dz_block  # noqa: E402
from mdfwriter import (  # noqa: E402
    Attachment,
    CanFrame,
    ChannelGroup,
    DataGroup,
    Event,
    FileHistory,
    Hierarchy,
    LinFrame,
    MdfFile,
    build,
)

# The password the container target tries; seeds are encrypted with it so that
# mutations of their plaintext are reachable.
PASSWORD = b"fuzz"
# Key derivation runs the file's iteration count on every input; keep seeds cheap.
ITERATIONS = 2
SALT = bytes(range(16))
NONCE = bytes(range(100, 112))


def small_mdf() -> bytes:
    """A finalized file with one data group of two CAN frames and one LIN group."""
    frames = [CanFrame(0.001, 0x123, b"\x01\x02"), CanFrame(0.002, 0x18DAF110, bytes(8), ide=True)]
    lin = [LinFrame(0.0015, 0x10, b"\xaa\xbb")]
    return build(MdfFile([DataGroup([ChannelGroup(frames)]), DataGroup([ChannelGroup(lin)])],
                         header_comment=make_fixtures.metadata_comment())).data


def small_unsorted_mdf() -> bytes:
    frames = [CanFrame(0.001 * i, 0x100 + i, bytes(range(i))) for i in range(4)]
    lin = [LinFrame(0.0005, 0x11, b"\x01")]
    return build(MdfFile([DataGroup([ChannelGroup(frames, record_id=1), ChannelGroup(lin, record_id=2)],
                                    record_id_size=1)], finalized=False)).data


def tiny_unfinished(groups, record_id_size=1) -> MdfFile:
    """An unfinished file without comment or file history: little beside the records."""
    return MdfFile([DataGroup(groups, record_id_size=record_id_size)], finalized=False, file_histories=[])


def tiny_can(count=3, start=0.0):
    return [CanFrame(start + 0.001 * i, 0x100 + i, bytes(range(i + 1))) for i in range(count)]


def with_record_bytes(block, data_bytes: int) -> None:
    """Sets a channel group block's record length (data bytes, behind the record id)."""
    block.data = block.data[:24] + struct.pack("<I", data_bytes) + block.data[28:]


def edge_mdf_seeds() -> dict:
    """Small files that reach the corners of record access and finalization: records of
    0 bytes, record ids of widths no reader accepts, shared record ids, VLSD groups out
    of their usual place."""
    seeds = {}
    can_fd = [CanFrame(0.0001 + 0.001 * i, 0x200 + i, bytes(range(n)), edl=True) for i, n in enumerate((0, 3, 12))]
    lin = [LinFrame(0.0005, 0x11, b"\x01\x02")]

    built = build(MdfFile([DataGroup([ChannelGroup(tiny_can())])], finalized=False, file_histories=[]))
    with_record_bytes(built.data_groups[0].channel_groups[0].block, 0)
    seeds["sorted_zero_byte_records_unfinished.mf4"] = built.data
    built = build(MdfFile([DataGroup([ChannelGroup(tiny_can())])], file_histories=[]))
    with_record_bytes(built.data_groups[0].channel_groups[0].block, 0)
    seeds["sorted_zero_byte_records.mf4"] = built.data
    built = build(tiny_unfinished([ChannelGroup(tiny_can()), ChannelGroup(lin)]))
    with_record_bytes(built.data_groups[0].channel_groups[1].block, 0)
    seeds["unsorted_zero_byte_group.mf4"] = built.data

    for size in (3, 5, 16):
        built = build(tiny_unfinished([ChannelGroup(tiny_can()), ChannelGroup(lin)], record_id_size=4))
        built.data_groups[0].block.data = struct.pack("<B7x", size)
        seeds[f"record_id_size_{size}.mf4"] = built.data
    # Record id size 0 with two channel groups: unsorted, yet without ids.
    built = build(tiny_unfinished([ChannelGroup(tiny_can()), ChannelGroup(lin)]))
    built.data_groups[0].block.data = struct.pack("<B7x", 0)
    seeds["two_groups_without_record_ids.mf4"] = built.data

    seeds["tiny_unsorted_vlsd.mf4"] = build(tiny_unfinished(
        [ChannelGroup(tiny_can()), ChannelGroup(can_fd, payload="vlsd")], record_id_size=2)).data
    vlsd_last = tiny_unfinished([ChannelGroup(can_fd, payload="vlsd"), ChannelGroup(lin)])
    vlsd_last.data_groups[0].vlsd_groups_last = True
    seeds["tiny_vlsd_group_last.mf4"] = build(vlsd_last).data
    # The VLSD channel group listed before its parent group.
    built = build(tiny_unfinished([ChannelGroup(can_fd, payload="vlsd")]))
    parent = built.data_groups[0].channel_groups[0]
    parent.block.links[0] = None
    parent.vlsd_block.links[0] = parent.block
    built.data_groups[0].block.links[1] = parent.vlsd_block
    seeds["tiny_vlsd_group_first.mf4"] = built.data
    # Two channels take their values from the first VLSD group; the second is left unreferenced.
    built = build(tiny_unfinished([ChannelGroup(can_fd, payload="vlsd"), ChannelGroup(can_fd[1:], payload="vlsd")]))
    first, second = built.data_groups[0].channel_groups
    second.channels["CAN_DataFrame.DataBytes"].links[5] = first.vlsd_block
    seeds["two_channels_one_vlsd_group.mf4"] = built.data
    seeds["shared_record_id.mf4"] = build(tiny_unfinished(
        [ChannelGroup(tiny_can(), record_id=1), ChannelGroup(tiny_can(2, 0.0005), record_id=1)])).data
    seeds["sorted_then_unsorted.mf4"] = build(MdfFile(
        [DataGroup([ChannelGroup(tiny_can(2))]),
         DataGroup([ChannelGroup(lin), ChannelGroup(tiny_can(2, 0.0002))], record_id_size=8)],
        finalized=False, file_histories=[])).data
    return seeds


# Fixture files that finalization has work to do on, or none (unsorted yet finalized).
FINALIZE_FIXTURES = (
    "unsorted_can.mf4", "unsorted_can_fd_vlsd.mf4", "unsorted_rid1.mf4", "unsorted_rid8.mf4",
    "unsorted_vlsd_groups_last.mf4", "unsorted_finalized.mf4", "unfinished_two_groups.mf4",
    "short_record_unsorted.mf4", "unknown_record_id.mf4", "hostile_vlsd_count.mf4",
    "truncated_data.mf4", "short_record_sorted.mf4",
)


def storage_seeds() -> dict:
    """Small files whose records and signal data sit in lists and compressed blocks, cut
    wherever the block size falls, and a few damaged ones: a list that loops, a block
    inflating to more or less than it states, a transposition of 0 columns."""
    frames = [CanFrame(0.001 * i, 0x100 + i, bytes(range(i % 9))) for i in range(6)]
    layouts = {
        "dl": Storage("dl", block_size=11, lists=2),
        "dl_offsets": Storage("dl", block_size=30, equal_length=False),
        "dz": Storage("dz"),
        "dz_transposed": Storage("dz", transposed=True),
        "hl": Storage("hl", block_size=40, transposed=True, columns=7),
    }
    seeds = {}
    for name, storage in layouts.items():
        sorted_group = DataGroup([ChannelGroup(frames, payload="sd", sd_storage=storage)], storage=storage)
        unsorted = DataGroup([ChannelGroup(frames, payload="vlsd"), ChannelGroup(frames[:2])], record_id_size=1,
                             storage=storage)
        seeds[f"storage_{name}.mf4"] = build(MdfFile([sorted_group, unsorted], file_histories=[])).data

    def damaged(storage, change):
        built = build(MdfFile([DataGroup([ChannelGroup(frames)], storage=storage)], file_histories=[]))
        change(built.data_groups[0].data_block)
        return built.data

    def restate(block, **fields):
        names = ("original", "zip", "reserved", "columns", "length", "compressed")
        values = dict(zip(names, struct.unpack_from("<2sBBIQQ", block.data)))
        values.update(fields)
        block.data = struct.pack("<2sBBIQQ", *(values[n] for n in names)) + block.data[24:]

    seeds["storage_dl_loop.mf4"] = damaged(Storage("dl", block_size=20, lists=2),
                                           lambda head: head.links[0].links.__setitem__(0, head))
    seeds["storage_dz_longer.mf4"] = damaged(Storage("dz"), lambda dz: restate(dz, length=1 << 40))
    seeds["storage_dz_shorter.mf4"] = damaged(Storage("dz"), lambda dz: restate(dz, length=10))
    seeds["storage_dz_columns0.mf4"] = damaged(Storage("dz", transposed=True), lambda dz: restate(dz, columns=0))

    def inflate_bomb(dz):
        zeros = zlib.compress(bytes(16 << 20), 9)
        restate(dz, length=16 << 20, compressed=len(zeros))
        dz.data = dz.data[:24] + zeros

    seeds["storage_dz_bomb.mf4"] = damaged(Storage("dz"), inflate_bomb)
    def listing_one_block(times, block_bytes):
        def change(head):
            block = dz_block(bytes(block_bytes), "DT", False, 0, tail=1)
            head.links[1:] = [block] * times
            head.data = struct.pack("<B3xIQ", 1, times, block_bytes)
        return change

    # One block listed many times: inflated at every place, over the limit or within it.
    seeds["storage_dl_repeated_dz.mf4"] = damaged(Storage("dl-dz", block_size=20), listing_one_block(64, 64 << 10))
    seeds["storage_dl_repeated_dz_fits.mf4"] = damaged(Storage("dl-dz", block_size=20), listing_one_block(5, 92))
    def not_deflate(index):
        def change(head):
            dz = head.links[index]
            dz.data = dz.data[:24] + bytes(len(dz.data) - 24)
        return change

    # A damaged block in the middle: the records behind it are read.
    seeds["storage_dl_dz_damaged_middle.mf4"] = damaged(Storage("dl-dz", block_size=20), not_deflate(2))
    seeds["storage_hl_loop.mf4"] = damaged(Storage("hl", block_size=40, transposed=True),
                                           lambda hl: hl.links.__setitem__(0, hl))
    return seeds


def kinds_seeds() -> dict:
    """A file with every kind a bus log may hold besides its records (attachments, events,
    a channel hierarchy, sample reductions, channel arrays), and variants whose links loop
    or whose counts disagree with their links and lengths."""
    frames = [CanFrame(0.001 * i, 0x100 + i, bytes(range(i % 9))) for i in range(4)]

    def kinds_file():
        group = ChannelGroup(frames, sample_reductions=1, array_channels=["Array"])
        return build(MdfFile(
            [DataGroup([group])],
            attachments=[Attachment("a.dbc", b"VERSION \"\"\n"), Attachment("b.dbc", b"BO_ 1", compressed=True)],
            events=[Event(scope=[(0, 0)], attachments=[0]), Event(name="end", parent=0, range_begin=0)],
            hierarchy=[Hierarchy("bus", [(0, 0, "CAN_DataFrame.ID")], children=[Hierarchy("leaf")])],
        ))

    def damaged(change):
        built = kinds_file()
        change(built.header)
        return built.data

    def patch(block, offset, fmt, value):
        data = bytearray(block.data)
        struct.pack_into(fmt, data, offset, value)
        block.data = bytes(data)

    hd_group, hd_hierarchy, hd_attachment, hd_event = 0, 2, 3, 4
    seeds = {"kinds.mf4": kinds_file().data}
    seeds["kinds_ch_child_loop.mf4"] = damaged(lambda hd: hd.links[hd_hierarchy].links.__setitem__(1, hd.links[hd_hierarchy]))
    seeds["kinds_at_next_loop.mf4"] = damaged(lambda hd: hd.links[hd_attachment].links.__setitem__(0, hd.links[hd_attachment]))
    seeds["kinds_ev_parent_self.mf4"] = damaged(lambda hd: hd.links[hd_event].links.__setitem__(1, hd.links[hd_event]))
    seeds["kinds_ev_scope_count.mf4"] = damaged(lambda hd: patch(hd.links[hd_event], 8, "<I", 1000))
    seeds["kinds_ch_element_count.mf4"] = damaged(lambda hd: patch(hd.links[hd_hierarchy], 0, "<I", 1000))
    seeds["kinds_at_embedded_size.mf4"] = damaged(lambda hd: patch(hd.links[hd_attachment], 32, "<Q", 1 << 40))
    seeds["kinds_dg_in_event_chain.mf4"] = damaged(lambda hd: hd.links.__setitem__(hd_event, hd.links[hd_group]))
    return seeds


def finalize_seeds(mdf_seeds: dict, edge_seeds: dict) -> dict:
    seeds = {name: mdf_seeds[name] for name in FINALIZE_FIXTURES}
    seeds["small_unsorted.mf4"] = mdf_seeds["small_unsorted.mf4"]
    seeds.update(edge_seeds)
    return seeds


def mdf_files() -> dict:
    """Every fixture file the C++ tests use, plus two small ones."""
    files = {
        "small.mf4": small_mdf(),
        "small_unsorted.mf4": small_unsorted_mdf(),
        "header_only.mf4": build(MdfFile([], header_comment=make_fixtures.metadata_comment())).data,
        "header_only_text.mf4": build(MdfFile([], header_comment="plain", header_comment_as_text=True,
                                              file_histories=[FileHistory(), FileHistory()])).data,
    }
    with tempfile.TemporaryDirectory() as tmp:
        make_fixtures.main(tmp)
        for path in sorted(pathlib.Path(tmp).glob("*.mf4")):
            files[path.name] = path.read_bytes()
    return files


def heatshrink_seeds() -> dict:
    """Target input: window bits, lookahead bits, two seed bytes, compressed bytes."""
    sample = b"CAN frame 0123456789 " * 6 + bytes(range(64)) + b"\x00" * 40
    seeds = {}
    for window_bits, lookahead_bits in ((4, 3), (8, 4), (9, 8), (12, 9), (15, 14)):
        # The target maps its first two bytes onto the legal pairs this way.
        window_byte = window_bits - 4
        lookahead_byte = lookahead_bits - 3
        compressed = containers.heatshrink_compress(sample, window_bits, lookahead_bits)
        seeds[f"w{window_bits}_l{lookahead_bits}"] = bytes([window_byte, lookahead_byte, 1, 2]) + compressed
    seeds["parameters_illegal"] = bytes([0x80 | 16, 4, 0, 0]) + b"\xa0\x80"
    seeds["parameters_legal"] = bytes([0x80 | 8, 4, 0, 0]) + b"\xa0\x80\x0c"
    return seeds


def encrypted(payload: bytes, **overrides) -> bytes:
    options = dict(salt=SALT, nonce=NONCE, iterations=ITERATIONS)
    options.update(overrides)
    return containers.encrypted_container(payload, PASSWORD, **options)


def with_u32(data: bytes, offset: int, value: int) -> bytes:
    return data[:offset] + struct.pack(">I", value) + data[offset + 4:]


def container_seeds(mdf: bytes) -> dict:
    compressed = containers.compressed_container(mdf, 8, 4, crc_footer=True)
    return {
        "compressed_crc": compressed,
        "compressed_nocrc": containers.compressed_container(mdf, 10, 5, crc_footer=False),
        "compressed_w15": containers.compressed_container(mdf[:512], 15, 14, crc_footer=True),
        "compressed_bad_crc": containers.flip_bit(compressed, -1),
        "compressed_empty": containers.compressed_container(b"", crc_footer=False),
        "encrypted": encrypted(mdf),
        "encrypted_empty": encrypted(b""),
        "encrypted_compressed": encrypted(compressed, identifier=0x00ABCDEF),
        "encrypted_wrong_password": containers.encrypted_container(
            mdf[:256], b"other", salt=SALT, nonce=NONCE, iterations=ITERATIONS),
        # Only the stated count changes: the reader must refuse it before deriving.
        "encrypted_iterations_huge": with_u32(encrypted(mdf[:128]), 32, 0xFFFFFFFF),
        "header_only": containers.common_header(0x33, 0x12345678),
        "plain_mdf": mdf[:1024],
    }


def metadata_seeds() -> dict:
    """Target input: the XML text of the header comment."""
    lol = "".join(f'<!ENTITY lol{i} "{f"&lol{i - 1};" * 10}">' for i in range(1, 10))
    return {
        "properties.xml": make_fixtures.metadata_comment().xml.encode(),
        "nested.xml": (b"<HDcomment><common_properties><tree name='T'><list><e name='x'>1</e>"
                       b"</list><tree><e name='n'>  v<b>in</b>after</e></tree></tree>"
                       b"<e name='x' ro='true' unit='u' type='t' description='d'>dup</e>"
                       b"</common_properties></HDcomment>"),
        "billion_laughs.xml": (f'<?xml version="1.0"?><!DOCTYPE HDcomment [<!ENTITY lol0 "lol">{lol}]>'
                               "<HDcomment><common_properties><e name='a'>&lol9;</e>"
                               "</common_properties></HDcomment>").encode(),
        "external_entity.xml": (b'<?xml version="1.0"?><!DOCTYPE d [<!ENTITY x SYSTEM "file:///etc/passwd">]>'
                                b"<HDcomment><common_properties><e name='a'>&x;</e>"
                                b"</common_properties></HDcomment>"),
        "utf16.xml": '<?xml version="1.0" encoding="UTF-16"?><HDcomment><common_properties>'
                     '<e name="\u00e4">\u20ac</e></common_properties></HDcomment>'.encode("utf-16"),
        "broken.xml": b"<HDcomment><common_properties><e name='a'>1</e></common_properties>",
    }


def writer_seeds() -> dict:
    """Frames for the writer: options byte, then 12 bytes per frame and its payload."""

    def frame(step, kind, bus, identifier, flags=0, dlc=0, asked=0, payload=b""):
        return struct.pack("<HBBIBBBB", step, kind, bus, identifier, flags, dlc, asked, len(payload)) + payload

    every_kind = (frame(1, 1, 1, 0x123, payload=bytes(range(8))) + frame(2, 1, 2, 0x1ABCDEF0, 0x1F, 15,
                  payload=bytes(range(64))) + frame(0, 2, 1, 0x55, 2, 4, 4) + frame(3, 3, 2, 0x77, 2, 0, 3)
                  + frame(4, 4, 3, 0x21, 2, payload=b"\x01\x02\x03") + frame(5, 1, 1, 0x7FF, 4, payload=bytes(12)))
    return {
        "every_kind": b"\x00" + every_kind,
        "every_kind_deflated_small_blocks": b"\x05" + every_kind * 6,
        "dlc_column": b"\x02" + every_kind,
        "step_back": b"\x00" + frame(9, 1, 1, 1) + frame(0x8003, 1, 1, 2),
        "too_long": b"\x00" + frame(1, 4, 1, 1, payload=bytes(9)) + frame(1, 1, 1, 1, payload=bytes(66)),
        "unknown_kind": b"\x00" + frame(1, 5, 1, 1),
    }


def main(out_dir: str) -> None:
    out = pathlib.Path(out_dir)
    if out.exists():
        shutil.rmtree(out)
    mdf = small_mdf()
    mdf_seeds = mdf_files()
    edge_seeds = edge_mdf_seeds()
    edge_seeds.update(storage_seeds())
    edge_seeds.update(kinds_seeds())
    targets = {
        "heatshrink": heatshrink_seeds(),
        "container": container_seeds(mdf),
        "metadata": metadata_seeds(),
        "block_tree": {**mdf_seeds, **storage_seeds(), **kinds_seeds()},
        "mdf_open": {**mdf_seeds, **edge_seeds},
        "can_frame_columns": {**mdf_seeds, **edge_seeds},
        "finalize": finalize_seeds(mdf_seeds, edge_seeds),
        "writer": writer_seeds(),
        # One parameter byte in front of the file.
        "record_bytes": {name: b"\x05" + data for name, data in {**mdf_seeds, **edge_seeds}.items()},
    }
    for target, seeds in targets.items():
        directory = out / target
        directory.mkdir(parents=True)
        for name, data in seeds.items():
            (directory / name).write_bytes(data)


if __name__ == "__main__":
    main(sys.argv[1])
