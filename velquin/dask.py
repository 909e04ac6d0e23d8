"""Fleets of logs as a Dask DataFrame: one partition per file.

    import velquin.dask

    frame = velquin.dask.read_data_frame("logs/**/*.mf4", kind="CAN_DataFrame")
    frame.groupby("ID").size().compute()

It runs unchanged on a ``dask.distributed`` cluster: each worker opens its files
itself, so only the paths (and passwords, if any) travel.
"""

import uuid

from ._filters import filter_keywords
from ._fleet import (
    container_limits,
    empty_frame,
    expand_sources,
    frame_kind,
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


def _read_partition(path, kind, passwords, payload, sources, limits, filters):
    frame = read_file_frame(path, kind, passwords.get(), payload, limits, filters)
    return with_source(frame, path, sources)


def read_data_frame(sources_or_glob, kind="CAN_DataFrame", *, passwords=None, payload="arrow",
                    max_unpacked_size=None, max_unpack_ratio=None, spill_threshold=None, temp_dir=None,
                    start=None, end=None, channels=None, ids=None):
    """A Dask DataFrame of the rows of every file, one partition per file.

    sources_or_glob: a path, a glob pattern ("**" matches folders at any depth), or an
        iterable of paths or patterns.
    kind (one or several), passwords, the container limits and the filters start, end,
        channels and ids: as velquin.read_data_frame takes them.
    payload: as velquin.read_data_frame takes it; by default "arrow", a pyarrow binary
        column that travels between processes as one buffer, not a Python object per row.

    The columns and dtypes (the meta) are known without reading any file. Each
    partition is in time order and carries a categorical "Source" column; the
    divisions are left unknown, because a file's last time is only known once all
    of it is decoded (call ``set_index``/``repartition`` if you need them).
    """
    import dask
    import dask.dataframe

    paths = expand_sources(sources_or_glob)
    kind = frame_kind(kind)
    categories = list(dict.fromkeys(paths))
    meta = with_source(empty_frame(kind, payload), paths[0], categories)
    filters = filter_keywords({"start": start, "end": end, "channels": channels, "ids": ids})
    limits = container_limits(max_unpacked_size, max_unpack_ratio, spill_threshold, temp_dir)
    # Dask turns object columns into strings by default; the payload column holds
    # lists or bytes, which must stay as they are.
    with dask.config.set({"dataframe.convert-string": False}):
        return dask.dataframe.from_map(
            _read_partition,
            paths,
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
    import dask
    import dask.dataframe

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
