"""velquin.finalize: an unfinished logger file made a finalized, sorted MDF 4 file."""

import contextlib
import errno
import os
import secrets


def _about_destination(error, destination, temporary):
    """The error as the caller sees it: about the destination they named, not
    the temporary file it was written to."""
    if not isinstance(error, OSError) or temporary is None:
        return error
    if not (temporary in (error.filename, error.filename2) or temporary in str(error)):
        return error
    message = error.strerror or str(error).replace(temporary, os.fsdecode(destination))
    return type(error)(error.errno if error.errno is not None else errno.EIO, message, os.fsdecode(destination))


def _create_beside(target, destination):
    # Created exclusively with the usual permissions (the umask applies), in
    # the destination's directory so the final rename stays on one file system.
    directory, name = os.path.split(target)
    for _ in range(100):
        candidate = os.path.join(directory, f".{name}.{secrets.token_hex(4)}.tmp")
        try:
            os.close(os.open(candidate, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
        except FileExistsError:
            continue
        except OSError as error:
            raise _about_destination(error, destination, candidate) from None
        return candidate
    raise FileExistsError(errno.EEXIST, "could not create a temporary file beside it", os.fsdecode(destination))


def finalize(data_source, destination, passwords=None, *, max_unpacked_size=None,
             max_unpack_ratio=None, spill_threshold=None, temp_dir=None):
    """Finalize and sort an MDF file and write the result to ``destination``.

    ``data_source`` and ``passwords`` are what :class:`MdfFile` takes (a path, a
    :class:`pathlib.Path` or a binary file object, plain or inside containers)
    and fail the same way, as do the keyword-only container limits
    ``max_unpacked_size``, ``max_unpack_ratio``, ``spill_threshold`` and
    ``temp_dir`` (see :class:`MdfFile`). Every unsorted data group becomes one sorted data
    group per channel group, variable-length values move into signal data
    blocks and cycle counts are recomputed; the file is then written as a
    finalized MDF 4 file ("MDF     ") unless it carries flags this does not
    settle. The result goes to a temporary file beside ``destination`` that is
    renamed into place, so a failure never leaves a partly written destination.
    """
    from ._mdffile import MdfFile

    destination = os.fspath(destination)
    target = os.path.abspath(os.fsdecode(destination))
    mdf = MdfFile(data_source, passwords, max_unpacked_size=max_unpacked_size,
                  max_unpack_ratio=max_unpack_ratio, spill_threshold=spill_threshold, temp_dir=temp_dir)
    temporary = None
    try:
        with mdf:  # releases the source before its name may be replaced
            temporary = _create_beside(target, destination)
            mdf._finalize_into(temporary)
        with open(temporary, "rb+") as written:
            os.fsync(written.fileno())
        os.replace(temporary, target)
    except BaseException as error:
        if temporary is not None:
            with contextlib.suppress(OSError):
                os.unlink(temporary)
        raised = _about_destination(error, destination, temporary)
        if raised is error:
            raise
        raise raised from None
