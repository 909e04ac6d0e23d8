"""Many logs as one table: the rows of several files in one time-ordered DataFrame.

Loggers write a file per power cycle or size limit, so a day of one vehicle is
dozens of files. The files are read in parallel threads (the reading core
releases the interpreter lock while it decodes) and joined in time order.
"""

import glob
import os
import struct
import sys

from ._filters import filter_keywords

#: The DataFrame method that gives the rows of each kind of message.
_FRAME_METHODS = {
    "CAN_DataFrame": "get_data_frame_can",
    "CAN_RemoteFrame": "get_data_frame_can_remote",
    "CAN_ErrorFrame": "get_data_frame_can_error",
    "LIN_Frame": "get_data_frame_lin",
}

_GLOB_CHARACTERS = frozenset("*?[")


def frame_kind(kind):
    """``kind`` as read_file_frame takes it: one kind's name, or a list of several names."""
    from ._fleet_arrow import kind_names

    names = kind_names(kind)
    return names[0] if len(names) == 1 else names


def frame_method(kind):
    """The name of the MdfFile method giving the rows of ``kind`` (a name or MessageTypes member)."""
    name = getattr(kind, "name", kind)
    if name not in _FRAME_METHODS:
        choices = ", ".join(_FRAME_METHODS)
        raise ValueError(f"kind must be one of {choices}, not {kind!r}")
    return _FRAME_METHODS[name]


def expand_sources(sources):
    """The list of paths named by one path, a glob pattern, or an iterable of either.

    A pattern that matches nothing is an error rather than an empty table: a typo
    in a path should not look like a quiet day on the bus.
    """
    if isinstance(sources, (str, bytes, os.PathLike)):
        sources = [sources]
    paths = []
    for source in sources:
        name = os.fsdecode(source)
        if _GLOB_CHARACTERS.intersection(name) and not os.path.exists(name):
            matches = sorted(glob.glob(name, recursive=True))
            if not matches:
                raise FileNotFoundError(f"no file matches {name!r}")
            paths.extend(matches)
        else:
            paths.append(name)
    if not paths:
        raise ValueError("no source files given")
    return paths


def empty_mdf_bytes():
    """A valid MDF 4 file without data groups, whose DataFrames carry the columns and dtypes
    of every kind: the schema comes from the reader itself, without reading any log."""
    identification = (
        b"MDF     4.10    velquin "
        + bytes(4)
        + struct.pack("<H", 410)
        + bytes(30)
        + struct.pack("<HH", 0, 0)
    )
    header = (
        b"##HD"
        + bytes(4)
        + struct.pack("<QQ", 104, 6)
        + bytes(6 * 8)
        + struct.pack("<QhhBBBBdd", 0, 0, 0, 0, 0, 0, 0, 0.0, 0.0)
    )
    return identification + header


def container_limits(max_unpacked_size=None, max_unpack_ratio=None, spill_threshold=None, temp_dir=None):
    """The container limits given, as MdfFile's keywords (those left at None are its defaults)."""
    given = {"max_unpacked_size": max_unpacked_size, "max_unpack_ratio": max_unpack_ratio,
             "spill_threshold": spill_threshold, "temp_dir": temp_dir}
    return {name: value for name, value in given.items() if value is not None}


def naming_the_file(path):
    """Among many files, an error says which one failed (OSError and MdfError name it already)."""
    import contextlib

    @contextlib.contextmanager
    def scope():
        try:
            yield
        except Exception as error:
            if not isinstance(error, OSError) and getattr(error, "filename", None) is None:
                error.add_note(f"while reading {path}")
            raise

    return scope()


def read_file_frame(path, kind, passwords, payload, limits=None, filters=None):
    """The rows of one file, as its MdfFile's DataFrame method gives them (filters: the
    keyword arguments start, end, channels and ids it takes); several kinds: as one table
    of MdfFile.to_arrow, in pandas."""
    import velquin

    with naming_the_file(path):
        with velquin.MdfFile(path, passwords=passwords, **(limits or {})) as mdf:
            if isinstance(kind, list):
                from ._fleet_arrow import arrow_frame

                return arrow_frame(mdf.to_arrow(kind, **(filters or {})), payload)
            method = getattr(mdf, frame_method(kind))
            if filters:
                return method(payload=payload, **filters)
            return method() if payload == "list" else method(payload=payload)


