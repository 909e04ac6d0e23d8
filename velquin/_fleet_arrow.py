"""Several kinds of messages, or many files, as one Arrow table, and that table as pandas.

The files' time-ordered batches are merged by the core (velquin/_batch_merge.py,
core/table/cMdfBatchMerge.cpp), so ties keep the order of the sources given, then
each file's own order.
"""

import os

from ._fleet import container_limits, expand_sources, naming_the_file
from ._filters import filter_keywords

def kind_names(kinds):
    """The kind names a selection names, each once, in the order given (anything
    get_iterator takes, or a list of names and members); nothing selected is an error."""
    from ._selection import kind_names as named

    names = list(dict.fromkeys(named(kinds)))
    if not names:
        raise ValueError("no kind of message selected")
    return names


def _open_file(path, passwords, limits):
    import velquin

    with naming_the_file(path):
        return velquin.MdfFile(path, passwords=passwords, **limits)


def read_arrow(sources, kinds="CAN_DataFrame", *, passwords=None, workers=None, start=None, end=None,
               channels=None, ids=None, max_unpacked_size=None, max_unpack_ratio=None,
               spill_threshold=None, temp_dir=None):
    """The messages of every file as one pyarrow.Table in time order.

    sources: a path, a glob pattern ("**" matches folders at any depth) or an iterable of them.
    kinds: as MdfFile.to_arrow takes them (names, members or a combination).
    Columns: those of MdfFile.to_arrow, with a "Source" column (dictionary of the paths)
    behind "TimeStamp"; equal times keep the order of the sources, then each file's order.
    workers: threads opening files at once (default: one per processor, at most one per file).
    start, end, channels, ids and the container limits: as read_data_frame takes them.
    """
    from concurrent.futures import ThreadPoolExecutor

    import pyarrow

    from ._arrow import DEFAULT_BATCH_ROWS
    from ._batch_merge import MdfFileStreams, merge_batches

    paths = expand_sources(sources)
    kinds = kind_names(kinds)
    limits = container_limits(max_unpacked_size, max_unpack_ratio, spill_threshold, temp_dir)
    filters = filter_keywords({"start": start, "end": end, "channels": channels, "ids": ids})
    workers = workers or min(len(paths), os.cpu_count() or 1)
    with ThreadPoolExecutor(max_workers=workers) as pool:
        opened = [pool.submit(_open_file, path, passwords, limits) for path in paths]
    try:
        files = [future.result() for future in opened]
        schema = _with_source(files[0].iter_batches(kinds, batch_rows=1, **filters).schema, pyarrow)
        streams = MdfFileStreams(files, kinds, filters, DEFAULT_BATCH_ROWS)
        return pyarrow.Table.from_batches(list(merge_batches(streams, paths)), schema=schema)
    finally:
        for future in opened:
            if future.exception() is None:
                future.result().close()


def _with_source(schema, pyarrow):
    fields = list(schema)
    fields.insert(1, pyarrow.field("Source", pyarrow.dictionary(pyarrow.int32(), pyarrow.string())))
    return pyarrow.schema(fields)


def arrow_frame(table, payload):
    """A pandas DataFrame of a table of to_arrow's columns: "TimeStamp" as the UTC index
    (microseconds, as the DataFrames have it), columns a kind lacks as pandas' nullable
    dtypes, dictionaries as categoricals, the payload as ``payload`` says ("list", "bytes"
    or "arrow")."""
    import pandas
    import pyarrow

    nullable = {pyarrow.uint8(): pandas.UInt8Dtype(), pyarrow.uint32(): pandas.UInt32Dtype(),
                pyarrow.bool_(): pandas.BooleanDtype()}
    if payload == "arrow":
        nullable[pyarrow.binary()] = pandas.ArrowDtype(pyarrow.binary())
    elif payload not in ("list", "bytes"):
        raise ValueError(f"payload must be 'list', 'bytes' or 'arrow', not {payload!r}")
    frame = table.to_pandas(types_mapper=nullable.get)
    if payload == "list" and "DataBytes" in frame:
        frame["DataBytes"] = [None if data is None else list(data) for data in frame["DataBytes"]]
    index = pandas.DatetimeIndex(frame.pop("TimeStamp")).as_unit("us")
    frame.index = index.rename("TimeStamp")
    return frame
