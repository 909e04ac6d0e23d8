"""Files attached to an MDF file: MdfFile.get_attachments()."""
import hashlib
from typing import List, NamedTuple, Optional

_EMBEDDED, _COMPRESSED, _MD5_VALID = 1, 2, 4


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
    return [_attachment(handle, *record) for record in records]


def _attachment(handle, file_name, mime_type, comment, flags, md5, original_size, stored) -> Attachment:
    name = file_name or ""
    if not flags & _EMBEDDED:
        return Attachment(name, mime_type, comment, False, None)
    data = _inflate(handle, name, stored, original_size) if flags & _COMPRESSED else stored
    if flags & _MD5_VALID and hashlib.md5(data).digest() != md5:
        raise _refused(name, "its bytes do not match its MD5 checksum")
    return Attachment(name, mime_type, comment, True, data)


def _inflate(handle, name: str, stored: bytes, original_size: int) -> bytes:
    # The core checks the stated size against its inflate limits before it
    # makes the output, and inflates to exactly that size or says why not.
    outcome, result = handle._inflate_attachment(stored, original_size)
    if outcome == "inflated":
        return result
    if outcome == "not deflate":
        raise _refused(name, f"its deflate data does not inflate ({result})")
    if outcome == "other size":
        raise _refused(name, f"it inflates to other than the {original_size} bytes it states ({result})")
    raise _refused(name, result)


def _refused(name: str, cause: str):
    from velquin import MdfError

    error = MdfError(f"Attachment {name!r} could not be read")
    error.reason = f"##AT {name!r}: {cause}"
    return error
