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

from ._fleet import expand_sources

#: Rows held before a row group (Parquet) or a block of lines (CSV) is written.
ROWS_PER_GROUP = 16384

TABLE_FORMATS = ("parquet", "csv")
#: Formats written through python-can's writers, by the name of the writer class.
CAN_FORMATS = {"asc": "ASCWriter", "blf": "BLFWriter", "log": "CanutilsLogWriter", "trc": "TRCWriter"}
FORMATS = TABLE_FORMATS + tuple(CAN_FORMATS)

DEFAULT_KINDS = ("CAN_DataFrame", "CAN_RemoteFrame", "CAN_ErrorFrame")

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


def _file_messages(path, passwords, selection, limits):
    """(absolute ns, source, message) of one file, in time order."""
    import velquin

    with velquin.MdfFile(path, passwords=passwords, **limits) as mdf:
        start = mdf.start_time_ns
        for message in mdf.get_iterator(selection):
            yield start + round(message.timestamp * 1e9), path, message


def timed_messages(sources, passwords=None, kinds=DEFAULT_KINDS, limits=None):
    """(absolute ns, source path, message) of every file, merged in time order; equal
    times keep the order of the sources given, then each file's own order."""
    selection = _selection(kinds)
    streams = [_file_messages(path, passwords, selection, limits or {}) for path in sources]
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


def _write_parquet(items, destination, sources):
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


def _write_csv(items, destination, sources):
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


def _held_by(writer_name, message):
    # python-can's TRC writer drops these with a warning per frame.
    if writer_name != "TRCWriter":
        return True
    return not (message.is_remote_frame or message.is_error_frame or message.is_fd)


def _write_can_log(items, destination, writer_name):
    try:
        import can
    except ImportError:
        raise ImportError(
            "ASC, BLF, candump and TRC export need python-can: pip install 'velquin[export]'"
        ) from None
    # The writer is named, not guessed from the suffix: the user's file name may have another.
    writer = getattr(can, writer_name)(destination)
    left_out = 0
    try:
        for batch in items:
            for _, _, message in batch:
                if _held_by(writer_name, message):
                    writer.on_message_received(message.to_can_message())
                else:
                    left_out += 1
    finally:
        writer.stop()
    if left_out:
        logging.getLogger("velquin").warning(
            "%s: %d remote, error or CAN FD frames left out: TRC files hold classic data frames only",
            destination, left_out)


def _progress(items, total_files, enabled):
    if not enabled:
        return items
    try:
        from tqdm import tqdm
    except ImportError:
        raise ImportError("progress needs tqdm: pip install 'velquin[export]'") from None
    return tqdm(items, unit=" messages", unit_scale=True, file=sys.stderr)


def export(sources, destination, format, *, kinds=None, passwords=None, progress=False,
           max_unpacked_size=None):
    """Writes the messages of all the sources, in time order, to one file.

    format: "parquet", "csv" (payload as hex), "asc", "blf", "log" (candump) or "trc".
    kinds: the kinds of messages written (names of MessageTypes members).
    progress: a progress bar (tqdm) on standard error.
    max_unpacked_size: as MdfFile takes it, for every source.
    LIN frames have no place in the CAN formats and are refused there.
    """
    kinds = kinds or DEFAULT_KINDS
    if format not in FORMATS:
        raise ValueError(f"format must be one of {', '.join(FORMATS)}, not {format!r}")
    paths = expand_sources(sources)
    if format in CAN_FORMATS and any(getattr(k, "name", k).startswith("LIN") for k in kinds):
        raise ValueError(f"{format} files hold CAN traffic only; export LIN frames as parquet or csv")
    limits = {} if max_unpacked_size is None else {"max_unpacked_size": max_unpacked_size}
    messages = _progress(timed_messages(paths, passwords, kinds, limits), len(paths), progress)
    items = _batches(messages, ROWS_PER_GROUP)
    destination = os.fspath(destination)
    if format == "parquet":
        _write_parquet(items, destination, paths)
    elif format == "csv":
        _write_csv(items, destination, paths)
    else:
        _write_can_log(items, destination, CAN_FORMATS[format])
