"""Several kinds of messages, or many files, as one Arrow table, and that table as pandas.

The rows of every file come from MdfFile.to_arrow (the core's time-ordered
batches); the files' tables are joined by the one merge of velquin/_batch_merge.py,
so ties keep the order of the sources given, then each file's own order.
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


def _file_table(path, kinds, passwords, limits, filters):
    import velquin

    with naming_the_file(path):
        with velquin.MdfFile(path, passwords=passwords, **limits) as mdf:
            return mdf.to_arrow(kinds, **filters)


def read_arrow(sources, kinds="CAN_DataFrame", *, passwords=None, workers=None, start=None, end=None,
               channels=None, ids=None, max_unpacked_size=None, max_unpack_ratio=None,
               spill_threshold=None, temp_dir=None):
    """The messages of every file as one pyarrow.Table in time order.

    sources: a path, a glob pattern ("**" matches folders at any depth) or an iterable of them.
    kinds: as MdfFile.to_arrow takes them (names, members or a combination).
    Columns: those of MdfFile.to_arrow, with a "Source" column (dictionary of the paths)
    behind "TimeStamp"; equal times keep the order of the sources, then each file's order.
    workers: threads reading files at once (default: one per processor, at most one per file).
    start, end, channels, ids and the container limits: as read_data_frame takes them.
    """
    from concurrent.futures import ThreadPoolExecutor

    import pyarrow

    from ._batch_merge import merge_batches

    paths = expand_sources(sources)
    kinds = kind_names(kinds)
    limits = container_limits(max_unpacked_size, max_unpack_ratio, spill_threshold, temp_dir)
    filters = filter_keywords({"start": start, "end": end, "channels": channels, "ids": ids})
    workers = workers or min(len(paths), os.cpu_count() or 1)
    with ThreadPoolExecutor(max_workers=workers) as pool:
        tables = list(pool.map(lambda path: _file_table(path, kinds, passwords, limits, filters), paths))
    schema = _with_source(tables[0].schema, pyarrow)
    batches = list(merge_batches([table.to_batches() for table in tables], paths))
    return pyarrow.Table.from_batches(batches, schema=schema)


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
