"""Compressed and encrypted containers around an MDF file, nested or not, and their failures."""
import io
import os

import pytest

import containers
import mdfwriter
from velquin import MdfFile

COMMENT = mdfwriter.header_comment_xml({"Vehicle": {"vin": mdfwriter.E("WVW0001", type="string")}})
PASSWORD = "s3cret pässword"
IDENTIFIER = 0x0ABCDEF1  # below 2**28: its key keeps the leading zero


def content(mdf_file):
    """What a reader sees of a file: its metadata and the text of every message."""
    return mdf_file.get_metadata(), [str(message) for message in mdf_file.get_iterator()]


@pytest.fixture(scope="module")
def plain():
    """The MDF bytes every container wraps, and what they must yield."""
    frames = [mdfwriter.CanFrame(0.001 * i, 0x100 + i, bytes(range(i % 9))) for i in range(50)]
    mdf = mdfwriter.MdfFile(
        [mdfwriter.DataGroup([mdfwriter.ChannelGroup(frames)])], header_comment=COMMENT)
    data = mdfwriter.build(mdf).data
    expected = content(MdfFile(io.BytesIO(data)))
    assert len(expected[1]) == len(frames)
    return data, expected


def encrypted(payload, password=PASSWORD, identifier=IDENTIFIER):
    return containers.encrypted_container(payload, password, identifier=identifier, iterations=1000)


WRAPPINGS = {
    "compressed with footer": (lambda d: containers.compressed_container(d), {}),
    "compressed without footer": (lambda d: containers.compressed_container(d, crc_footer=False), {}),
    "compressed, wide window": (lambda d: containers.compressed_container(d, 13, 6), {}),
    "encrypted, identifier key": (encrypted, {"0ABCDEF1": PASSWORD}),
    "encrypted, default key": (encrypted, {"default": PASSWORD}),
    "encrypted, identifier key wins": (encrypted, {"0ABCDEF1": PASSWORD, "default": "wrong"}),
    "encrypted, password cut at NUL": (encrypted, {"default": PASSWORD + "\0ignored"}),
    "compressed inside encrypted": (
        lambda d: encrypted(containers.compressed_container(d)), {"default": PASSWORD}),
    "64 compressed levels": (lambda d: nest_compressed(d, 64), {}),
    "encrypted inside compressed": (
        lambda d: containers.compressed_container(encrypted(d)), {"default": PASSWORD}),
}


def open_as(kind, data, tmp_path, passwords):
    if kind == "bytesio":
        return MdfFile(io.BytesIO(data), passwords=passwords)
    path = tmp_path / "wrapped.gf"
    path.write_bytes(data)
    if kind == "str":
        return MdfFile(str(path), passwords=passwords)
    if kind == "path":
        return MdfFile(path, passwords=passwords)
    with open(path, "rb") as handle:
        return MdfFile(handle, passwords=passwords)


@pytest.mark.parametrize("source_kind", ["str", "path", "bytesio", "file"])
@pytest.mark.parametrize("name", list(WRAPPINGS))
def test_container_opens_like_the_plain_file(plain, tmp_path, name, source_kind):
    data, expected = plain
    wrap, passwords = WRAPPINGS[name]
    assert content(open_as(source_kind, wrap(data), tmp_path, passwords)) == expected


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def nest_compressed(data, levels):
    for _ in range(levels):
        data = containers.compressed_container(data)
    return data


FAILURES = {
    "unknown kind": (
        lambda d: containers.compressed_container(d, kind=0x33), {}, "Could not load stream"),
    "damaged compressed data": (
        lambda d: containers.flip_bit(containers.compressed_container(d), 40, 3), {},
        "Could not decompress stream"),
    "damaged footer": (
        lambda d: containers.flip_bit(containers.compressed_container(d), -1), {},
        "Could not decompress stream"),
    "truncated compressed": (
        lambda d: containers.compressed_container(d)[:-9], {}, "Could not decompress stream"),
    "no password": (encrypted, {}, "Could not find key to decrypt stream"),
    "lower-case identifier key": (
        encrypted, {"0abcdef1": PASSWORD}, "Could not find key to decrypt stream"),
    "bytes value, no fallback": (
        encrypted, {"0ABCDEF1": PASSWORD.encode(), "default": PASSWORD},
        "Could not find key to decrypt stream"),
    "None value": (encrypted, {"default": None}, "Could not find key to decrypt stream"),
    "wrong password": (encrypted, {"default": "not it"}, "Could not decrypt stream"),
    "damaged ciphertext": (
        lambda d: containers.flip_bit(encrypted(d), 80), {"default": PASSWORD},
        "Could not decrypt stream"),
    "damaged tag": (
        lambda d: containers.flip_bit(encrypted(d), -1), {"default": PASSWORD},
        "Could not decrypt stream"),
    "nested deeper than 64 levels": (
        lambda d: nest_compressed(d, 65), {}, "Could not load stream"),
    "damaged inner level": (
        lambda d: encrypted(containers.flip_bit(containers.compressed_container(d), -1)),
        {"default": PASSWORD}, "Could not decompress stream"),
}


@pytest.mark.parametrize("source_kind", ["str", "file"])
@pytest.mark.parametrize("name", list(FAILURES))
def test_broken_container_fails_with_its_message_and_closes_everything(
        plain, tmp_path, name, source_kind):
    wrap, passwords, message = FAILURES[name]
    data = wrap(plain[0])
    before = open_fds()
    with pytest.raises(RuntimeError) as raised:
        open_as(source_kind, data, tmp_path, passwords)
    assert str(raised.value) == message
    assert open_fds() == before


@pytest.mark.parametrize("passwords, warning", [
    ({}, "no password for the encrypted container 0ABCDEF1"),
    ({"0abcdef1": PASSWORD}, "no password for the encrypted container 0ABCDEF1"),
    ({"default": "not it"}, "the password given for the encrypted container 0ABCDEF1 did not decrypt it"),
    ({"0ABCDEF1": PASSWORD + "x", "default": PASSWORD}, "container 0ABCDEF1 did not decrypt it"),
])
def test_a_warning_names_the_container_no_password_opens(plain, caplog, passwords, warning):
    caplog.set_level("WARNING", logger="velquin")
    with pytest.raises(RuntimeError):
        MdfFile(io.BytesIO(encrypted(plain[0])), passwords=passwords)
    warnings = [r.getMessage() for r in caplog.records if r.levelname == "WARNING"]
    assert [w for w in warnings if warning in w], warnings
    assert all(PASSWORD not in w and "not it" not in w for w in warnings)


def test_password_is_never_logged(plain, caplog):
    data = encrypted(plain[0])
    caplog.set_level(1, logger="velquin")
    with pytest.raises(RuntimeError):
        MdfFile(io.BytesIO(data), passwords={"default": "not it"})
    MdfFile(io.BytesIO(data), passwords={"default": PASSWORD})
    assert PASSWORD not in caplog.text and "not it" not in caplog.text


def test_read_error_of_file_object_wins_over_container_message(plain):
    data = containers.compressed_container(plain[0])

    class FailsLate(io.BytesIO):
        def read(self, n=-1):
            if self.tell() > 64:
                raise OSError("device gone")
            return super().read(n)

    with pytest.raises(OSError, match="device gone"):
        MdfFile(FailsLate(data))
