"""Writing bus frames as MDF 4 bus logs: from velquin's tables (pandas or Arrow),
from python-can messages, or frame by frame as they arrive.

The core writes a data group per message kind and bus channel, each block of
records as soon as it is full, so memory stays bounded and a writer that dies
leaves a readable (unfinished) file. Like every file velquin writes, the
output appears whole or not at all: it is written to a temporary file beside
the destination and renamed into place when the writer closes.
"""

import array
import datetime
import re
from typing import Any, Dict
from xml.sax.saxutils import escape, quoteattr

from ._arrow_arrays import buffer_values
from ._safe_output import SafeOutputs

#: The message kinds by name, numbered as the core numbers them.
KIND_NUMBERS = {"CAN_DataFrame": 1, "CAN_RemoteFrame": 2, "CAN_ErrorFrame": 3, "LIN_Frame": 4}
#: Frames a writer gathers from single messages before it hands them to the core.
MESSAGES_PER_RUN = 8192

_FLAG_COLUMNS = ("IDE", "Dir", "EDL", "ESI", "BRS")


def _extension():
    import velquin

    return velquin._extension


def _field_columns():
    """{column: numpy dtype the writer takes it in} of every kind's own columns in the field
    table (the time and the payload apart), flags as bytes."""
    columns: Dict[str, str] = {}
    for fields in _extension().MESSAGE_FIELDS.values():
        for column, role, dtype, _, _ in fields:
            if role == "field":
                columns.setdefault(column, "uint8" if dtype == "bool" else dtype)
    return columns


class MetadataEntry:
    """A header-comment value with the attributes ``get_metadata()`` reports for it."""

    def __init__(self, value, description="", unit="", type="", read_only=False):
        self.value, self.description, self.unit = str(value), description, unit
        self.type, self.read_only = type, read_only

    def attributes(self):
        shown = [("type", self.type), ("unit", self.unit), ("description", self.description)]
        text = "".join(f" {name}={quoteattr(value)}" for name, value in shown if value)
        return text + (' ro="true"' if self.read_only else "")


def header_comment(metadata):
    """The header comment for ``metadata``: a str (as is), or a dict of names to
    values (nested dicts become trees), as ``MdfFile.get_metadata()`` reads them
    back under "HDcomment.<name>"."""
    if metadata is None:
        return None
    if isinstance(metadata, str):
        return metadata.encode("utf-8")
    if not isinstance(metadata, dict):
        raise TypeError(f"metadata must be a dict or a str, not {type(metadata).__name__}")

    def render(items):
        parts = []
        for name, value in items.items():
            if isinstance(value, dict):
                parts.append(f"<tree name={quoteattr(str(name))}>{render(value)}</tree>")
            else:
                entry = value if isinstance(value, MetadataEntry) else MetadataEntry(value)
                parts.append(f"<e name={quoteattr(str(name))}{entry.attributes()}>{escape(entry.value)}</e>")
        return "".join(parts)

    xml = (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        f"<HDcomment><TX>written by velquin</TX><common_properties>{render(metadata)}"
        "</common_properties></HDcomment>"
    )
    return xml.encode("utf-8")


def _start_ns(start_time):
    if start_time is None:
        return None
    if isinstance(start_time, datetime.datetime):
        if start_time.tzinfo is None:
            raise ValueError("start_time must be an aware datetime (or int ns since 1970 UTC)")
        epoch = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
        delta = start_time - epoch
        return (delta.days * 86400 + delta.seconds) * 10**9 + delta.microseconds * 1000
    if isinstance(start_time, int):
        return start_time
    raise TypeError("start_time must be an aware datetime or int ns since 1970 UTC")


def _exact_ns(seconds):
    """Seconds as a float, to the nearest nanosecond without float rounding."""
    numerator, denominator = float(seconds).as_integer_ratio()
    return (2 * numerator * 10**9 + denominator) // (2 * denominator)


def bus_channel_of(channel):
    """python-can's channel as a BusChannel: an int as is, the number a name ends
    in ("can1", "vcan0"), else 0."""
    if isinstance(channel, bool) or channel is None:
        return 0
    if isinstance(channel, int):
        return channel & 0xFF
    match = re.search(r"(\d+)$", str(channel))
    return int(match.group(1)) & 0xFF if match else 0


