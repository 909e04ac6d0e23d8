"""velquin.finalize and `velquin finalize`: unfinished logger files made finalized, sorted MDF 4."""
import io
import json
import os
import struct
import subprocess
import sys

import pytest

import mdfwriter

from containers import compressed_container, encrypted_container
from mdfwriter import CanErrorFrame, CanFrame, CanRemoteFrame, ChannelGroup, DataGroup, LinFrame, MdfFile
from velquin import MessageTypes
import velquin

KINDS = (MessageTypes.CAN_DataFrame, MessageTypes.CAN_RemoteFrame, MessageTypes.CAN_ErrorFrame,
         MessageTypes.LIN_Frame)


def interleaved(record_id_size, payload="fixed"):
    """Classic frames, CAN FD frames (payload as given), error frames and LIN frames in one
    unsorted data group, their records interleaved in time."""
    fd = [CanFrame(0.0005 + i * 0.003, 0x300 + i, bytes(range(i % 65)), edl=True, brs=bool(i % 2))
          for i in range(40)]
    return DataGroup([
        ChannelGroup([CanFrame(i * 0.002, 0x100 + i, bytes([i, i + 1])) for i in range(50)]),
        ChannelGroup(fd, payload=payload, payload_size=64),
        ChannelGroup([CanErrorFrame(0.001 + i * 0.01, error_type=1 + i % 5) for i in range(10)]),
        ChannelGroup([CanRemoteFrame(0.0015 + i * 0.02, 0x7DF, dlc=i % 9) for i in range(5)]),
        ChannelGroup([LinFrame(0.0007 + i * 0.004, 0x20 + i % 8, bytes([i] * (i % 9))) for i in range(30)]),
    ], record_id_size=record_id_size)


UNFINISHED = {
    "rid1": MdfFile([interleaved(1)], finalized=False),
    "rid2-vlsd": MdfFile([interleaved(2, "vlsd")], finalized=False),
    "rid4-sd": MdfFile([interleaved(4, "sd")], finalized=False),
    "rid8-vlsd-last": MdfFile([DataGroup(interleaved(8, "vlsd").channel_groups, record_id_size=8,
                                         vlsd_groups_last=True)], finalized=False),
    "sorted-and-unsorted": MdfFile([
        DataGroup([ChannelGroup([CanFrame(0.01 * i, 0x50, b"\x01") for i in range(20)])]),
        interleaved(1, "vlsd"),
    ], finalized=False),
}


def messages(source):
    """Per message kind, every message as (timestamp, id, data). Sorted: splitting a data
    group changes the order of messages with equal time stamps, which follows the groups."""
    mdf = velquin.MdfFile(source)
    return {kind.name: sorted((m.timestamp, m.id, m.data) for m in mdf.get_iterator(kind)) for kind in KINDS}


def data_groups(data):
    """(record id size, channel groups, cycle count, record length, data bytes) per data group,
    read straight from the blocks."""
    def block(offset):
        block_id, length, link_count = struct.unpack_from("<4s4xQQ", data, offset)
        links = struct.unpack_from(f"<{link_count}Q", data, offset + 24)
        return block_id, length, links, offset + 24 + 8 * link_count

    groups = []
    _, _, header_links, _ = block(64)
    dg = header_links[0]
    while dg:
        block_id, _, links, fields = block(dg)
        assert block_id == b"##DG"
        record_id_size = data[fields]
        channel_groups = []
        cg = links[1]
        while cg:
            _, _, cg_links, cg_fields = block(cg)
            channel_groups.append(struct.unpack_from("<QQHH4xII", data, cg_fields))
            cg = cg_links[0]
        dt_bytes = block(links[2])[1] - 24 if links[2] else 0
        _, cycles, _, _, data_bytes, invalidation_bytes = channel_groups[0]
        groups.append((record_id_size, len(channel_groups), cycles, data_bytes + invalidation_bytes, dt_bytes))
        dg = links[0]
    return groups


