"""get_metadata: the named values of the header comment."""
import pytest

from mdfwriter import E, MdfFile, header_comment_xml
import velquin

START_S = 1_500_000_000


def open_written(write_mdf, groups, **header):
    path, built = write_mdf(MdfFile(groups, start_time_ns=START_S * 10**9, **header))
    return velquin.MdfFile(path), built


def test_metadata_of_the_header_comment(write_mdf):
    comment = header_comment_xml({
        "Device": {"serial": E("  42", type="string", unit="s", ro="true", description="d")},
        "author": E("John", type="string"),
    })
    mdf, _ = open_written(write_mdf, [], header_comment=comment)
    metadata = mdf.get_metadata()
    assert metadata == {
        "HDcomment.Device.serial": {"name": "serial", "description": "d", "read_only": True,
                                    "unit": "s", "value_raw": "42", "value_type": "string"},
        "HDcomment.author": {"name": "author", "description": "", "read_only": False,
                             "unit": "", "value_raw": "John", "value_type": "string"},
    }
    assert list(metadata["HDcomment.Device.serial"]) == [
        "name", "description", "read_only", "unit", "value_raw", "value_type"]


@pytest.mark.parametrize("header", [
    {},
    {"header_comment": "a plain text comment", "header_comment_as_text": True},
    {"header_comment": "<HDcomment><common_properties><e name='a'>1</e></common_properties>"},
], ids=["none", "text", "malformed"])
def test_no_metadata_gives_an_empty_dict(write_mdf, header):
    mdf, _ = open_written(write_mdf, [], **header)
    assert mdf.get_metadata() == {}
