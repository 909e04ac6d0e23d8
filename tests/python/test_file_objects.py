"""File objects read by their contract: short reads are read on, a seek() that answers
None is checked through tell(), and a source that changes size while it is read is said."""
import io
import logging

import pytest

import containers
import velquin
from mdfwriter import CanFrame, ChannelGroup, DataGroup, MdfFile, build

PASSWORD = "objects"


@pytest.fixture(scope="module")
def plain():
    frames = [CanFrame(0.001 * i, 0x100 + i % 50, bytes([i % 256]) * 8) for i in range(3000)]
    return build(MdfFile([DataGroup([ChannelGroup(frames)])])).data


def read(mdf):
    return [(m.timestamp, m.id, m.data) for m in mdf.get_iterator()]


class Raw(io.RawIOBase):
    """A raw stream over bytes; each read gives at most `most` bytes (legal for
    RawIOBase), seek() answers None when `seek_answers` is False."""

    def __init__(self, data, most=None, seek_answers=True):
        self._bytes = io.BytesIO(data)
        self._most = most
        self._seek_answers = seek_answers
        self.reads = 0

    def readable(self):
        return True

    def seekable(self):
        return True

    def readinto(self, buffer):
        self.reads += 1
        wanted = len(buffer) if self._most is None else min(len(buffer), self._most)
        chunk = self._bytes.read(wanted)
        buffer[: len(chunk)] = chunk
        return len(chunk)

    def seek(self, offset, whence=0):
        position = self._bytes.seek(offset, whence)
        return position if self._seek_answers else None

    def tell(self):
        return self._bytes.tell()


SOURCES = {
    "plain": (lambda data: data, None),
    "compressed container": (containers.compressed_container, None),
    "encrypted container": (lambda data: containers.encrypted_container(data, PASSWORD, iterations=1000),
                            {"default": PASSWORD}),
}
OBJECTS = {
    "short reads of 7 bytes": dict(most=7),
    "short reads of 1000 bytes": dict(most=1000),
    "seek answers None": dict(seek_answers=False),
    "both": dict(most=13, seek_answers=False),
}


@pytest.mark.parametrize("kind", list(OBJECTS))
@pytest.mark.parametrize("source", list(SOURCES))
def test_a_file_object_by_its_contract_reads_as_the_bytes(plain, source, kind):
    wrap, passwords = SOURCES[source]
    data = wrap(plain)
    expected = read(velquin.MdfFile(io.BytesIO(data), passwords))
    assert len(expected) == 3000
    assert read(velquin.MdfFile(Raw(data, **OBJECTS[kind]), passwords)) == expected


class Changing(Raw):
    """Cut to `keep` bytes (or grown by `grow`) after `after` reads."""

    def __init__(self, data, after, keep=None, grow=b""):
        super().__init__(data)
        self._after, self._keep, self._grow = after, keep, grow

    def readinto(self, buffer):
        if self.reads == self._after:
            data = self._bytes.getvalue()
            position = self._bytes.tell()
            data = data[: self._keep] if self._keep is not None else data + self._grow
            self._bytes = io.BytesIO(data)
            self._bytes.seek(min(position, len(data)))
        return super().readinto(buffer)


CHANGES = {
    "cut while read": dict(keep=40_000),
    "grown while read": dict(grow=bytes(5000)),
}


@pytest.mark.parametrize("change", list(CHANGES))
def test_a_source_that_changes_while_read_is_said_and_noted(plain, caplog, change):
    caplog.set_level(logging.WARNING, logger="velquin")
    source = Changing(plain, after=3, **CHANGES[change])
    mdf = velquin.MdfFile(source)
    read(mdf)
    said = [r.getMessage() for r in caplog.records if "the source changed while it was read" in r.getMessage()]
    assert len(said) == 1, said
    assert str(len(plain)) in said[0]
    assert said[0] in mdf._decode_notes()[0]
    with pytest.raises(velquin.MdfError) as raised:  # found at open, or by the first read
        read(velquin.MdfFile(Changing(plain, after=3, **CHANGES[change]), strict=True))
    assert "the source changed while it was read" in raised.value.reason


class GrownOnceRead(Raw):
    """Grows once all its bytes were read (a logger appending to a container)."""

    def seek(self, offset, whence=0):
        position = self._bytes.tell()
        if whence == 2 and position == len(self._bytes.getvalue()) and not getattr(self, "_grown", False):
            self._grown = True
            self._bytes.write(bytes(100))
        return super().seek(offset, whence)


def test_a_container_that_changes_while_unwrapped_is_said(plain, caplog):
    caplog.set_level(logging.WARNING, logger="velquin")
    data = containers.compressed_container(plain)
    mdf = velquin.MdfFile(GrownOnceRead(data))
    said = [r.getMessage() for r in caplog.records if "the source changed while it was read" in r.getMessage()]
    assert len(said) == 1 and str(len(data)) in said[0]
    assert said[0] in mdf._decode_notes()[0]


def test_a_file_that_grows_while_read_is_said(plain, tmp_path, caplog):
    caplog.set_level(logging.WARNING, logger="velquin")
    path = tmp_path / "growing.mf4"
    path.write_bytes(plain + bytes(4096))
    mdf = velquin.MdfFile(path)
    with open(path, "ab") as grown:
        grown.write(bytes(100))
    read(mdf)
    said = [r.getMessage() for r in caplog.records if "the source changed while it was read" in r.getMessage()]
    assert len(said) == 1 and f"{len(plain) + 4096} bytes when opened, {len(plain) + 4196} now" in said[0]


def test_a_sound_source_says_nothing(plain, caplog):
    caplog.set_level(logging.WARNING, logger="velquin")
    mdf = velquin.MdfFile(Raw(plain, most=100))
    read(mdf)
    assert not [r for r in caplog.records if r.levelname == "WARNING"]
    assert mdf._decode_notes() == [[]]


def test_a_plain_bytesio_is_read_from_its_bytes_and_a_subclass_through_its_methods(plain):
    class Counted(io.BytesIO):
        reads = 0

        def read(self, size=-1):
            Counted.reads += 1
            return super().read(size)

    expected = read(velquin.MdfFile(Raw(plain)))
    bytes_io = io.BytesIO(plain)
    mdf = velquin.MdfFile(bytes_io)
    # Writing to the object afterwards copies its bytes first: the file reads on
    # from what it held, and the object's position was never moved.
    assert bytes_io.tell() == 0
    bytes_io.write(bytes(len(plain)))
    assert read(mdf) == expected
    assert read(velquin.MdfFile(Counted(plain))) == expected
    assert Counted.reads > 0