@pytest.mark.parametrize("name", UNFINISHED)
def test_finalized_file_is_sorted_standard_mdf_with_the_same_messages(write_mdf, tmp_path, name):
    source, built = write_mdf(UNFINISHED[name])
    assert source.read_bytes()[:8] == b"UnFinMF "
    before = messages(source)
    assert sum(map(len, before.values())) == len(built.messages())

    destination = tmp_path / "finalized.mf4"
    velquin.finalize(source, destination)
    data = destination.read_bytes()
    assert data[:8] == b"MDF     "
    assert struct.unpack_from("<HH", data, 60) == (0, 0)
    groups = data_groups(data)
    assert len(groups) == sum(len(g.channel_groups) for g in UNFINISHED[name].data_groups)
    for record_id_size, channel_groups, cycles, record_length, payload in groups:
        assert (record_id_size, channel_groups) == (0, 1)
        assert cycles * record_length == payload  # every record counted, nothing left over
    assert messages(destination) == before

    # Finalizing the finalized file changes nothing (a save may list the
    # data groups in another order).
    again = tmp_path / "again.mf4"
    velquin.finalize(destination, again)
    assert messages(again) == before
    assert sorted(data_groups(again.read_bytes())) == sorted(groups)


@pytest.mark.parametrize("mdf", [
    MdfFile([interleaved(1)], finalized=False, standard_flags=4),
    MdfFile([interleaved(2, "vlsd")], finalized=True),
], ids=["only-last-block-length-flag", "finalized-unsorted"])
def test_unsorted_groups_are_sorted_whatever_the_flags(write_mdf, tmp_path, mdf):
    source, _ = write_mdf(mdf)
    destination = tmp_path / "finalized.mf4"
    velquin.finalize(source, destination)
    data = destination.read_bytes()
    assert data[:8] == b"MDF     "
    groups = data_groups(data)
    assert [group[:2] for group in groups] == [(0, 1)] * len(mdf.data_groups[0].channel_groups)
    assert messages(destination) == messages(source)


def test_every_kind_of_source_and_destination(write_mdf, tmp_path):
    source, _ = write_mdf(UNFINISHED["rid2-vlsd"])
    outputs = []
    for number, (data_source, destination) in enumerate([
        (str(source), str(tmp_path / "from_str.mf4")),
        (source, tmp_path / "from_path.mf4"),
        (io.BytesIO(source.read_bytes()), tmp_path / "from_file_object.mf4"),
    ]):
        velquin.finalize(data_source, destination)
        outputs.append(open(destination, "rb").read())
    assert outputs[0] == outputs[1] == outputs[2]
    assert outputs[0][:8] == b"MDF     "


def test_containers_are_unwrapped_with_the_passwords(write_mdf, tmp_path):
    source, _ = write_mdf(UNFINISHED["rid1"])
    expected = messages(source)
    wrapped = tmp_path / "wrapped.bin"
    wrapped.write_bytes(encrypted_container(compressed_container(source.read_bytes()), "secret",
                                            identifier=0x1234ABCD))
    destination = tmp_path / "out.mf4"
    velquin.finalize(wrapped, destination, {"1234ABCD": "secret"})
    assert destination.read_bytes()[:8] == b"MDF     "
    assert messages(destination) == expected


def test_the_source_is_never_the_destination(write_mdf, tmp_path):
    source, _ = write_mdf(UNFINISHED["rid4-sd"])
    before = source.read_bytes()
    link = tmp_path / "link.mf4"
    link.symlink_to(source)
    for destination in (source, link, str(source).replace(tmp_path.name, f"{tmp_path.name}/.")):
        with pytest.raises(ValueError, match="over one of its sources"):
            velquin.finalize(source, destination)
    assert source.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == sorted([source.name, link.name])


class _FailingRead(io.BytesIO):
    """A file object whose reads fail once they reach a position."""

    def __init__(self, data, fail_from):
        super().__init__(data)
        self._fail_from = fail_from

    def read(self, size=-1):
        if size is None or size < 0 or self.tell() + size > self._fail_from:
            raise OSError("device gone")
        return super().read(size)


def _large_unfinished(path):
    # Larger than the read-ahead buffer, so records are read while finalizing.
    mdf = MdfFile([DataGroup([ChannelGroup([CanFrame(i * 1e-4, 0x100, bytes(8)) for i in range(20000)]),
                              ChannelGroup([LinFrame(i * 1e-3, 0x20, b"\x01") for i in range(100)])],
                             record_id_size=1)], finalized=False, truth=False)
    data = mdfwriter.build(mdf).data
    assert len(data) > 400_000
    return _FailingRead(data, 400_000)


