"""The pandas side of every table velquin makes: the "TimeStamp" index and the columns.

get_data_frame*() and get_signals() both assemble their DataFrames here, so the
index and the column labels follow one rule. numpy, pandas and pyarrow are the
caller's: this module imports none of them itself.
"""

import array
import datetime
import itertools
from typing import Any, List, Optional, Sequence


def utc_index(micros: Any, pandas: Any) -> Any:
    """The "TimeStamp" index from datetime64[us] times (microseconds since 1970 UTC).

    As integers with the zone in the dtype they are taken as UTC already: pandas
    neither localises nor copies them."""
    utc = pandas.DatetimeTZDtype(unit="us", tz=datetime.timezone.utc)
    return pandas.DatetimeIndex(micros.view("int64"), dtype=utc, name="TimeStamp", copy=False)


def _arrow_label_dtype(pandas: Any) -> Optional[Any]:
    """The dtype pandas gives an index of str labels when it is its pyarrow-backed "str", else None."""
    try:
        from pandas._config import using_string_dtype
    except ImportError:  # a pandas before "str": its labels are objects
        return None
    if not using_string_dtype():
        return None
    dtype = pandas.StringDtype(na_value=float("nan"))
    return dtype if dtype.storage == "pyarrow" else None


def column_labels(names: Sequence[str], pandas: Any) -> Any:
    """The index pandas makes of the names as a DataFrame's dict keys: pandas.Index(names).

    Where that is a pyarrow-backed "str" index, pandas makes it by converting
    Python objects, whose first conversion in a process sets up pyarrow's pandas
    support (a few milliseconds); made here from one buffer of the names, nothing
    is converted and nothing is set up."""
    dtype = _arrow_label_dtype(pandas)
    if dtype is None:
        return pandas.Index(list(names))
    import pyarrow

    encoded = [name.encode("utf-8") for name in names]
    offsets = array.array("q", itertools.accumulate((len(name) for name in encoded), initial=0))
    values = pyarrow.Array.from_buffers(
        pyarrow.large_string(), len(encoded),
        [None, pyarrow.py_buffer(offsets), pyarrow.py_buffer(b"".join(encoded))])
    return pandas.Index(pandas.arrays.ArrowStringArray(values, dtype=dtype), copy=False)


def labelled_frame(names: Sequence[str], columns: Sequence[Any], pandas: Any, index: Any = None) -> Any:
    """A DataFrame of the columns (taken without a copy), labelled with the names as
    pandas labels dict keys."""
    # Integer keys make a RangeIndex without looking at any label; the labels follow.
    frame = pandas.DataFrame(dict(enumerate(columns)), index=index, copy=False)
    frame.columns = column_labels(names, pandas)
    return frame


def data_frame(micros: Any, names: Sequence[str], columns: List[Any]) -> Any:
    """A table of the extension: its columns (fresh arrays, taken without a copy) by name,
    indexed by the rows' times."""
    import pandas

    return labelled_frame(names, columns, pandas, index=utc_index(micros, pandas))
