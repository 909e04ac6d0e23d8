"""Fleets of logs as a Dask DataFrame: one partition per file.

    import velquin.dask

    frame = velquin.dask.read_data_frame("logs/**/*.mf4", kind="CAN_DataFrame")
    frame.groupby("ID").size().compute()

It runs unchanged on a ``dask.distributed`` cluster: each worker opens its files
itself, so only the paths (and passwords, if any) travel.
"""

import uuid

from ._fleet import empty_frame, expand_sources, frame_method, read_file_frame, with_source

__all__ = ["read_data_frame"]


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


def _read_partition(path, kind, passwords, payload, sources):
    frame = read_file_frame(path, kind, passwords.get(), payload)
    return with_source(frame, path, sources)


def read_data_frame(sources_or_glob, kind="CAN_DataFrame", *, passwords=None, payload="list"):
    """A Dask DataFrame of the rows of every file, one partition per file.

    sources_or_glob: a path, a glob pattern, or an iterable of paths or patterns.
    kind, passwords, payload: as velquin.read_data_frame takes them.

    The columns and dtypes (the meta) are known without reading any file. Each
    partition is in time order and carries a categorical "Source" column; the
    divisions are left unknown, because a file's last time is only known once all
    of it is decoded (call ``set_index``/``repartition`` if you need them).
    """
    import dask
    import dask.dataframe

    paths = expand_sources(sources_or_glob)
    frame_method(kind)
    categories = list(dict.fromkeys(paths))
    meta = with_source(empty_frame(kind, payload), paths[0], categories)
    # Dask turns object columns into strings by default; the payload column holds
    # lists or bytes, which must stay as they are.
    with dask.config.set({"dataframe.convert-string": False}):
        return dask.dataframe.from_map(
            _read_partition,
            paths,
            args=(kind, _Passwords(passwords), payload, categories),
            meta=meta,
            label="velquin-read",
            enforce_metadata=False,
        )
