"""MdfFile's Arrow side: what the arguments of to_arrow and iter_batches mean.

The core hands the batches over as an Arrow C stream in a PyCapsule
(``arrow_array_stream``); pyarrow, Polars and DuckDB import it without
copying the columns. This module turns the kinds into the core's bits
``1 << type``; the filters are velquin/_filters.py's.
"""

import numbers
from typing import Any

from ._selection import core_kind_bits

DEFAULT_BATCH_ROWS = 65536
# The most rows a batch may take: its payload offsets are 32 bits.
MAX_BATCH_ROWS = 1 << 24

def kind_bits(kinds: Any) -> int:
    """The core's bits (``1 << type``) of a selection of kinds, as
    get_iterator takes it; ``ValueError`` when it selects nothing."""
    bits = core_kind_bits(kinds)
    if bits == 0:
        raise ValueError("no message kind selected")
    return bits


def stream_capsule(handle: Any, kinds: Any, filters: Any, batch_rows: int = DEFAULT_BATCH_ROWS) -> Any:
    """A PyCapsule of an ArrowArrayStream over the file's messages; filters as
    velquin/_filters.py normalizes them (None for none)."""
    bits = kind_bits(kinds)
    if isinstance(batch_rows, bool) or not isinstance(batch_rows, numbers.Integral):
        raise TypeError("batch_rows must be an int")
    if not 1 <= batch_rows <= MAX_BATCH_ROWS:
        raise ValueError(f"batch_rows must be from 1 to {MAX_BATCH_ROWS}")
    return handle._arrow_stream(bits, int(batch_rows), filters)


class _Stream:
    # Lends a capsule to a consumer that takes objects of the PyCapsule
    # interface (pyarrow.RecordBatchReader.from_stream, polars.DataFrame).
    def __init__(self, capsule: Any) -> None:
        self._capsule = capsule

    def __arrow_c_stream__(self, requested_schema: Any = None) -> Any:
        capsule, self._capsule = self._capsule, None
        if capsule is None:
            raise RuntimeError("the Arrow stream has been read already")
        return capsule


def _pyarrow() -> Any:
    try:
        import pyarrow
    except ImportError as error:
        raise ImportError("Arrow tables need pyarrow (pip install 'velquin[arrow]')") from error
    return pyarrow


def record_batch_reader(capsule: Any) -> Any:
    return _pyarrow().RecordBatchReader._import_from_c_capsule(capsule)


def polars_frame(capsule: Any) -> Any:
    try:
        import polars
    except ImportError as error:
        raise ImportError("to_polars() needs polars (pip install 'velquin[polars]')") from error
    return polars.DataFrame(_Stream(capsule))