class _Run:
    """Columns of single messages, in the core's types (stdlib arrays: no numpy)."""

    def __init__(self):
        self.time = array.array("q")
        self.kind = array.array("B")
        self.bus = array.array("B")
        self.id = array.array("I")
        self.flags = {name: array.array("B") for name in _FLAG_COLUMNS}
        self.dlc = array.array("B")
        self.length = array.array("B")
        self.error_type = array.array("B")
        self.offsets = array.array("i", [0])
        self.payload = bytearray()

    def __len__(self):
        return len(self.time)

    def add(self, time_ns, kind, bus, identifier, flags, dlc, length, payload, error_type=0):
        self.time.append(time_ns)
        self.kind.append(kind)
        self.bus.append(bus)
        self.id.append(identifier & 0x1FFFFFFF)
        ide, tx, fd, esi, brs = flags
        columns = self.flags
        columns["IDE"].append(1 if ide else 0)
        columns["Dir"].append(1 if tx else 0)
        columns["EDL"].append(1 if fd else 0)
        columns["ESI"].append(1 if esi else 0)
        columns["BRS"].append(1 if brs else 0)
        self.dlc.append(dlc)
        self.length.append(length)
        self.error_type.append(error_type)
        self.payload += payload
        self.offsets.append(len(self.payload))

    def write(self, core):
        flags = self.flags
        core.write_columns(
            len(self), self.kind, self.time, self.bus, self.id, flags["IDE"], self.dlc, self.length,
            flags["Dir"], flags["EDL"], flags["ESI"], flags["BRS"], self.error_type, None, self.offsets,
            bytes(self.payload),
        )


_FD_SIZES = (0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64)


def _dlc_of_length(length):
    if length <= 8:
        return length
    return next(code for code, size in enumerate(_FD_SIZES) if size >= length) if length <= 64 else 15


def _add_message(run, message, time_ns=None):
    """A python-can Message (or anything with ``to_can_message()``, as velquin's
    messages have) as one row; at ``time_ns`` when given, else at its time stamp."""
    kind_name = getattr(getattr(message, "kind", None), "name", None)
    if kind_name == "LIN_Frame":
        # velquin's LIN messages count time from their file's start and have no
        # python-can form: they come with the absolute time (velquin.convert does).
        if time_ns is None:
            raise ValueError("a LIN message needs its absolute time: write LIN frames as a table "
                             "(MdfFile.iter_batches) or with velquin.convert")
        payload = bytes(message.data)
        run.add(time_ns, 4, bus_channel_of(message.channel), message.arbitration_id,
                (False, not message.is_rx, False, False, False), len(payload), len(payload), payload)
        return
    frame = message.to_can_message() if hasattr(message, "to_can_message") else message
    if frame.is_error_frame:
        kind, payload = 3, b""
    elif frame.is_remote_frame:
        kind, payload = 2, b""
    else:
        kind, payload = 1, bytes(frame.data)
    length = frame.dlc if kind == 2 else len(payload)
    if length > 255:
        raise ValueError(f"a frame of {length} bytes")
    flags = (frame.is_extended_id, not frame.is_rx, frame.is_fd, frame.error_state_indicator,
             frame.bitrate_switch)
    dlc = _dlc_of_length(length) if frame.is_fd or length > 8 else min(length, 15)
    error_type = (getattr(message, "error_type", None) or 0) if kind == 3 else 0
    run.add(_exact_ns(frame.timestamp) if time_ns is None else time_ns, kind, bus_channel_of(frame.channel),
            frame.arbitration_id, flags, dlc, length, payload, error_type)


def _kind_numbers(values):
    import numpy

    names = numpy.asarray(values, dtype=object)
    numbers = numpy.zeros(len(names), dtype=numpy.uint8)
    for name, number in KIND_NUMBERS.items():
        numbers[names == name] = number
    unknown = names[numbers == 0]
    if len(unknown):
        raise ValueError(f"unknown message kind {unknown[0]!r} (one of {', '.join(KIND_NUMBERS)})")
    return numbers


