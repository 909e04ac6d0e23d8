"""Refused files raise velquin.MdfError: the fixed message, and a reason naming block, offset and cause."""
import ctypes
import gzip
import io
import logging
import os
import pickle
import struct
import traceback

import pytest

import containers
import mdfwriter
import velquin

PASSWORD = "s3cret"
IDENTIFIER = 0x0ABCDEF1


def plain_mdf():
    frames = [mdfwriter.CanFrame(0.001 * i, 0x100 + i, bytes(range(i % 9))) for i in range(5)]
    return mdfwriter.build(
        mdfwriter.MdfFile([mdfwriter.DataGroup([mdfwriter.ChannelGroup(frames)])])).data


def first_data_group(data):
    # The header block at 64 links its first data group first.
    return struct.unpack_from("<Q", data, 64 + 24)[0]


def patched(data, offset, replacement):
    return data[:offset] + replacement + data[offset + len(replacement):]


def mdf3(data):
    return patched(patched(data, 8, b"3.30    "), 28, struct.pack("<H", 330))


def encrypted(data):
    return containers.encrypted_container(data, PASSWORD, identifier=IDENTIFIER, iterations=1000)


def group_with_id(data, block_id):
    return patched(data, first_data_group(data), block_id)


def group_offset(data):
    return f"0x{first_data_group(data):x}"


MDF = "Could not open stream as MDF"

# name: (make the bytes from a valid file, passwords, message, reason as a function of the valid bytes)
CASES = {
    "empty file": (
        lambda d: b"", {}, MDF,
        lambda d: "no MDF identification block at offset 0: the input is empty"),
    "gzip file": (
        gzip.compress, {}, MDF,
        lambda d: "no MDF identification block at offset 0: found gzip data (bytes 1f 8b 08"),
    "MDF 3": (mdf3, {}, MDF, lambda d: "MDF 3 files are not supported (version 3.30)"),
    "cut inside the header block": (
        lambda d: d[:80], {}, MDF,
        lambda d: "block at offset 0x40: the file ends after 16 of the 24 header bytes"),
    "link past the end": (
        lambda d: patched(d, 64 + 24, struct.pack("<Q", len(d) + 4096)), {}, MDF,
        lambda d: f"block at offset 0x{len(d) + 4096:x}: beyond the end of the file"),
    "link into the middle of a block": (
        lambda d: patched(d, 64 + 24, struct.pack("<Q", 8)), {}, MDF,
        lambda d: 'block at offset 0x8: unknown block id "' + d[8:12].decode() + '"'),
    "unsupported block id": (
        lambda d: group_with_id(d, b"##QQ"), {}, MDF,
        lambda d: f'block at offset {group_offset(d)}: unknown block id "##QQ"'),
    "block id that is no text": (
        lambda d: group_with_id(d, b"\xff\xfe\xc3#"), {}, MDF,
        lambda d: f'block at offset {group_offset(d)}: unknown block id "\\xff\\xfe\\xc3#"'),
    "wrong password": (
        encrypted, {"default": "not it"}, "Could not decrypt stream",
        lambda d: "encrypted container: the authentication tag does not match"),
    "no password": (
        encrypted, {}, "Could not find key to decrypt stream",
        lambda d: "no password for container 0ABCDEF1"),
    "bad CRC": (
        lambda d: containers.flip_bit(containers.compressed_container(d), -1), {},
        "Could not decompress stream", lambda d: "compressed container: footer CRC "),
    "unknown container kind": (
        lambda d: containers.compressed_container(d, kind=0x33), {}, "Could not load stream",
        lambda d: "container header: unknown kind 0x33"),
}


@pytest.fixture(scope="module")
def valid():
    return plain_mdf()


@pytest.mark.parametrize("name", list(CASES))
def test_refusal_raises_mdf_error_with_reason_and_logs_it_once(valid, caplog, name):
    make, passwords, message, reason = CASES[name]
    expected_reason = reason(valid)
    caplog.set_level(logging.DEBUG, logger="velquin")
    with pytest.raises(velquin.MdfError) as raised:
        velquin.MdfFile(io.BytesIO(make(valid)), passwords=passwords)
    error = raised.value
    assert isinstance(error, RuntimeError)
    assert str(error) == message
    assert error.reason.startswith(expected_reason), error.reason
    carrying = [r for r in caplog.records if r.name == "velquin" and error.reason in r.getMessage()]
    assert len(carrying) == 1
    assert carrying[0].levelno >= logging.WARNING


