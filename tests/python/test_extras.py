"""Blocks a bus log may carry beside its messages: events, attachments, channel hierarchy,
sample reductions, channel arrays, channel links of MDF 4.1, value-to-text tables."""
import hashlib
import zlib

import make_fixtures
import pytest
from mdfblocks import Block
from mdfwriter import Attachment, build

import velquin

EXTRAS = sorted(make_fixtures.EXTRAS)


def messages(path):
    return [(m.timestamp, m.id, m.data) for m in velquin.MdfFile(path).get_iterator()]


@pytest.fixture(scope="module")
def plain(tmp_path_factory):
    path = tmp_path_factory.mktemp("plain") / "plain.mf4"
    build(make_fixtures.sorted_can_multi()).write(path)
    return messages(path)


@pytest.mark.parametrize("kind", EXTRAS)
def test_files_with_extras_give_the_same_messages(write_mdf, plain, kind):
    path, _ = write_mdf(make_fixtures.with_extras(kind))
    assert messages(path) == plain


@pytest.mark.parametrize("kind", EXTRAS)
def test_finalized_copies_keep_the_extras_and_the_messages(write_mdf, tmp_path, plain, kind):
    path, _ = write_mdf(make_fixtures.with_extras(kind))
    copy = tmp_path / "copy.mf4"
    velquin.finalize(path, copy)
    assert messages(copy) == plain
    again = tmp_path / "again.mf4"
    velquin.finalize(copy, again)
    assert again.read_bytes() == copy.read_bytes()
    assert velquin.MdfFile(copy).get_attachments() == velquin.MdfFile(path).get_attachments()


DBC = make_fixtures.DBC


def test_attachments_come_back_embedded_inflated_or_named(write_mdf):
    path, _ = write_mdf(make_fixtures.with_extras("attachments"))
    assert velquin.MdfFile(path).get_attachments() == [
        velquin.Attachment("bus.dbc", "application/x-dbc", None, True, DBC),
        velquin.Attachment("bus_fd.dbc", "application/x-dbc", None, True, DBC * 20),
        velquin.Attachment("external.dbc", "application/x-dbc", "beside the log", False, None),
    ]
    plain, _ = write_mdf(make_fixtures.sorted_can_multi())
    assert velquin.MdfFile(plain).get_attachments() == []


def _attachment_block(flags, original_size, stored, md5=bytes(16)):
    data = (flags.to_bytes(2, "little") + bytes(6) + md5 + original_size.to_bytes(8, "little")
            + len(stored).to_bytes(8, "little") + stored)
    return Block("##AT", [None, Block("##TX", [], b"x.dbc\0"), None, None], data)


BOMB = zlib.compress(bytes(1 << 20))


@pytest.mark.parametrize(
    "flags, original_size, stored, md5, cause",
    [
        (3, 1000, BOMB, bytes(16), "inflates to other than"),  # inflates to far more than stated
        (3, len(DBC) + 1, zlib.compress(DBC), bytes(16), "inflates to other than"),  # to less
        (3, len(DBC), b"not deflate", bytes(16), "does not inflate"),
        (3, 1 << 40, BOMB, bytes(16), "more than"),
        # Within the unpacked size limit, past what one inflated block may hold: refused before
        # any output is made.
        (3, (1 << 30) + 1, BOMB, bytes(16), "more than the limit of 1073741824"),
        (5, len(DBC), DBC, hashlib.md5(b"other").digest(), "MD5"),
        (7, len(DBC), zlib.compress(DBC), hashlib.md5(b"other").digest(), "MD5"),
    ],
    ids=["more", "less", "garbage", "huge claim", "over the block limit", "md5", "md5 inflated"],
)
def test_attachments_that_do_not_check_out_are_refused(write_mdf, flags, original_size, stored, md5, cause):
    built = build(make_fixtures.sorted_can())
    built.header.links[3] = _attachment_block(flags, original_size, stored, md5)
    path, _ = write_mdf(built)
    mdf = velquin.MdfFile(path)
    with pytest.raises(velquin.MdfError, match="x.dbc") as refused:
        mdf.get_attachments()
    assert cause in refused.value.reason


def test_an_attachment_that_checks_out_is_read(write_mdf):
    built = build(make_fixtures.sorted_can())
    built.header.links[3] = _attachment_block(7, len(DBC), zlib.compress(DBC), hashlib.md5(DBC).digest())
    path, _ = write_mdf(built)
    assert velquin.MdfFile(path).get_attachments()[0].data == DBC