def _arrow_columns(batch):
    import numpy
    import pyarrow
    import pyarrow.compute

    names = batch.schema.names

    def column(name):
        if name not in names:
            return None
        values = batch.column(name)
        if isinstance(values, pyarrow.ChunkedArray):
            values = values.combine_chunks()
        return values

    time = column("TimeStamp")
    if time is None:
        raise ValueError('frames need a "TimeStamp" column')
    if pyarrow.types.is_timestamp(time.type):
        time = time.cast(pyarrow.timestamp("ns", tz=time.type.tz))
    time = numpy.ascontiguousarray(time.cast(pyarrow.int64()).to_numpy(zero_copy_only=False))

    def small(name, dtype):
        values = column(name)
        if values is None:
            return None
        if values.null_count:
            values = values.fill_null(False if pyarrow.types.is_boolean(values.type) else 0)
        return numpy.ascontiguousarray(values.to_numpy(zero_copy_only=False).astype(dtype))

    kinds = column("Kind")
    if kinds is not None:
        if pyarrow.types.is_dictionary(kinds.type):
            kinds = kinds.dictionary_decode()
        kinds = _kind_numbers(kinds.to_pylist())
    payload = column("DataBytes")
    offsets = data = None
    if payload is not None:
        if not pyarrow.types.is_binary(payload.type):
            payload = payload.cast(pyarrow.binary())
        payload = payload.fill_null(b"")
        buffers = payload.buffers()
        offsets = buffer_values(payload, numpy.int32, numpy, extra=1)
        data = buffers[2] if buffers[2] is not None else b""
    fields = {name: small(name, dtype) for name, dtype in _field_columns().items()}
    return {"time": time, "kind": kinds, **fields, "offsets": offsets, "payload": data}


def _pandas_columns(frame):
    import numpy
    import pandas

    if "TimeStamp" in frame.columns:
        time = frame["TimeStamp"]
    elif frame.index.name == "TimeStamp" or isinstance(frame.index, pandas.DatetimeIndex):
        time = frame.index.to_series()
    else:
        raise ValueError('frames need a "TimeStamp" index or column')
    time = pandas.to_datetime(time, utc=True).dt.as_unit("ns").astype("int64").to_numpy()

    def small(name, dtype):
        if name not in frame.columns:
            return None
        return numpy.ascontiguousarray(frame[name].fillna(0).to_numpy().astype(dtype))

    kinds = _kind_numbers(frame["Kind"].astype(str).to_numpy()) if "Kind" in frame.columns else None
    offsets = payload = None
    if "DataBytes" in frame.columns:
        pieces = [b"" if cell is None else bytes(cell) for cell in frame["DataBytes"]]
        lengths = numpy.fromiter((len(p) for p in pieces), dtype=numpy.int64, count=len(pieces))
        offsets = numpy.zeros(len(pieces) + 1, dtype=numpy.int32)
        numpy.cumsum(lengths, out=offsets[1:])
        payload = b"".join(pieces)
    fields = {name: small(name, dtype) for name, dtype in _field_columns().items()}
    return {"time": numpy.ascontiguousarray(time), "kind": kinds, **fields, "offsets": offsets, "payload": payload}


def _table_columns(frames):
    module = type(frames).__module__.split(".")[0]
    if module == "pandas":
        return _pandas_columns(frames)
    if module == "pyarrow":
        return _arrow_columns(frames)
    raise TypeError(f"not a table of frames: {type(frames).__name__}")


def _is_table(frames):
    module = type(frames).__module__.split(".")[0]
    # A RecordBatchReader has a schema too, but is a stream of batches.
    arrow_table = module == "pyarrow" and hasattr(frames, "schema") and hasattr(frames, "column")
    return arrow_table or (module == "pandas" and hasattr(frames, "columns"))


def _sorted_by_time(columns):
    """The columns in time order (a stable sort: equal times keep their order)."""
    import numpy

    time = columns["time"]
    if len(time) < 2 or bool(numpy.all(time[1:] >= time[:-1])):
        return columns
    order = numpy.argsort(time, kind="stable")
    out: Dict[str, Any] = {}
    for name, values in columns.items():
        if name not in ("offsets", "payload"):
            out[name] = None if values is None else numpy.ascontiguousarray(values[order])
    if columns["offsets"] is not None:
        offsets = columns["offsets"]
        payload = memoryview(columns["payload"])
        pieces = [bytes(payload[offsets[i]:offsets[i + 1]]) for i in order]
        lengths = numpy.fromiter((len(p) for p in pieces), dtype=numpy.int64, count=len(pieces))
        out["offsets"] = numpy.zeros(len(pieces) + 1, dtype=numpy.int32)
        numpy.cumsum(lengths, out=out["offsets"][1:])
        out["payload"] = b"".join(pieces)
    else:
        out["offsets"] = out["payload"] = None
    return out