# How a source is handed over -> the file name the error carries.
SOURCES = {
    "str": (lambda path: str(path), lambda path: str(path)),
    "path-like": (lambda path: path, lambda path: str(path)),
    "bytes name": (lambda path: bytes(path), lambda path: str(path)),
    "file object": (lambda path: open(path, "rb"), lambda path: str(path)),
    "BytesIO": (lambda path: io.BytesIO(path.read_bytes()), lambda path: None),
    "from a descriptor": (lambda path: open(os.open(path, os.O_RDONLY), "rb"), lambda path: None),
}


@pytest.mark.parametrize("source", list(SOURCES))
def test_errors_name_their_file_and_reason_in_a_note(valid, tmp_path, source):
    path = tmp_path / "old.mdf"
    path.write_bytes(mdf3(valid))
    make, filename = SOURCES[source]
    with pytest.raises(velquin.MdfError) as raised:
        velquin.MdfFile(make(path))
    error = raised.value
    reason = "MDF 3 files are not supported (version 3.30)"
    assert (str(error), error.reason, error.filename) == (MDF, reason, filename(path))
    # The note is what an uncaught error shows below its message.
    note = reason if filename(path) is None else f"{path}: {reason}"
    assert error.__notes__ == [note]
    assert note in "".join(traceback.format_exception(error))


@pytest.mark.parametrize("open_it, needs", [
    (lambda path: velquin.MdfFile(path), None),
    (lambda path: velquin.finalize(path, path.with_name("out.mf4")), None),
    (lambda path: velquin.read_data_frame([str(path)]), "pandas"),
], ids=["MdfFile", "finalize", "read_data_frame"])
def test_every_way_in_explains_once_and_errors_pickle_whole(valid, tmp_path, open_it, needs):
    if needs:
        pytest.importorskip(needs)
    path = tmp_path / "old.mdf"
    path.write_bytes(mdf3(valid))
    with pytest.raises(RuntimeError) as raised:
        open_it(path)
    error = raised.value
    assert str(error) == MDF and error.filename == str(path)
    assert len(error.__notes__) == 1
    # Errors cross process boundaries (worker pools) with their reason, file and note.
    copy = pickle.loads(pickle.dumps(error))
    assert (type(copy), str(copy), copy.reason, copy.filename, copy.__notes__) == (
        velquin.MdfError, MDF, error.reason, error.filename, error.__notes__)


def test_mdf_error_is_exported_and_usable_alone():
    assert "MdfError" in velquin.__all__
    assert issubclass(velquin.MdfError, RuntimeError)
    error = velquin.MdfError("text")
    assert str(error) == "text" and error.reason == "" and error.filename is None


@pytest.mark.parametrize("text", [b"\xff\xfe invalid", b"cut \xe2\x82"])
def test_log_lines_with_bytes_that_are_no_utf8_never_raise(caplog, text):
    caplog.set_level(logging.DEBUG, logger="velquin")
    write = ctypes.PyDLL(velquin.library_path)._zf_log_write
    write.restype = None
    write(5, None, b"%s", text)
    messages = [r.getMessage() for r in caplog.records if r.name == "velquin"]
    assert messages == [text.decode("utf-8", "backslashreplace")]


def test_reason_accessors_are_part_of_the_shared_object_c_api():
    library = ctypes.CDLL(velquin.library_path)
    library.cReason_getText.restype = ctypes.c_char_p
    library.cReasonCode_name.restype = ctypes.c_char_p
    library.cReason_clear()
    library.cReason_setBlock(5, b"##CG", ctypes.c_uint64(0x1A8), b"%s link present", b"sample-reduction")
    assert library.cReason_getText() == b"##CG at offset 0x1a8: sample-reduction link present"
    assert library.cReasonCode_name(library.cReason_getCode()) == b"unsupported"
    library.cReason_clear()
    assert (library.cReason_getCode(), library.cReason_getText()) == (0, b"")
