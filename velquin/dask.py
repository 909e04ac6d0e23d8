"""Fleets of logs as a Dask DataFrame: partitions of one file or of several small ones.

    import velquin.dask

    frame = velquin.dask.read_data_frame("logs/**/*.mf4", kind="CAN_DataFrame")
    frame.groupby("ID").size().compute()

It runs unchanged on a ``dask.distributed`` cluster: each worker opens its files
itself, so only the paths (and passwords, if any) travel.
"""

import os
import uuid

# The module is imported by those who use dask: it loads dask.dataframe once here, not
# inside the first call that builds a collection.
import dask
import dask.dataframe

from ._filters import filter_keywords
from ._fleet import (
    container_limits,
    empty_frame,
    expand_sources,
    frame_kind,
    in_time_order,
    read_file_frame,
    with_source,
)

__all__ = ["read_data_frame", "read_signals"]


class _Passwords:
    """Passwords on their way to the workers: pickled with the task, but never shown.

    A task graph's repr lists the arguments of its tasks, and dask logs tasks when
    they fail; neither must print a password. The token is random for the same
    reason: a hash of the passwords in every key name could be guessed offline.
    """

    __slots__ = ("_mapping", "_token")

    def __init__(self, mapping):
        self._mapping = None if mapping is None else dict(mapping)
        self._token = uuid.uuid4().hex

    def get(self):
        return self._mapping

    def __repr__(self):
        return "<passwords hidden>" if self._mapping else "<no passwords>"

    __str__ = __repr__

    def __dask_tokenize__(self):
        return self._token

    def __getstate__(self):
        return (self._mapping, self._token)

    def __setstate__(self, state):
        self._mapping, self._token = state


class _Shipped:
    """A value for the workers (databases) that dask must not hash: hashing walks the
    whole object, for every task that takes it."""

    __slots__ = ("value", "_token")

    def __init__(self, value):
        self.value = value
        self._token = uuid.uuid4().hex

    def __dask_tokenize__(self):
        return self._token

    def __repr__(self):
        return f"<{type(self.value).__name__}>"

    def __getstate__(self):
        return (self.value, self._token)

    def __setstate__(self, state):
        self.value, self._token = state


#: Bytes of input files put together in one partition by default: about 45 MB of
#: CAN frames in memory with the Arrow payload, within dask's advice of partitions of
#: around 100 MB, while a fleet of a few dozen megabytes still gives every worker work.
BLOCKSIZE = 32 << 20


def _partition_groups(paths, blocksize):
    """The paths cut into runs of consecutive files of about ``blocksize`` bytes each.

    Each partition costs the scheduler a round trip per task whatever its size, and a
    groupby over more than 15 partitions makes dask shuffle, so small files are read
    together. A file is never split: one larger than ``blocksize`` is a partition of
    its own. None: one partition per file.
    """
    if blocksize is None:
        return [[path] for path in paths]
    if isinstance(blocksize, str):
        from dask.utils import parse_bytes

        blocksize = parse_bytes(blocksize)
    if isinstance(blocksize, bool) or not isinstance(blocksize, int) or blocksize <= 0:
        raise ValueError(f"blocksize must be a positive number of bytes (or None), not {blocksize!r}")
    groups, run = [], []
    for path in paths:
        try:
            size = os.stat(path).st_size
        except OSError:  # the worker that reads it will say what is wrong with it
            size = 0
        if size > blocksize:
            groups += _even_runs(run, blocksize) + [[path]]
            run = []
        else:
            run.append((path, size))
    return groups + _even_runs(run, blocksize)


