"""``velquin convert``: MDF files and other tools' bus logs (Vector ASC and BLF,
PEAK TRC, Linux candump ``.log``) into one MDF 4 bus log, merged in time order.

MDF sources go through the core alone: their frames are merged and filtered
there and written a batch at a time. Once a log of another tool is among the
sources, python-can's readers read it and every source is merged message by
message here. Equal times keep the order the sources were given in.
"""

import heapq
import os
import sys
from typing import Any, Dict, List

from ._fleet import expand_sources
from ._selection import KIND_NAMES, kind_names
from ._write import KIND_NUMBERS, MdfWriter, MetadataEntry, bus_channel_of

#: python-can's reader of each log format, by suffix.
LOG_READERS = {".asc": "ASCReader", ".blf": "BLFReader", ".trc": "TRCReader", ".log": "CanutilsLogReader"}
#: Readers whose channels count from 0 for the channel the file shows as 1 (TRC's
#: reader gives the number shown).
_COUNTING_FROM_ZERO = ("ASCReader", "BLFReader")
DEFAULT_KINDS = tuple(KIND_NUMBERS)


def reader_of(path):
    """python-can's reader class name for a log file, or None for MDF."""
    return LOG_READERS.get(os.path.splitext(os.fsdecode(path))[1].lower())


def _kind_bits(kinds):
    names = kind_names(kinds) if kinds else list(DEFAULT_KINDS)
    bits = 0
    for name in names:
        if name not in KIND_NUMBERS:
            raise ValueError(f"unknown message kind {name!r} (one of {', '.join(KIND_NAMES)})")
        bits |= 1 << KIND_NUMBERS[name]
    return bits


class _Filter:
    """The filters as velquin's reads take them (see velquin/_filters.py); a float time
    counts seconds from ``base_ns``."""

    def __init__(self, kinds, base_ns, start, end, channels, ids):
        from ._filters import normalize_filters

        self.kind_bits = _kind_bits(kinds)
        normalized = normalize_filters(base_ns, start=start, end=end, channels=channels, ids=ids)
        start, end, channels, ranges = normalized or (None, None, None, None)
        self.start = None if start is None else base_ns + start
        self.end = None if end is None else base_ns + end
        self.channels = channels
        self.ids = ranges
        self.everything = normalized is None and self.kind_bits == _kind_bits(None)

    def passes(self, time_ns, kind, channel, identifier):
        return bool(
            (self.kind_bits >> kind) & 1
            and (self.start is None or time_ns >= self.start)
            and (self.end is None or time_ns < self.end)
            and (self.channels is None or channel in self.channels)
            and (self.ids is None or any(first <= identifier <= last for first, last in self.ids))
        )


def _metadata_of(mdf):
    """The named values of a file's header comment, as write_mdf takes them."""
    values: Dict[str, Any] = {}
    for key, entry in mdf.get_metadata().items():
        path = key.split(".")[1:] if key.startswith("HDcomment.") else key.split(".")
        node = values
        for name in path[:-1]:
            node = node.setdefault(name, {})
            if not isinstance(node, dict):
                break
        else:
            node[path[-1]] = MetadataEntry(entry.get("value_raw", ""), entry.get("description", ""),
                                           entry.get("unit", ""), entry.get("value_type", ""),
                                           entry.get("read_only", False))
    return values


def _log_messages(index, path, reader_name):
    """(ns, source index, python-can Message) of a log, with the channel as the file shows it."""
    try:
        import can
    except ImportError:
        raise ImportError(
            "converting ASC, BLF, TRC and candump logs needs python-can: pip install 'velquin[export]'"
        ) from None
    from ._write import _exact_ns

    # ASC files count time from the start their header states: read as absolute times.
    options = {"relative_timestamp": False} if reader_name == "ASCReader" else {}
    reader = getattr(can, reader_name)(path, **options)
    from_zero = reader_name in _COUNTING_FROM_ZERO
    try:
        for message in reader:
            if from_zero and isinstance(message.channel, int):
                message.channel += 1
            message.channel = bus_channel_of(message.channel)
            yield _exact_ns(message.timestamp), index, message
    finally:
        stop = getattr(reader, "stop", None)
        if stop is not None:
            stop()


def _mdf_messages(index, mdf):
    start = mdf.start_time_ns
    for message in mdf.get_iterator():
        yield start + round(message.timestamp * 1e9), index, message


