"""velquin.finalize: an unfinished logger file made a finalized, sorted MDF 4 file."""

import os

from ._safe_output import safe_output


def finalize(data_source, destination, passwords=None, *, max_unpacked_size=None,
             max_unpack_ratio=None, spill_threshold=None, temp_dir=None, strict=False):
    """Finalize and sort an MDF file and write the result to ``destination``.

    ``data_source`` and ``passwords`` are what :class:`MdfFile` takes (a path, a
    :class:`pathlib.Path` or a binary file object, plain or inside containers)
    and fail the same way, as do the keyword-only container limits
    ``max_unpacked_size``, ``max_unpack_ratio``, ``spill_threshold`` and
    ``temp_dir`` and ``strict`` (see :class:`MdfFile`). Every unsorted data group becomes one sorted data
    group per channel group, variable-length values move into signal data
    blocks and cycle counts are recomputed; the file is then written as a
    finalized MDF 4 file ("MDF     ") unless it carries flags this does not
    settle. The result goes to a temporary file beside ``destination`` that is
    renamed into place, so a failure never leaves a partly written destination;
    a destination that is the source itself is refused before it is read.
    """
    from ._mdffile import MdfFile

    with safe_output(os.fspath(destination), sources=[data_source]) as temporary:
        with MdfFile(data_source, passwords, max_unpacked_size=max_unpacked_size,
                     max_unpack_ratio=max_unpack_ratio, spill_threshold=spill_threshold,
                     temp_dir=temp_dir, strict=strict) as mdf:
            mdf._finalize_into(temporary)
