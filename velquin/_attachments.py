"""Files attached to an MDF file: MdfFile.get_attachments()."""
import hashlib
import zlib
from typing import List, NamedTuple, Optional

_EMBEDDED, _COMPRESSED, _MD5_VALID = 1, 2, 4

#: Largest original size an embedded attachment may state; a deflate stream
#: claiming more is refused before anything is inflated.
INFLATE_LIMIT = 1 << 30


class Attachment(NamedTuple):
    """One attachment: its bytes when embedded (inflated), None when it names an external file."""

    file_name: str
    mime_type: Optional[str]
    comment: Optional[str]
    embedded: bool
    data: Optional[bytes]


def get_attachments(handle, unpack_limit: Optional[int] = None) -> List[Attachment]:
    """The attachments of an opened file (the extension's handle), in file order.

    Raises velquin.MdfError when an embedded attachment does not inflate to exactly the
    size it states, or its bytes do not match the MD5 checksum it carries, and before
    anything is inflated when the compressed ones state more than ``unpack_limit``
    bytes together (the file's ``max_unpacked_size``).
    """
    records = handle._attachment_records()
    stated = 0
    for name, _, _, flags, _, original_size, _ in records:
        if unpack_limit is None or not (flags & _EMBEDDED and flags & _COMPRESSED):
            continue
        stated += original_size
        if stated > unpack_limit:
            raise _refused(name or "", f"with it the compressed attachments state {stated} inflated bytes, "
                                       f"more than the unpacked size limit of {unpack_limit} bytes")
    return [_attachment(*record) for record in records]


def _attachment(file_name, mime_type, comment, flags, md5, original_size, stored) -> Attachment:
    name = file_name or ""
    if not flags & _EMBEDDED:
        return Attachment(name, mime_type, comment, False, None)
    data = _inflate(name, stored, original_size) if flags & _COMPRESSED else stored
    if flags & _MD5_VALID and hashlib.md5(data).digest() != md5:
        raise _refused(name, "its bytes do not match its MD5 checksum")
    return Attachment(name, mime_type, comment, True, data)


def _inflate(name: str, stored: bytes, original_size: int) -> bytes:
    if original_size > INFLATE_LIMIT:
        raise _refused(name, f"it states {original_size} inflated bytes, more than {INFLATE_LIMIT}")
    inflater = zlib.decompressobj()
    try:
        # One byte beyond the stated size tells a stream that inflates to more.
        data = inflater.decompress(stored, original_size + 1)
    except zlib.error as error:
        raise _refused(name, f"its deflate data does not inflate ({error})") from None
    if len(data) != original_size or not inflater.eof:
        raise _refused(name, f"it inflates to other than the {original_size} bytes it states")
    return data


def _refused(name: str, cause: str):
    from velquin import MdfError

    error = MdfError(f"Attachment {name!r} could not be read")
    error.reason = f"##AT {name!r}: {cause}"
    return error