def _kind_of(message):
    name = getattr(getattr(message, "kind", None), "name", None)
    if name is not None:
        return KIND_NUMBERS[name]
    return 3 if message.is_error_frame else 2 if message.is_remote_frame else 1


class _Progress:
    """Sources done of all, on standard error (tqdm's bar when it is there)."""

    def __init__(self, total, shown):
        self._bar = None
        self._shown = shown
        if shown:
            try:
                from tqdm import tqdm

                self._bar = tqdm(total=total, unit="file", desc="convert", file=sys.stderr)
            except ImportError:
                pass

    def step(self, path):
        if self._bar is not None:
            self._bar.update(1)
        elif self._shown:
            print(f"velquin: converted {os.fsdecode(path)}", file=sys.stderr)

    def close(self):
        if self._bar is not None:
            self._bar.close()


def convert(sources, destination, *, compress=False, start=None, end=None, channels=None, ids=None,
            kinds=None, passwords=None, progress=False, max_unpacked_size=None, metadata=None):
    """Writes the frames of all the sources, merged in time order, to one MDF 4 file and
    returns how many were written.

    sources: paths or glob patterns of MDF files (containers too) and of ASC, BLF, TRC and
        candump ``.log`` files (by their suffix).
    start, end: only frames at or after start and before end: int ns since 1970 UTC, a
        datetime (naive: UTC), or float seconds from the start of the earliest MDF source.
    channels, ids: only frames of these bus channels / identifiers (without the IDE flag;
        ranges too), as ``MdfFile.get_iterator`` takes them.
    kinds: the kinds written, as ``MdfFile.get_iterator`` takes them (default: all four).
    metadata: the header comment's values; by default those of the first MDF source.

    The destination appears only once it is complete, and never over one of its sources.
    """
    import velquin

    paths = expand_sources(sources)
    _kind_bits(kinds)  # a bad kind is refused before any file is opened
    limits = {} if max_unpacked_size is None else {"max_unpacked_size": max_unpacked_size}
    readers = [reader_of(path) for path in paths]
    bar = _Progress(len(paths), progress)
    opened: List[Any] = []  # MdfFile, whose handle the core's merge takes
    try:
        for path, reader in zip(paths, readers):
            if reader is None:
                opened.append(velquin.MdfFile(path, passwords=passwords, **limits))
        if metadata is None and opened:
            metadata = _metadata_of(opened[0])
        base_ns = min((mdf.start_time_ns for mdf in opened), default=0)
        wanted = _Filter(kinds, base_ns, start, end, channels, ids)
        # A file-only merge starts where the earliest file starts, so that every
        # frame keeps its time relative to a start its own file had.
        start_time = base_ns if opened and all(r is None for r in readers) else None
        offsets = opened[0]._live()._time_offsets() if opened else None
        zone, saving = offsets if offsets is not None else (None, None)
        with MdfWriter(destination, compress=compress, metadata=metadata, start_time=start_time,
                       sources=paths, time_zone_minutes=zone, daylight_saving_minutes=saving) as writer:
            if all(reader is None for reader in readers):
                _convert_files(writer, opened, wanted)
                for path in paths:
                    bar.step(path)
            else:
                _convert_merged(writer, paths, readers, iter(opened), wanted, bar)
            count = writer.frame_count
    finally:
        bar.close()
        for mdf in opened:
            mdf.close()
    return count


def _convert_files(writer, files, wanted):
    if not files:
        return
    if writer._core is None:
        writer._open(writer._start_ns)
    handles = [mdf._live() for mdf in files]
    handles[0]._write_frames_into(
        writer._core, handles[1:], wanted.kind_bits, wanted.start, wanted.end,
        None if wanted.channels is None else list(wanted.channels),
        None if wanted.ids is None else [list(pair) for pair in wanted.ids],
    )


def _convert_merged(writer, paths, readers, files, wanted, bar):
    streams = []
    for index, (path, reader) in enumerate(zip(paths, readers)):
        stream = _log_messages(index, path, reader) if reader else _mdf_messages(index, next(files))
        streams.append(_announcing(stream, path, bar))
    merged = streams[0] if len(streams) == 1 else heapq.merge(*streams, key=lambda item: (item[0], item[1]))
    write = writer._write_message
    if wanted.everything:
        for time_ns, _, message in merged:
            write(message, time_ns)
        return
    for time_ns, _, message in merged:
        if wanted.passes(time_ns, _kind_of(message), bus_channel_of(message.channel), message.arbitration_id):
            write(message, time_ns)


def _announcing(stream, path, bar):
    yield from stream
    bar.step(path)