def _even_runs(files, blocksize):
    """(path, size) pairs, each no larger than blocksize, cut into as few runs of
    consecutive files as blocksize allows, about equal in bytes."""
    total = sum(size for _, size in files)
    count = max(1, min(len(files), -(-total // blocksize)))
    # Each file goes to the run its first byte falls into when the bytes of all files
    # are cut into `count` equal parts.
    runs = [[] for _ in range(count)]
    offset = 0
    for path, size in files:
        runs[min(count - 1, offset * count // max(total, 1))].append(path)
        offset += size
    return [run for run in runs if run]


def _file_frame(path, kind, passwords, payload, sources, limits, filters, columns):
    if columns is not None and "DataBytes" not in columns:
        payload = "arrow"  # the payload is left out: no list or bytes object per row
    frame = read_file_frame(path, kind, passwords, payload, limits, filters)
    if columns is None or "Source" in columns:
        frame = with_source(frame, path, sources)
    return frame if columns is None else frame[list(columns)]


def _read_partition(paths, kind, passwords, payload, sources, limits, filters, columns=None):
    """The rows of the files of one partition in time order; ``columns``: the columns
    dask's optimizer found the computation needs (None: all)."""
    frames = [_file_frame(path, kind, passwords.get(), payload, sources, limits, filters, columns)
              for path in paths]
    return frames[0] if len(frames) == 1 else in_time_order(frames)


def read_data_frame(sources_or_glob, kind="CAN_DataFrame", *, passwords=None, payload="arrow",
                    blocksize=BLOCKSIZE, max_unpacked_size=None, max_unpack_ratio=None,
                    spill_threshold=None, temp_dir=None, start=None, end=None, channels=None, ids=None):
    """A Dask DataFrame of the rows of every file; a partition holds one file or several.

    sources_or_glob: a path, a glob pattern ("**" matches folders at any depth), or an
        iterable of paths or patterns.
    kind (one or several), passwords, the container limits and the filters start, end,
        channels and ids: as velquin.read_data_frame takes them.
    payload: as velquin.read_data_frame takes it; by default "arrow", a pyarrow binary
        column that travels between processes as one buffer, not a Python object per row.
    blocksize: bytes of input (an int, or text such as "64 MiB") read into one partition:
        consecutive files are put together into partitions of about that size (default
        32 MiB); a file is never split, so a larger one is a partition of its own.
        None: one partition per file.

    The columns and dtypes (the meta) are known without reading any file. Each
    partition is in time order (rows with equal times in the order of the sources,
    then their own) and carries a categorical "Source" column; the divisions are left
    unknown, because a file's last time is only known once all of it is decoded (call
    ``set_index``/``repartition`` if you need them). Only the columns a computation
    uses leave the workers' reads: ``groupby("ID").size()`` carries no payload.
    """
    paths = expand_sources(sources_or_glob)
    kind = frame_kind(kind)
    categories = list(dict.fromkeys(paths))
    meta = with_source(empty_frame(kind, payload), paths[0], categories)
    filters = filter_keywords({"start": start, "end": end, "channels": channels, "ids": ids})
    limits = container_limits(max_unpacked_size, max_unpack_ratio, spill_threshold, temp_dir)
    groups = _partition_groups(paths, blocksize)
    # Dask turns object columns into strings by default; the payload column holds
    # lists or bytes, which must stay as they are.
    with dask.config.set({"dataframe.convert-string": False}):
        return dask.dataframe.from_map(
            _read_partition,
            groups,
            args=(kind, _Passwords(passwords), payload, categories, limits, filters),
            meta=meta,
            label="velquin-read",
            enforce_metadata=False,
        )


def _file_signals(path, databases, decode_choices, j1939, passwords, limits, categories):
    from ._fleet_signals import file_signals

    tables = file_signals(path, databases.value, decode_choices, j1939, passwords.get(), limits)
    return {name: with_source(table, path, categories) for name, table in tables.items()}


def _message_part(tables, name, meta):
    # A file without frames of the message gives an empty partition of its columns.
    return tables[name] if name in tables else meta


def _signals_meta(message, decode_choices, path, categories):
    """The empty table get_signals gives for the message: "TimeStamp" index, BusChannel,
    a float64 (or, with decode_choices, a categorical) column per signal, and Source."""
    import numpy
    import pandas

    from ._tables import labelled_frame, utc_index

    columns = [numpy.empty(0, dtype=numpy.uint8)]
    for signal in message.signals:
        if decode_choices and signal.choices:
            columns.append(pandas.Categorical([], categories=[str(label) for label in signal.choices.values()]))
        else:
            columns.append(numpy.empty(0, dtype=numpy.float64))
    names = ["BusChannel"] + [signal.name for signal in message.signals]
    frame = labelled_frame(names, columns, pandas, index=utc_index(numpy.empty(0, "datetime64[us]"), pandas))
    return with_source(frame, path, categories)


def read_signals(sources_or_glob, database, *, decode_choices=False, j1939=False, passwords=None,
                 max_unpacked_size=None, max_unpack_ratio=None, spill_threshold=None, temp_dir=None):
    """Signals of every file as Dask DataFrames: {message name: DataFrame} with one
    partition per file, for every message of the databases.

    database: as get_signals takes it, but not None: the messages, and the columns of
        their tables, are known from the databases without reading any file.
    The other arguments: as velquin.read_signals takes them. The partitions of one file
    share one task that decodes the file, so computing several messages together
    decodes each file once.
    """
    from ._fleet_signals import loaded_databases

    if database is None:
        raise TypeError("velquin.dask.read_signals needs the databases (the attached ones are only "
                        "known once a file is read): pass database=...")
    paths = expand_sources(sources_or_glob)
    databases = loaded_databases(database)
    scopes = databases.values() if isinstance(databases, dict) else [databases]
    messages = {}
    for group in scopes:
        for one in group:
            for message in one.messages:
                messages.setdefault(message.name, message)
    categories = list(dict.fromkeys(paths))
    limits = container_limits(max_unpacked_size, max_unpack_ratio, spill_threshold, temp_dir)
    shipped, hidden = _Shipped(databases), _Passwords(passwords)
    per_file = [dask.delayed(_file_signals, pure=True)(path, shipped, decode_choices, j1939, hidden,
                                                       limits, categories)
                for path in paths]
    frames = {}
    with dask.config.set({"dataframe.convert-string": False}):
        for name, message in messages.items():
            meta = _signals_meta(message, decode_choices, paths[0], categories)
            parts = [dask.delayed(_message_part, pure=True)(tables, name, meta) for tables in per_file]
            frames[name] = dask.dataframe.from_delayed(parts, meta=meta, verify_meta=False)
    return frames
