"""Writing bus traffic to other tools' formats: Parquet and CSV for data lakes,
ASC, BLF, candump logs and TRC for the vendor tools.

Messages stream from the files in time order (a merge over the files' own
time-ordered iterators), so memory stays bounded whatever the size of the input:
tables are written in row groups of ``ROWS_PER_GROUP`` rows.
"""

import heapq
import logging
import operator
import os
import sys
import warnings

from ._fleet import expand_sources
from ._safe_output import safe_output

#: Rows held before a row group (Parquet) or a block of lines (CSV) is written.
ROWS_PER_GROUP = 16384

TABLE_FORMATS = ("parquet", "csv")
#: Formats written through python-can's writers, by the name of the writer class.
CAN_FORMATS = {"asc": "ASCWriter", "blf": "BLFWriter", "log": "CanutilsLogWriter", "trc": "TRCWriter"}
FORMATS = TABLE_FORMATS + tuple(CAN_FORMATS)
#: The format of an output named without --format, by its suffix.
SUFFIX_FORMATS = {".parquet": "parquet", ".pq": "parquet", ".csv": "csv", ".asc": "asc",
                  ".blf": "blf", ".log": "log", ".trc": "trc"}

CAN_KINDS = ("CAN_DataFrame", "CAN_RemoteFrame", "CAN_ErrorFrame")
DEFAULT_KINDS = CAN_KINDS + ("LIN_Frame",)


class FramesLeftOut(UserWarning):
    """An export wrote fewer frames than it read: the format cannot hold some kinds."""


class LeftOutError(ValueError):
    """Raised instead of FramesLeftOut when the export is strict."""


def format_of(destination, format=None):
    """The format named, or the one the destination's suffix names."""
    if format is not None:
        if format not in FORMATS:
            raise ValueError(f"format must be one of {', '.join(FORMATS)}, not {format!r}")
        return format
    suffix = os.path.splitext(os.fsdecode(destination))[1].lower()
    if suffix not in SUFFIX_FORMATS:
        raise ValueError(
            f"cannot tell the format from the name {os.fsdecode(destination)!r}: give format "
            f"(one of {', '.join(FORMATS)}) or a name ending in {', '.join(SUFFIX_FORMATS)}"
        )
    return SUFFIX_FORMATS[suffix]

#: Columns of the table formats taken from message attributes, in order; TimeStamp and
#: Source come first, Kind and DataBytes are derived.
ATTRIBUTE_COLUMNS = (
    ("BusChannel", "channel"),
    ("ID", "arbitration_id"),
    ("IDE", "is_extended_id"),
    ("Remote", "is_remote_frame"),
    ("Error", "is_error_frame"),
    ("FD", "is_fd"),
    ("BRS", "bitrate_switch"),
    ("ESI", "error_state_indicator"),
    ("Rx", "is_rx"),
    ("DLC", "dlc"),
    ("ErrorType", "error_type"),
)
COLUMN_NAMES = ("TimeStamp", "Source", "Kind") + tuple(n for n, _ in ATTRIBUTE_COLUMNS) + (
    "DataBytes",
)
# One C-level call per message for all attributes: the export is per message by design
# (bounded memory), so this is where its time goes.
_attributes = operator.attrgetter(*(attribute for _, attribute in ATTRIBUTE_COLUMNS))


def _selection(kinds):
    import velquin

    selection = velquin.MessageTypes(0)
    for kind in kinds:
        name = getattr(kind, "name", kind)
        try:
            selection |= velquin.MessageTypes[name]
        except KeyError:
            names = ", ".join(str(member.name) for member in velquin.MessageTypes)
            raise ValueError(f"kind must be one of {names}, not {kind!r}") from None
    return selection


def _file_messages(path, passwords, selection, limits, progress):
    """(absolute ns, source, message) of one file, in time order."""
    import velquin

    with velquin.MdfFile(path, passwords=passwords, **limits) as mdf:
        start = mdf.start_time_ns
        share = progress.share(path, mdf, selection)
        for message in mdf.get_iterator(selection):
            yield start + round(message.timestamp * 1e9), path, message
            share.step()
        share.done()


def timed_messages(sources, passwords=None, kinds=CAN_KINDS, limits=None, progress=None):
    """(absolute ns, source path, message) of every file, merged in time order; equal
    times keep the order of the sources given, then each file's own order."""
    selection = _selection(kinds)
    progress = progress or _NoProgress()
    streams = [_file_messages(path, passwords, selection, limits or {}, progress) for path in sources]
    return heapq.merge(*streams, key=lambda item: item[0])