class MdfWriter:
    """An MDF 4 bus log written as frames arrive::

        with velquin.MdfWriter("out.mf4", compress=True, metadata={"vehicle": "A1"}) as writer:
            for message in bus:                  # python-can Messages
                writer.write(message)
            writer.write_batch(table)            # pandas DataFrame or pyarrow table/batch

    Frames must come in time order. ``start_time`` (aware datetime or int ns since
    1970 UTC) is the header's start; by default the first frame's time. The file
    appears at ``path`` when the writer closes without an error; until then it is
    a temporary file beside it (a crash leaves that file, readable up to its last
    complete block). ``sources``: paths the output must never replace."""

    def __init__(self, path, *, compress=False, metadata=None, start_time=None, sources=(),
                 time_zone_minutes=None, daylight_saving_minutes=None):
        self._outputs = SafeOutputs(sources)
        self._temporary = self._outputs.temporary_for(path)
        self._compress = bool(compress)
        self._comment = header_comment(metadata)
        self._start_ns = _start_ns(start_time)
        self._zone = (time_zone_minutes, daylight_saving_minutes)
        self._core: Any = None
        self._run = _Run()
        self._closed = False

    @property
    def frame_count(self):
        """Frames written so far."""
        pending = len(self._run)
        return pending + (self._core.frame_count() if self._core is not None else 0)

    def _open(self, first_ns):
        if self._start_ns is None:
            self._start_ns = first_ns
        zone, saving = self._zone
        self._core = _extension()._MdfWriter(
            self._temporary, self._start_ns, zone, saving, self._comment, self._compress
        )

    def _live(self):
        if self._closed:
            raise ValueError("the writer is closed")

    def write(self, message):
        """Adds one python-can Message (or velquin message)."""
        self._write_message(message, None)

    def _write_message(self, message, time_ns):
        self._live()
        _add_message(self._run, message, time_ns)
        if len(self._run) >= MESSAGES_PER_RUN:
            self._write_run()

    def _write_run(self):
        if not len(self._run):
            return
        if self._core is None:
            self._open(self._run.time[0])
        run, self._run = self._run, _Run()
        run.write(self._core)

    def write_batch(self, batch):
        """Adds a table of frames in velquin's shape: a pandas DataFrame (as
        ``get_data_frame`` gives it) or a pyarrow Table/RecordBatch (as
        ``iter_batches`` gives them), with a "Kind" column when several kinds."""
        self._live()
        self._write_run()
        columns = _table_columns(batch)
        self._write_columns(columns)

    def _write_columns(self, c):
        rows = len(c["time"])
        if not rows:
            return
        if self._core is None:
            self._open(int(c["time"][0]))
        kind = c["kind"] if c["kind"] is not None else KIND_NUMBERS["CAN_DataFrame"]
        self._core.write_columns(
            rows, kind, c["time"], c["BusChannel"], c["ID"], c["IDE"], c["DLC"], c["DataLength"], c["Dir"],
            c["EDL"], c["ESI"], c["BRS"], c["ErrorType"], c["ReceivedDataBytesCount"], c["offsets"], c["payload"],
        )

    def flush(self):
        """Writes every buffered frame into the (temporary) file now."""
        self._live()
        self._write_run()
        if self._core is not None:
            self._core.flush()

    def close(self):
        """Finishes the file and puts it in place."""
        if self._closed:
            return
        try:
            self._write_run()
            if self._core is None:
                self._open(self._start_ns if self._start_ns is not None else 0)
            self._core.finish()
            self._outputs.commit()
        except BaseException:
            self._abandon()
            raise
        self._closed = True

    def _abandon(self):
        self._closed = True
        if self._core is not None:
            self._core.abandon()
        self._outputs.discard()

    def __enter__(self):
        return self

    def __exit__(self, kind, error, traceback):
        if kind is None:
            self.close()
        else:
            self._abandon()
        return False


def write_mdf(path, frames, *, compress=False, metadata=None, start_time=None):
    """Writes ``frames`` to ``path`` as an MDF 4 bus log and returns how many were
    written. ``frames``: a pandas DataFrame in velquin's table shape, a pyarrow
    Table or RecordBatch, an iterable of those, or an iterable of python-can
    Messages. Tables are put in time order; streams must come in it."""
    with MdfWriter(path, compress=compress, metadata=metadata, start_time=start_time) as writer:
        if _is_table(frames):
            writer._write_columns(_sorted_by_time(_table_columns(frames)))
        else:
            for item in frames:
                if _is_table(item):
                    writer.write_batch(item)
                else:
                    writer.write(item)
        count = writer.frame_count
    return count