def empty_frame(kind, payload):
    """A DataFrame with the columns and dtypes of ``kind`` and no rows."""
    import io

    return read_file_frame(io.BytesIO(empty_mdf_bytes()), kind, None, payload)


def with_source(frame, source, categories):
    """The frame with a categorical "Source" column naming its file; every part of a
    table shares the categories, so parts concatenate without widening the dtype."""
    import numpy
    import pandas

    frame = frame.copy(deep=False)
    codes = numpy.full(len(frame), categories.index(source), dtype=numpy.int32)
    frame["Source"] = pandas.Categorical.from_codes(codes, categories=categories)
    return frame


def in_time_order(frames):
    """Concatenates time-ordered frames into one time-ordered frame, in the order the
    core's merge of several files gives: rows with equal times keep the order of the
    frames, then their own order, and a row without a time (NaT) counts as after every
    time, with the rows after it in its frame."""
    import pandas

    from . import _extension

    table = pandas.concat(frames)
    if not table.index.is_monotonic_increasing:
        table = table.take(_extension._time_order([_nanoseconds(frame.index) for frame in frames]))
    return table


def _nanoseconds(index):
    """The int64 nanoseconds of a DatetimeIndex (NaT as the smallest int64, which the
    core takes as no time)."""
    import numpy

    return numpy.ascontiguousarray(index.as_unit("ns").asi8)


def _progress_bar(total, enabled):
    if not enabled:
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        raise ImportError(
            "progress=True needs tqdm: pip install 'velquin[export]' (or pip install tqdm)"
        ) from None
    return tqdm(total=total, unit="file", file=sys.stderr)


def read_data_frame(
    sources,
    kind="CAN_DataFrame",
    *,
    passwords=None,
    payload="list",
    workers=None,
    progress=False,
    max_unpacked_size=None,
    max_unpack_ratio=None,
    spill_threshold=None,
    temp_dir=None,
    start=None,
    end=None,
    channels=None,
    ids=None,
):
    """The rows of all the files as one DataFrame in time order.

    sources: a path, a glob pattern ("**" matches folders at any depth), or an iterable of
        paths or patterns.
    kind: "CAN_DataFrame", "CAN_RemoteFrame", "CAN_ErrorFrame" or "LIN_Frame" (or the
        MessageTypes member); the columns are those of the matching get_data_frame_* method,
        plus a categorical "Source" column with the path of each row's file. Several kinds
        (a list, or members combined with |): the columns of MdfFile.to_arrow with a
        categorical "Kind", a field a row's kind lacks missing (pandas' nullable dtypes).
    passwords: for encrypted containers, as MdfFile takes them (the same for every file).
    payload: how the payload column is held, as get_data_frame's ``payload`` takes it.
    workers: threads reading files at once (default: one per processor, at most one per file).
    progress: show a progress bar (tqdm) on standard error.
    max_unpacked_size, max_unpack_ratio, spill_threshold, temp_dir: the container limits,
        as MdfFile takes them, for every file.
    start, end, channels, ids: keep only these rows of each file, as get_iterator takes them
        (a float time counts from the start of each file).

    Rows are in time order; rows with equal times keep the order of the sources given,
    then the order within their file.
    """
    from concurrent.futures import ThreadPoolExecutor

    paths = expand_sources(sources)
    kind = frame_kind(kind)  # a bad kind is refused before any file is opened
    limits = container_limits(max_unpacked_size, max_unpack_ratio, spill_threshold, temp_dir)
    workers = workers or min(len(paths), os.cpu_count() or 1)
    bar = _progress_bar(len(paths), progress)
    try:
        with ThreadPoolExecutor(max_workers=workers) as pool:
            filters = filter_keywords({"start": start, "end": end, "channels": channels, "ids": ids})
            futures = [pool.submit(read_file_frame, path, kind, passwords, payload, limits, filters)
                       for path in paths]
            if bar is not None:
                for future in futures:
                    future.add_done_callback(lambda _: bar.update(1))
            frames = [future.result() for future in futures]
    finally:
        if bar is not None:
            bar.close()
    categories = list(dict.fromkeys(paths))  # a file named twice is one category
    return in_time_order(
        [with_source(frame, path, categories) for frame, path in zip(frames, paths)]
    )