@pytest.mark.parametrize("make_source, passwords, error", [
    (lambda path, tmp: tmp / "missing.mf4", None, FileNotFoundError),
    (lambda path, tmp: (tmp / "text.mf4").write_text("hello\n" * 40) and tmp / "text.mf4", None, RuntimeError),
    (lambda path, tmp: 42, None, TypeError),
    (lambda path, tmp: path, ["not", "a", "dict"], TypeError),
    (lambda path, tmp: _large_unfinished(path), None, OSError),
], ids=["missing", "not-mdf", "bad-source-type", "bad-passwords", "read-fails"])
def test_failures_raise_as_mdffile_does_and_leave_the_destination_alone(
        write_mdf, tmp_path, make_source, passwords, error):
    path, _ = write_mdf(UNFINISHED["rid1"])
    work = tmp_path / "work"
    work.mkdir()
    destination = work / "out.mf4"
    destination.write_bytes(b"previous content")
    with pytest.raises(error):
        velquin.finalize(make_source(path, tmp_path), destination, passwords)
    assert destination.read_bytes() == b"previous content"
    assert sorted(os.listdir(work)) == ["out.mf4"]  # no temporary file left behind


def test_unwritable_destination(write_mdf, tmp_path):
    source, _ = write_mdf(UNFINISHED["rid1"])
    with pytest.raises(FileNotFoundError):
        velquin.finalize(source, tmp_path / "no" / "such" / "dir.mf4")
    directory = tmp_path / "a_directory"
    directory.mkdir()
    with pytest.raises(IsADirectoryError):
        velquin.finalize(source, directory)
    assert os.listdir(directory) == [] and sorted(os.listdir(tmp_path)) == ["a_directory", source.name]


def run(*arguments):
    return subprocess.run([sys.executable, "-P", "-m", "velquin", *arguments], capture_output=True, text=True)


def test_cli_finalizes(write_mdf, tmp_path):
    source, _ = write_mdf(UNFINISHED["rid2-vlsd"])
    destination = tmp_path / "out.mf4"
    result = run("finalize", str(source), str(destination))
    assert result.returncode == 0, result.stderr
    assert destination.read_bytes()[:8] == b"MDF     "
    assert messages(destination) == messages(source)


def test_cli_reads_passwords_from_a_json_file(write_mdf, tmp_path):
    source, _ = write_mdf(UNFINISHED["rid1"])
    wrapped = tmp_path / "wrapped.bin"
    wrapped.write_bytes(encrypted_container(source.read_bytes(), "pw", identifier=7))
    passwords = tmp_path / "passwords.json"
    passwords.write_text(json.dumps({"default": "pw"}))
    destination = tmp_path / "out.mf4"
    result = run("finalize", str(wrapped), str(destination), "--passwords", str(passwords))
    assert result.returncode == 0, result.stderr
    assert messages(destination) == messages(source)


@pytest.mark.parametrize("passwords_text", [None, "{not json", '["pw"]', '{"default": 1}'])
def test_cli_failures_are_one_line_and_exit_1(write_mdf, tmp_path, passwords_text):
    source, _ = write_mdf(UNFINISHED["rid1"])
    arguments = ["finalize", str(source), str(tmp_path / "out.mf4")]
    if passwords_text is None:
        arguments[1] = str(tmp_path / "missing.mf4")
    else:
        passwords = tmp_path / "passwords.json"
        passwords.write_text(passwords_text)
        arguments += ["--passwords", str(passwords)]
    result = run(*arguments)
    assert result.returncode == 1
    assert result.stdout == ""
    assert len(result.stderr.splitlines()) == 1 and result.stderr.startswith("velquin: ")
    assert not (tmp_path / "out.mf4").exists()


def _damaged_copies(data, data_start, kind):
    """Copies of an unfinished file cut off, or with one byte of its records flipped, at
    offsets spread over its records (every 23rd byte: record ids, payload counts, payload
    bytes and the offsets the records hold all get their turn)."""
    for at in range(data_start, len(data), 23):
        yield data[:at] if kind == "cut off" else data[:at] + bytes([data[at] ^ 0x5A]) + data[at + 1:]


@pytest.mark.parametrize("kind", ["cut off", "a byte flipped"])
@pytest.mark.parametrize("name", ["rid2-vlsd", "rid8-vlsd-last", "rid4-sd"])
def test_the_finalized_copy_of_a_damaged_file_reads_as_the_file(tmp_path, name, kind):
    built = mdfwriter.build(UNFINISHED[name])
    data = built.data  # places the blocks
    data_start = built.data_groups[0].data_block.offset
    compared = 0
    for copy in _damaged_copies(data, data_start, kind):
        try:
            direct = messages(io.BytesIO(copy))
        except velquin.MdfError:
            continue  # refused: nothing to finalize
        velquin.finalize(io.BytesIO(copy), tmp_path / "finalized.mf4")
        finalized = messages(tmp_path / "finalized.mf4")
        assert finalized == direct
        compared += 1
    assert compared > 20
