"""Light checks of the fixture writer itself (the reader's tests are its real check)."""
import re
import struct

import make_fixtures
import pytest
from mdfwriter import CanFrame, ChannelGroup, DataGroup, MdfFile, build


def test_every_documented_fixture_is_written(fixture_dir):
    documented = set(re.findall(r"(?<![\w/])([a-z][a-z0-9_]*\.mf4)", make_fixtures.__doc__))
    documented |= {f"unsorted_rid{n}.mf4" for n in (1, 2, 4, 8)}
    written = {p.name for p in fixture_dir.glob("*.mf4")}
    assert documented <= written
    assert all((fixture_dir / (name[:-4] + ".expected")).exists() for name in written)


def test_unfinished_file_ends_with_its_growing_data_block():
    mdf = MdfFile(
        [DataGroup([ChannelGroup([CanFrame(0.0, 1, b"\x01")])]), DataGroup([ChannelGroup([CanFrame(0.1, 2)])], record_id_size=1)],
        finalized=False,
    )
    built = build(mdf)
    data = built.data
    last = built.data_groups[-1].data_block
    assert data[:8] == b"UnFinMF "
    assert struct.unpack_from("<H", data, 60)[0] & 4
    assert last.offset + last.occupied() == len(data)
    assert struct.unpack_from("<Q", data, last.offset + 8)[0] == 24
    first = built.data_groups[0].data_block
    assert struct.unpack_from("<Q", data, first.offset + 8)[0] == first.occupied()


@pytest.mark.parametrize(
    "group",
    [
        DataGroup([ChannelGroup([CanFrame(0.0, 1, bytes(9))])]),  # payload beyond 8 fixed bytes
        DataGroup([ChannelGroup([CanFrame(0.0, 1 << 29)])]),  # id beyond 29 bits
        DataGroup([ChannelGroup([CanFrame(0.0, 1)], payload="vlsd")]),  # VLSD group in a sorted group
        DataGroup([ChannelGroup([CanFrame(0.0, 1)]), ChannelGroup([CanFrame(0.0, 2)])]),  # two groups, sorted
    ],
)
def test_impossible_layouts_are_refused(group):
    with pytest.raises(ValueError):
        build(MdfFile([group]))