def _batches(items, size):
    batch = []
    for item in items:
        batch.append(item)
        if len(batch) == size:
            yield batch
            batch = []
    if batch:
        yield batch


def _payload(message):
    # A remote frame asks for data it does not carry, as python-can has it.
    if message.is_remote_frame or message.is_error_frame:
        return b""
    return bytes(message.data)


def _columns(batch):
    messages = [message for _, _, message in batch]
    columns = {
        "TimeStamp": [at for at, _, _ in batch],
        "Source": [source for _, source, _ in batch],
        "Kind": [message.kind.name for message in messages],
    }
    values = zip(*map(_attributes, messages))
    for (name, _), column in zip(ATTRIBUTE_COLUMNS, values):
        columns[name] = list(column)
    columns["DataBytes"] = [_payload(message) for message in messages]
    return columns


def _write_parquet(items, destination, report):
    try:
        import pyarrow
        import pyarrow.parquet
    except ImportError:
        raise ImportError("Parquet export needs pyarrow: pip install 'velquin[export]'") from None
    schema = pyarrow.schema(
        [
            ("TimeStamp", pyarrow.timestamp("ns", tz="UTC")),
            ("Source", pyarrow.dictionary(pyarrow.int32(), pyarrow.string())),
            ("Kind", pyarrow.string()),
            ("BusChannel", pyarrow.uint8()),
            ("ID", pyarrow.uint32()),
            ("IDE", pyarrow.bool_()),
            ("Remote", pyarrow.bool_()),
            ("Error", pyarrow.bool_()),
            ("FD", pyarrow.bool_()),
            ("BRS", pyarrow.bool_()),
            ("ESI", pyarrow.bool_()),
            ("Rx", pyarrow.bool_()),
            ("DLC", pyarrow.uint8()),
            ("ErrorType", pyarrow.uint8()),
            ("DataBytes", pyarrow.binary()),
        ]
    )
    with pyarrow.parquet.ParquetWriter(destination, schema) as writer:
        for batch in items:
            writer.write_table(pyarrow.Table.from_pydict(_columns(batch), schema=schema))


def _csv_time(nanoseconds):
    import datetime

    seconds, rest = divmod(nanoseconds, 1_000_000_000)
    moment = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%S") + f".{rest:09d}+00:00"


def _write_csv(items, destination, report):
    import csv

    names = list(COLUMN_NAMES)
    with open(destination, "w", newline="", encoding="utf-8") as out:
        writer = csv.writer(out)
        writer.writerow(names)
        for batch in items:
            columns = _columns(batch)
            columns["TimeStamp"] = [_csv_time(at) for at in columns["TimeStamp"]]
            columns["DataBytes"] = [data.hex() for data in columns["DataBytes"]]
            columns["ErrorType"] = ["" if e is None else e for e in columns["ErrorType"]]
            writer.writerows(zip(*(columns[name] for name in names)))


def _not_held(writer_name, message):
    """The name under which a frame the format cannot hold is counted, or None."""
    if writer_name != "TRCWriter":
        return None
    if message.is_remote_frame or message.is_error_frame:
        return message.kind.name
    return "CAN FD data frames" if message.is_fd else None


def _for_writer(message, writer_name):
    frame = message.to_can_message()
    # python-can numbers channels from 0 and its ASC, BLF and TRC writers add one;
    # the file's BusChannel is the number those formats show (1 for CAN 1).
    if writer_name != "CanutilsLogWriter" and isinstance(frame.channel, int):
        frame.channel -= 1
    return frame


def _write_can_log(items, destination, writer_name, report):
    try:
        import can
    except ImportError:
        raise ImportError(
            "ASC, BLF, candump and TRC export need python-can: pip install 'velquin[export]'"
        ) from None
    # The writer is named, not guessed from the suffix: the user's file name may have another.
    writer = getattr(can, writer_name)(destination)
    try:
        for batch in items:
            for _, _, message in batch:
                left_out = _not_held(writer_name, message)
                if left_out is None:
                    writer.on_message_received(_for_writer(message, writer_name))
                else:
                    report.leave_out(left_out)
    finally:
        writer.stop()


class ExportReport:
    """What an export left out, by kind; strict: the first frame left out fails it."""

    def __init__(self, format, strict):
        self.format = format
        self.strict = strict
        self.left_out = {}

    def leave_out(self, kind):
        if self.strict:
            raise LeftOutError(
                f"{self.format} files cannot hold {kind}; nothing written (without strict, "
                "they are left out and counted)")
        self.left_out[kind] = self.left_out.get(kind, 0) + 1

    def summary(self):
        """One line naming what was left out, or None."""
        if not self.left_out:
            return None
        counts = ", ".join(f"{count} {kind}" for kind, count in self.left_out.items())
        return f"left out {counts}: {self.format} files cannot hold them"


class _NoProgress:
    def share(self, path, mdf, selection):
        return self

    def step(self):
        pass

    def done(self):
        pass


class _FileShare:
    """One file's bytes on the bar, advanced as its messages go by."""

    STEP = 4096  # messages between updates of the bar

    def __init__(self, bar, size, total):
        self._bar, self._left, self._total = bar, size, total
        self._per_message = size / total if total else 0.0
        self._count = 0

    def step(self):
        self._count += 1
        if self._count == self.STEP:
            advance = min(self._left, round(self._count * self._per_message))
            self._bar.update(advance)
            self._left -= advance
            self._count = 0

    def done(self):
        self._bar.update(self._left)
        self._left = 0


class _BytesProgress:
    """A bar over the bytes of all inputs, so that it shows a total and the time left."""

    def __init__(self, paths):
        try:
            from tqdm import tqdm
        except ImportError:
            raise ImportError("progress needs tqdm: pip install 'velquin[export]'") from None
        self._sizes = {path: os.path.getsize(path) for path in paths}
        self.bar = tqdm(total=sum(self._sizes.values()), unit="B", unit_scale=True,
                        unit_divisor=1024, file=sys.stderr)

    def share(self, path, mdf, selection):
        # The messages a file holds are counted by a walk of its own: a bar is asked
        # for, so the time left is worth the walk.
        groups = mdf._summary()["data_groups"]
        total = sum(group["counts"][kind.name] for group in groups for kind in type(selection)
                    if kind in selection)
        return _FileShare(self.bar, self._sizes[path], total)

    def close(self):
        self.bar.close()


def _kinds_for(format, kinds):
    names = [getattr(kind, "name", kind) for kind in kinds] if kinds else None
    if format in CAN_FORMATS:
        if names and any(str(name).startswith("LIN") for name in names):
            raise ValueError(f"{format} files hold CAN traffic only; export LIN frames as parquet or csv")
        return names or list(CAN_KINDS)
    return names or list(DEFAULT_KINDS)


def run_export(sources, destination, format=None, *, kinds=None, passwords=None, progress=False,
               max_unpacked_size=None, strict=False):
    """export() without the warning: returns the ExportReport of what was left out."""
    format = format_of(destination, format)
    kinds = _kinds_for(format, kinds)
    _selection(kinds)  # a bad kind is refused before any file is opened
    paths = expand_sources(sources)
    limits = {} if max_unpacked_size is None else {"max_unpacked_size": max_unpacked_size}
    report = ExportReport(format.upper() if format in CAN_FORMATS else format, strict)
    bar = _BytesProgress(paths) if progress else None
    try:
        with safe_output(os.fspath(destination), sources=paths) as temporary:
            items = _batches(timed_messages(paths, passwords, kinds, limits, bar), ROWS_PER_GROUP)
            if format == "parquet":
                _write_parquet(items, temporary, report)
            elif format == "csv":
                _write_csv(items, temporary, report)
            else:
                _write_can_log(items, temporary, CAN_FORMATS[format], report)
    finally:
        if bar is not None:
            bar.close()
    return report


def export(sources, destination, format=None, *, kinds=None, passwords=None, progress=False,
           max_unpacked_size=None, strict=False):
    """Writes the messages of all the sources, in time order, to one file.

    format: "parquet", "csv" (payload as hex), "asc", "blf", "log" (candump) or "trc";
        by default the one the destination's suffix names.
    kinds: the kinds of messages written (names of MessageTypes members); by default every
        kind the format holds (LIN frames go to Parquet and CSV only).
    progress: a progress bar (tqdm) over the bytes of the inputs, on standard error.
    max_unpacked_size: as MdfFile takes it, for every source.
    strict: fail, instead of warning with FramesLeftOut, when the format cannot hold a frame.

    The destination appears only once it is complete (a failure or an interrupt leaves an
    existing file as it was), and a destination that is one of the sources is refused.
    """
    report = run_export(sources, destination, format, kinds=kinds, passwords=passwords,
                        progress=progress, max_unpacked_size=max_unpacked_size, strict=strict)
    summary = report.summary()
    if summary is not None:
        text = f"{os.fsdecode(destination)}: {summary}"
        logging.getLogger("velquin").warning("%s", text)
        warnings.warn(text, FramesLeftOut, stacklevel=2)
    return None
