"""Physical signal values of the CAN frames in a file, decoded with CAN databases.

cantools reads the databases (.dbc, .arxml, .kcd, .sym). The frames come from the
extension as numpy arrays (times, identifiers, flags, payloads as one matrix), and
the values are cut out of the payloads with numpy, one signal at a time over every
frame of a message, so the cost per frame is a few vector operations, never a
Python call.

numpy, pandas, pyarrow and cantools are optional: they are imported when a call needs them,
never by ``import velquin``.
"""
from __future__ import annotations

import collections
import logging
import math
import numbers
import os
from collections.abc import Mapping
from typing import Any, Dict, List, Optional, Tuple

from ._arrow_arrays import buffer_values
from ._tables import labelled_frame, utc_index

_log = logging.getLogger("velquin")

INSTALL_HINT = "pip install 'velquin[signals]'"

#: File name endings of the database formats cantools reads, with their format name.
DATABASE_FORMATS = {".dbc": "dbc", ".arxml": "arxml", ".kcd": "kcd", ".sym": "sym"}

# Frame keys: the identifier in the low 29 bits, then flags, so that a standard and
# an extended frame of the same number, or a PGN, never share a key.
_EXTENDED = 1 << 32
_BY_PGN = 1 << 33


def _modules():
    try:
        import cantools
        import numpy
        import pandas
        import pyarrow  # noqa: F401  (the frames come as the core's Arrow batches)
    except ImportError as error:
        missing = error.name or "a dependency"
        raise ImportError(
            f"MdfFile.get_signals needs numpy, pandas, pyarrow and cantools ({missing} is not "
            f"installed): {INSTALL_HINT}"
        ) from error
    return numpy, pandas, cantools


# ---------------------------------------------------------------------------
# Databases


def _database_format(name: str) -> Optional[str]:
    return DATABASE_FORMATS.get(os.path.splitext(name)[1].lower())


def _load(given: Any, cantools) -> List[Any]:
    """A list of cantools CAN databases from a path, a Database or a list of these."""
    can_database = cantools.database.can.Database
    if isinstance(given, can_database):
        return [given]
    if isinstance(given, (str, os.PathLike)):
        return [_database_file(os.fspath(given), cantools)]
    if isinstance(given, (list, tuple)):
        return [database for item in given for database in _load(item, cantools)]
    raise TypeError(
        "database must be a path, a list of paths, a cantools Database or a mapping "
        f"from bus channel to these, not {type(given).__name__}"
    )


#: Databases read from files, by path and content: a program decoding many logs with
#: one database parses it once (reading and hashing the text costs little beside
#: parsing it). A file that changed is parsed again, however soon after.
_DATABASE_FILES: Dict[Tuple[str, bytes], Any] = {}
_DATABASE_FILES_HELD = 16


def _database_file(path: str, cantools) -> Any:
    import hashlib

    with open(path, "rb") as text:
        key = (os.path.abspath(path), hashlib.blake2b(text.read(), digest_size=20).digest())
    database = _DATABASE_FILES.get(key)
    if database is None:
        database = cantools.database.load_file(path)
        if not isinstance(database, cantools.database.can.Database):
            raise ValueError(f"{path}: not a CAN database")
        if len(_DATABASE_FILES) >= _DATABASE_FILES_HELD:
            _DATABASE_FILES.pop(next(iter(_DATABASE_FILES)), None)
        _DATABASE_FILES[key] = database
    return database


def _attached_databases(mdf, cantools) -> List[Any]:
    """The CAN databases embedded in the file, as python-can's MF4Writer attaches them."""
    databases = []
    for attachment in mdf.get_attachments():
        name = attachment.file_name or ""
        kind = _database_format(name)
        if kind is None:
            continue
        if not attachment.embedded or attachment.data is None:
            _log.warning("attached database %s is not embedded in the file: not used", name)
            continue
        # cantools reads DBC files as cp1252 and the XML formats as UTF-8.
        text = bytes(attachment.data).decode("cp1252" if kind == "dbc" else "utf-8", "replace")
        database = cantools.database.load_string(text, database_format=kind)
        if isinstance(database, cantools.database.can.Database):
            databases.append(database)
    if not databases:
        raise ValueError(
            "the file has no CAN database attached (.dbc, .arxml, .kcd or .sym): "
            "pass database=..."
        )
    return databases


def _scopes(database, mdf, cantools) -> List[Tuple[Optional[int], List[Any]]]:
    """(bus channel or None for every channel, databases) pairs."""
    if database is None:
        return [(None, _attached_databases(mdf, cantools))]
    if isinstance(database, Mapping):
        scopes: List[Tuple[Optional[int], List[Any]]] = []
        for channel, given in database.items():
            if isinstance(channel, bool) or not isinstance(channel, numbers.Integral) or not 0 <= int(channel) <= 255:
                raise ValueError(f"bus channels are integers from 0 to 255, not {channel!r}")
            scopes.append((int(channel), _load(given, cantools)))
        return scopes
    return [(None, _load(database, cantools))]


def _pgn(identifier: int) -> int:
    """The J1939 parameter group number of a 29-bit identifier (PDU1 formats drop the address)."""
    pgn = (identifier >> 8) & 0x3FFFF
    return pgn & 0x3FF00 if (pgn >> 8) & 0xFF < 240 else pgn


def _message_table(databases, j1939: bool) -> Dict[int, Any]:
    """Frame key -> message; a later database overrides an earlier one, as in cantools."""
    table = {}
    for database in databases:
        for message in database.messages:
            table[_lookup_key(message.is_extended_frame, message.frame_id & 0x1FFFFFFF, j1939)] = message
    return table


# ---------------------------------------------------------------------------
# Frames


#: CAN data frames decoded at a time: the memory of a decode is that of a batch of
#: frames (and of the values it gives), not of the file. Half the core's default:
#: the temporaries of a smaller batch come back from the allocator for the next one
#: more often instead of being mapped afresh (a first call measured faster, in
#: processor time too).
BATCH_ROWS = 1 << 15

#: Standard identifiers are below this: a batch of them finds its messages in a table
#: indexed by identifier.
_STANDARD_IDENTIFIERS = 1 << 11


class _Matcher:
    """The messages of one call, numbered, and the message of every frame of a batch as
    its number plus one (0: no message); frames of no message are counted in the summary."""

    def __init__(self, tables, j1939: bool, summary, numpy):
        self.messages: List[Any] = []
        self._numbers: Dict[int, int] = {}
        for table in tables.values():
            for message in table.values():
                if id(message) not in self._numbers:
                    self._numbers[id(message)] = len(self.messages)
                    self.messages.append(message)
        codes = len(self.messages) + 1
        self.code_type = numpy.uint8 if codes <= 1 << 8 else numpy.uint16 if codes <= 1 << 16 else numpy.int64
        self._tables = tables
        self._j1939 = j1939
        self._summary = summary
        self._standard: Dict[int, Any] = {}

    def _table(self, bus: int) -> Dict[int, Any]:
        return self._tables[None] if None in self._tables else self._tables.get(bus, {})

    def _code(self, bus: int, extended: bool, identifier: int) -> int:
        message = self._table(bus).get(_lookup_key(extended, identifier, self._j1939))
        return 0 if message is None else self._numbers[id(message)] + 1

    def _unknown(self, bus: int, identifier: int, extended: bool, count: int) -> None:
        key = (bus, identifier, extended)
        self._summary.unknown_frames[key] = self._summary.unknown_frames.get(key, 0) + count

    def codes(self, buses, extended, identifiers, numpy):
        """(the code of every frame, the frame count of every code)."""
        if not len(identifiers):
            return numpy.zeros(0, self.code_type), numpy.zeros(len(self.messages) + 1, numpy.int64)
        if buses.min() == buses.max() and not extended.any() and int(identifiers.max()) < _STANDARD_IDENTIFIERS:
            return self._standard_codes(int(buses[0]), identifiers, numpy)
        return self._keyed_codes(buses, extended, identifiers, numpy)

    def _standard_codes(self, bus: int, identifiers, numpy):
        """The usual batch, standard frames of one bus: a code per identifier, looked up."""
        if bus not in self._standard:
            # A standard frame's key is its identifier; an extended one's is above 2**32.
            table = numpy.zeros(_STANDARD_IDENTIFIERS, dtype=self.code_type)
            for key, message in self._table(bus).items():
                if key < _STANDARD_IDENTIFIERS:
                    table[key] = self._numbers[id(message)] + 1
            self._standard[bus] = table
        codes = numpy.take(self._standard[bus], identifiers)
        counts = numpy.bincount(codes, minlength=len(self.messages) + 1)
        if counts[0]:
            unknown, frames = numpy.unique(identifiers[codes == 0], return_counts=True)
            for identifier, count in zip(unknown.tolist(), frames.tolist()):
                self._unknown(bus, identifier, False, count)
        return codes, counts

    def _keyed_codes(self, buses, extended, identifiers, numpy):
        """Any other batch: the frames' keys (bus, flag, identifier), numbered in the order
        they first appear (a hash, no sort), each looked up once."""
        import pandas

        u64 = numpy.uint64
        keys = (buses.astype(u64) << u64(40)) | (extended.astype(u64) << u64(32)) \
            | (identifiers.astype(u64) & u64(0x1FFFFFFF))
        numbered, distinct = pandas.factorize(keys, sort=False)
        per_key = []
        for key, count in zip(numpy.asarray(distinct).tolist(), numpy.bincount(numbered).tolist()):
            bus, flag, identifier = key >> 40, bool(key >> 32 & 1), key & 0x1FFFFFFF
            per_key.append(self._code(bus, flag, identifier))
            if not per_key[-1]:
                self._unknown(bus, identifier, flag, count)
        codes = numpy.array(per_key, dtype=self.code_type).take(numbered)
        return codes, numpy.bincount(codes, minlength=len(self.messages) + 1)


class _Frames:
    """One batch of the file's CAN data frames, in time order: the code of every frame's
    message (see _Matcher); the payloads are the rows of one zero-padded matrix with room
    for an 8-byte read at any payload byte."""

    def __init__(self, batch, first_rank: int, matcher: _Matcher, numpy):
        rows = batch.num_rows
        times = batch.column("TimeStamp")
        # A timestamp column holds int64 nanoseconds: read in place, not cast.
        self.nanoseconds = buffer_values(times, numpy.int64, numpy)
        self.time_nulls = numpy.asarray(times.is_null()) if times.null_count else None
        self.first_rank = first_rank
        self.full = rows >= BATCH_ROWS
        self.payloads, self.lengths, self.longest = _payload_matrix(batch.column("DataBytes"), numpy)
        self.shortest = int(self.lengths.min()) if rows else 0
        self.buses = _column(batch, "BusChannel", numpy)
        self.codes, self.counts = matcher.codes(self.buses, _column(batch, "IDE", numpy),
                                                _column(batch, "ID", numpy), numpy)

    def micros_into(self, rows, out, numpy) -> None:
        """The times of the rows into `out` (int64) as microseconds: the tables' rule, the
        nanoseconds rounded to the nearest microsecond (a missing time as NaT)."""
        # mode "clip": the rows are the batch's own; numpy copies `out` first for "raise".
        numpy.take(self.nanoseconds, rows, out=out, mode="clip")
        out += 500
        out //= 1000
        if self.time_nulls is not None:
            out[self.time_nulls[rows]] = numpy.iinfo(numpy.int64).min

    def rows_of(self, numpy) -> List[Tuple[int, Any]]:
        """(message number, its rows in time order) of every message the batch holds."""
        counts = self.counts.tolist()
        numbers = [code - 1 for code in range(1, len(counts)) if counts[code]]
        if len(numbers) == 1:
            rows = numpy.arange(len(self.codes)) if not counts[0] else numpy.flatnonzero(self.codes)
            return [(numbers[0], rows)]
        # A stable sort of the codes (a radix sort of small integers) keeps each message's
        # rows in time order, the unknown frames first, cut off.
        order = numpy.argsort(self.codes, kind="stable")
        ends = numpy.cumsum(counts).tolist()
        return [(number, order[ends[number]:ends[number + 1]]) for number in numbers]


def _column(batch, name: str, numpy):
    """A column of fixed-width values as numpy, without a copy (none is null in CAN data
    frames); booleans unpacked from their bits by numpy (pyarrow's conversion sets up
    its pandas support on first use, a few milliseconds)."""
    import pyarrow

    column = batch.column(name)
    if pyarrow.types.is_boolean(column.type):
        bits = numpy.frombuffer(column.buffers()[1], dtype=numpy.uint8)
        first = column.offset
        unpacked = numpy.unpackbits(bits[first // 8:(first + len(column) + 7) // 8], bitorder="little")
        return unpacked[first % 8:first % 8 + len(column)]
    return column.to_numpy()


def _payload_matrix(payload, numpy):
    """(the payloads as the rows of a zero-padded uint8 matrix, their lengths, the longest)
    from a binary column. A row has room for the 8-byte read of a signal at any byte the
    longest payload holds: 8 bytes wide up to classic payloads (where every signal lies in
    the word at byte 0), else 8 bytes wider than the longest."""
    rows = len(payload)
    data_buffer = payload.buffers()[2]
    offsets = buffer_values(payload, numpy.int32, numpy, extra=1)
    data = numpy.frombuffer(data_buffer, dtype=numpy.uint8) if data_buffer is not None else numpy.empty(0, numpy.uint8)
    if not rows:
        return numpy.zeros((0, 8), dtype=numpy.uint8), numpy.empty(0, numpy.uint8), 0
    # A payload holds at most 64 bytes: its length fits a byte, made without a wider array first.
    lengths = numpy.subtract(offsets[1:], offsets[:-1], out=numpy.empty(rows, dtype=numpy.uint8), casting="unsafe")
    longest = int(lengths.max())
    width = 8 if longest <= 8 else longest + 8
    body = data[offsets[0]:offsets[-1]]
    if int(lengths.min()) == longest:  # every payload as long
        if longest == width:  # classic 8-byte payloads: the rows are the column's bytes
            return body.reshape(rows, width), lengths, longest
        matrix = numpy.zeros((rows, width), dtype=numpy.uint8)
        # Copied a payload at a time, as one item of its width: numpy copies the bytes
        # of a (rows, longest) slice one by one.
        if longest:
            item = f"V{longest}"
            numpy.ndarray((rows,), dtype=item, buffer=matrix, strides=(width,))[...] = body.view(item)
        return matrix, lengths, longest
    matrix = numpy.zeros((rows, width), dtype=numpy.uint8)
    starts = numpy.arange(rows, dtype=numpy.int64) * width - (offsets[:-1] - offsets[0])
    matrix.reshape(-1)[numpy.repeat(starts, lengths) + numpy.arange(len(body))] = body
    return matrix, lengths, longest


def _payload_rows(matrix, rows, numpy):
    """The rows of the payload matrix, taken as one item per row (a gather of 2-D rows
    goes byte by byte)."""
    width = matrix.shape[1]
    taken = numpy.take(matrix.view(f"V{width}").reshape(-1), rows)
    return taken.view(numpy.uint8).reshape(len(rows), width)


def _lookup_key(extended: bool, identifier: int, j1939: bool) -> int:
    """The key under which _message_table files the message of a frame."""
    if not extended:
        return identifier
    if j1939:
        return _pgn(identifier) | _EXTENDED | _BY_PGN
    return identifier | _EXTENDED


# ---------------------------------------------------------------------------
# Bit extraction


def _sequential_start(signal) -> int:
    """The first bit of the signal in the order cantools reads the payload for its byte order."""
    if signal.byte_order == "little_endian":
        return signal.start
    return 8 * (signal.start // 8) + 7 - signal.start % 8


def bytes_needed(signal) -> int:
    return (_sequential_start(signal) + signal.length + 7) // 8


class _Payloads:
    """The payload rows of one message's frames, and the 64-bit words read from them.

    Signals that lie in the first 8 bytes share the word at byte 0, so a classic
    CAN message costs two reads per frame (one per byte order) however many
    signals it holds.
    """

    def __init__(self, matrix, longest: int, numpy):
        self.matrix = matrix  # C-contiguous, as _payload_matrix pads it
        self.longest = longest
        self._numpy = numpy
        self._words: Dict[Tuple[int, str], Any] = {}

    def word(self, offset: int, order: str):
        """The 8 bytes of every row from `offset` on, as one uint64 per row ("<" or ">")."""
        key = (offset, order)
        if key not in self._words:
            # In native order the view itself: the word is read, never written.
            self._words[key] = self.view(offset, order + "u8").astype(self._numpy.uint64, copy=False)
        return self._words[key]

    def view(self, offset: int, dtype: str):
        """The `dtype` value at `offset` of every row, read in place."""
        rows, width = self.matrix.shape
        return self._numpy.ndarray((rows,), dtype=dtype, buffer=self.matrix, offset=offset, strides=(width,))

    def byte(self, offset: int):
        return self.matrix[:, offset].astype(self._numpy.uint64)


def _unsigned_bits(payloads: _Payloads, signal, numpy):
    """The signal's bits in every row, right-aligned in a uint64, not yet masked."""
    u64 = numpy.uint64
    length = signal.length
    start = _sequential_start(signal)
    if start + length > 8 * payloads.longest:  # no frame holds the signal
        return numpy.zeros(len(payloads.matrix), dtype=u64)
    if signal.byte_order == "little_endian":
        if start + length <= 64:
            return payloads.word(0, "<") >> u64(start)
        first, shift = divmod(start, 8)
        raw = payloads.word(first, "<") >> u64(shift)
        if shift + length > 64:  # the signal reaches into a ninth byte
            raw |= payloads.byte(first + 8) << u64(64 - shift)
        return raw
    if start + length <= 64:
        return payloads.word(0, ">") >> u64(64 - start - length)
    first, lead = divmod(start, 8)
    if lead + length <= 64:
        return payloads.word(first, ">") >> u64(64 - lead - length)
    shift = 72 - lead - length
    raw = payloads.word(first + 1, ">") >> u64(shift)
    raw |= payloads.byte(first) << u64(64 - shift)
    return raw


def _whole_bytes(payloads: _Payloads, signal, numpy):
    """The raw values of a signal of 8, 16, 32 or 64 bits that starts on a byte, read
    in place as numpy integers or floats of its size and byte order; else None."""
    length = signal.length
    start = _sequential_start(signal)
    if length not in (8, 16, 32, 64) or start % 8 or start + length > 8 * payloads.longest:
        return None
    kind = "f" if signal.is_float else "i" if signal.is_signed else "u"
    if kind == "f" and length == 8:
        return None
    order = "<" if signal.byte_order == "little_endian" else ">"
    return payloads.view(start // 8, f"{order}{kind}{length // 8}")


def raw_values(payloads: _Payloads, signal, numpy):
    """The raw value of the signal in every row: integers (signed when the signal is),
    float64 for floats."""
    raw = _whole_bytes(payloads, signal, numpy)
    if raw is not None:
        return raw.astype(numpy.float64) if signal.is_float else raw
    u64 = numpy.uint64
    length = signal.length
    raw = _unsigned_bits(payloads, signal, numpy)
    if length < 64:
        raw &= u64((1 << length) - 1)
    if signal.is_float:
        if length == 16:
            return raw.astype(numpy.uint16).view(numpy.float16).astype(numpy.float64)
        if length == 32:
            return raw.astype(numpy.uint32).view(numpy.float32).astype(numpy.float64)
        return raw.view(numpy.float64)
    if signal.is_signed:
        unused = u64(64 - length)
        return (raw << unused).view(numpy.int64) >> numpy.int64(64 - length)
    return raw


def physical_values(raw, signal, numpy, out=None):
    """raw * scale + offset as float64, rounded once, as cantools' value converted to float;
    into `out` when given.

    cantools computes with exact integers when scale and offset are whole numbers,
    so the product of a 64-bit raw value is rounded only when it becomes a float;
    so is it here.
    """
    if out is None:
        out = numpy.empty(len(raw), dtype=numpy.float64)
    scale, offset = signal.scale, signal.offset
    if scale == 1 and offset == 0:
        out[...] = raw
        return out
    whole = float(scale).is_integer() and float(offset).is_integer()
    # Below 2**53 every product and sum of whole numbers is exact in a double.
    if whole and not signal.is_float and (abs(int(scale)) << signal.length) + abs(int(offset)) > 1 << 53:
        if abs(scale) < 1 << 29 and abs(offset) < 1 << 90:
            wide = numpy.int64 if raw.dtype.kind == "i" else numpy.uint64
            out[...] = _whole_scaling(raw.astype(wide, copy=False), int(scale), int(offset), numpy)
            return out
    # raw converted, times scale, plus offset: each step rounded, as in cantools.
    numpy.multiply(raw, scale, out=out, dtype=numpy.float64)
    if offset:
        out += offset
    return out


def _whole_scaling(raw, scale: int, offset: int, numpy):
    """float(raw * scale + offset) for 64-bit integers, exact up to the one final rounding.

    The exact value is taken as high * 2**32 + low in int64 pieces; then
    high = t + e with t = float(high), so value = t * 2**32 + (e * 2**32 + low),
    two doubles that hold it exactly: their sum is rounded once, correctly.
    """
    int64 = numpy.int64
    high = (raw >> 32).astype(int64) * int64(scale)  # |high| < 2**61
    low = (raw & 0xFFFFFFFF).astype(int64) * int64(scale)
    high += int64(offset >> 32)
    low += int64(offset & 0xFFFFFFFF)
    high += low >> 32
    low &= 0xFFFFFFFF
    rounded = high.astype(numpy.float64)
    error = high - rounded.astype(int64)  # |error| <= 2**9
    return rounded * float(1 << 32) + ((error << 32) + low).astype(numpy.float64)


# ---------------------------------------------------------------------------
# Decoding one message


def _present(message, raw, fits, rows: int, numpy) -> Dict[str, Any]:
    """Per signal, the rows whose multiplexers select it (cantools' signal tree)."""
    present: Dict[str, Any] = {}

    def mark(name, mask):
        present[name] = present[name] | mask if name in present else mask

    def walk(nodes, mask):
        for node in nodes:
            if isinstance(node, str):
                mark(node, mask)
                continue
            for multiplexer, branches in node.items():
                mark(multiplexer, mask)
                selected = mask & fits[multiplexer]
                for value, children in branches.items():
                    walk(children, selected & (raw[multiplexer] == value))

    walk(message.signal_tree, numpy.ones(rows, dtype=bool))
    return present


def _categorical(raw, valid, signal, pandas, numpy):
    """Labels of a value-table signal; a value without a label keeps its physical
    value, as cantools gives it, as a category of its own."""
    given = raw
    if raw.dtype.kind == "f":  # cantools looks a float up by its integer part
        raw = numpy.trunc(raw)
        low, high = -math.inf, math.inf
    else:
        limits = numpy.iinfo(raw.dtype)
        low, high = int(limits.min), int(limits.max)
    labels: Dict[str, int] = {}
    keys, codes = [], []
    for value, label in sorted(signal.choices.items()):
        code = labels.setdefault(str(label), len(labels))
        if low <= value <= high:
            keys.append(value)
            codes.append(code)
    result = numpy.full(len(raw), -1, dtype=numpy.int64)
    if keys:
        keys_array = numpy.array(keys, dtype=raw.dtype)
        at = numpy.minimum(numpy.searchsorted(keys_array, raw), len(keys) - 1)
        labelled = valid & (keys_array[at] == raw)
        result[labelled] = numpy.array(codes, dtype=numpy.int64)[at[labelled]]
    categories: List[Any] = list(labels)
    unlabelled = valid & (result < 0)
    if unlabelled.any():
        numbers, codes_of = numpy.unique(physical_values(given[unlabelled], signal, numpy),
                                         return_inverse=True)
        result[unlabelled] = len(categories) + codes_of
        categories += numbers.tolist()
    return pandas.Categorical.from_codes(result, categories=categories)


def _cached(cache: Dict[Any, Any], key, make):
    if key not in cache:
        cache[key] = make(key)
    return cache[key]


#: A message met in a full batch gets room for this many batches of its frames at
#: the rate of that batch, doubled when it runs out: the values are decoded into
#: their final arrays, which a long file grows a few times at most.
_ROOM_BATCHES = 8


class _MessageColumns:
    """The columns of one message over the batches of a call, decoded in place into
    arrays with room to grow; their rows' ranks in the file kept where messages of one
    name must be put in order."""

    def __init__(self, message, decode_choices: bool, keeps_ranks: bool, numpy):
        self.message = message
        self.names = ["BusChannel"] + [signal.name for signal in message.signals]
        self.pieces: Dict[str, List[Any]] = {s.name: [] for s in message.signals if decode_choices and s.choices}
        self.rows = 0
        self.micros = numpy.empty(0, dtype=numpy.int64)
        self.arrays = {"BusChannel": numpy.empty(0, dtype=numpy.uint8)}
        self.arrays.update((name, numpy.empty(0, dtype=numpy.float64)) for name in self.names[1:]
                           if name not in self.pieces)
        self.ranks: Optional[List[Any]] = [] if keeps_ranks else None
        self.short = 0

    def room(self, count: int, full: bool, numpy) -> int:
        """Makes room for `count` more rows; the row they start at."""
        room = len(self.micros)
        if self.rows + count > room:
            room = max(self.rows + count, 2 * room, count * _ROOM_BATCHES if full else 0)
            # Fresh arrays, not resized ones: numpy zeroes the room it adds by resizing,
            # which would have the kernel fault in every page of it now.
            self.micros = _moved(self.micros, self.rows, room, numpy)
            self.arrays = {name: _moved(array, self.rows, room, numpy) for name, array in self.arrays.items()}
        return self.rows

    def columns(self, pandas, numpy) -> List[Any]:
        """The columns, cut to their rows, in the order of names."""
        if len(self.micros) != self.rows:
            # Cut in place (the allocator shrinks the block): no view of these arrays is
            # held, and shrinking adds nothing to zero.
            self.micros.resize(self.rows, refcheck=False)
            for array in self.arrays.values():
                array.resize(self.rows, refcheck=False)
        return [_joined_categoricals(self.pieces[name], pandas, numpy) if name in self.pieces
                else self.arrays[name] for name in self.names]


def _moved(array, rows: int, room: int, numpy):
    """A new array of `room` values, the first `rows` of `array` in it."""
    moved = numpy.empty(room, dtype=array.dtype)
    moved[:rows] = array[:rows]
    return moved


def _decode_message(output: _MessageColumns, frames: _Frames, rows, pandas, numpy) -> None:
    """Appends the message's values of the given frame rows to its columns."""
    message = output.message
    signals = message.signals
    payloads = _Payloads(_payload_rows(frames.payloads, rows, numpy), frames.longest, numpy)
    count = len(rows)
    at = output.room(count, frames.full, numpy)
    numpy.take(frames.buses, rows, out=output.arrays["BusChannel"][at:at + count], mode="clip")
    frames.micros_into(rows, output.micros[at:at + count], numpy)
    if output.ranks is not None:
        output.ranks.append(frames.first_rank + rows)

    # Lengths looked at only where some frame of the batch is shorter than a signal needs.
    lengths = frames.lengths[rows] if frames.shortest < frames.longest else None
    shortest = frames.shortest if lengths is None else int(lengths.min()) if count else 0
    if shortest < message.length:
        output.short += count if lengths is None else int(numpy.count_nonzero(lengths < message.length))

    raw = {s.name: raw_values(payloads, s, numpy) for s in signals}
    # Signals that every frame holds share one mask, which marks nothing NaN.
    everywhere = numpy.ones(count, dtype=bool)
    fits_by_need: Dict[int, Any] = {}

    def fits(need: int):
        if need <= shortest:
            return everywhere
        return numpy.zeros(count, dtype=bool) if lengths is None else lengths >= need

    fit = {s.name: _cached(fits_by_need, bytes_needed(s), fits) for s in signals}
    present = _present(message, raw, fit, count, numpy) if message.is_multiplexed() else None
    for signal in signals:
        valid = fit[signal.name] if present is None else fit[signal.name] & present.get(signal.name, False)
        if signal.name in output.pieces:
            output.pieces[signal.name].append(_categorical(raw[signal.name], valid, signal, pandas, numpy))
            continue
        values = output.arrays[signal.name][at:at + count]
        physical_values(raw[signal.name], signal, numpy, out=values)
        if valid is not everywhere and not valid.all():
            values[~valid] = numpy.nan
    output.rows += count


# ---------------------------------------------------------------------------
# What matched


class SignalSummary:
    """What the databases made of the frames, as asammdf reports it after extract_bus_logging.

    unknown_frames: {(bus channel, identifier, extended): frames} of the data frames no
        message of the databases matches.
    unseen_messages: names of the databases' messages no frame matched, in database order.
    short_frames: {message name: frames} shorter than the message (their missing signals NaN).
    """

    def __init__(self, unknown_frames=None, unseen_messages=None, short_frames=None):
        self.unknown_frames: Dict[Tuple[int, int, bool], int] = dict(unknown_frames or {})
        self.unseen_messages: List[str] = list(unseen_messages or [])
        self.short_frames: Dict[str, int] = dict(short_frames or {})

    def __eq__(self, other):
        if not isinstance(other, SignalSummary):
            return NotImplemented
        return (self.unknown_frames, self.unseen_messages, self.short_frames) == (
            other.unknown_frames, other.unseen_messages, other.short_frames)

    def __repr__(self):
        return (f"SignalSummary(unknown_frames={self.unknown_frames!r}, "
                f"unseen_messages={self.unseen_messages!r}, short_frames={self.short_frames!r})")

    def lines(self) -> List[str]:
        """The summary for a person: one line per part that is not empty."""
        lines = []
        if self.unknown_frames:
            frames = sum(self.unknown_frames.values())
            shown = ", ".join(f"{'0x%X' % identifier}{'x' if extended else ''} on {bus} ({count})"
                              for (bus, identifier, extended), count in sorted(self.unknown_frames.items()))
            lines.append(f"{frames} frames of {len(self.unknown_frames)} identifiers in no database: {shown}")
        if self.unseen_messages:
            lines.append(f"{len(self.unseen_messages)} messages never seen: {', '.join(self.unseen_messages)}")
        if self.short_frames:
            shown = ", ".join(f"{name} ({count})" for name, count in self.short_frames.items())
            lines.append(f"short frames: {shown}")
        return lines


class SignalTables(dict):
    """{message name: DataFrame}, with the ``summary`` (a SignalSummary) of what matched."""

    def __init__(self, tables=(), summary=None):
        super().__init__(tables)
        self.summary = summary if summary is not None else SignalSummary()


def _database_order(scopes) -> Dict[str, int]:
    ranks: Dict[str, int] = {}
    for _, databases in scopes:
        for database in databases:
            for message in database.messages:
                ranks.setdefault(message.name, len(ranks))
    return ranks


# ---------------------------------------------------------------------------
# The method


def get_signals(mdf, database=None, *, decode_choices: bool = False, j1939: bool = False):
    """Decode the file's CAN data frames into signals: {message name: pandas.DataFrame}.

    database: a path or a list of paths (.dbc, .arxml, .kcd, .sym), a cantools Database,
    or a mapping from bus channel to any of these; None uses the databases attached
    to the file. Each DataFrame is indexed by the frames' UTC time ("TimeStamp") and
    holds "BusChannel" and one float64 column of physical values per signal; a
    multiplexed signal is NaN where its multiplexer does not select it, and so is a
    signal that a short frame does not hold. decode_choices=True gives signals with a
    value table as categoricals of their labels (a value without a label keeps its
    number, as cantools does). j1939=True matches extended frames
    to messages by parameter group number instead of identifier.
    """
    numpy, pandas, cantools = _modules()
    scopes = _scopes(database, mdf, cantools)
    tables = {channel: _message_table(databases, j1939) for channel, databases in scopes}
    summary = SignalSummary()
    matcher = _Matcher(tables, j1939, summary, numpy)
    # Messages of one name (in several databases) are put in order by their frames' ranks.
    names = [message.name for message in matcher.messages]
    counts = collections.Counter(names)
    outputs: Dict[int, _MessageColumns] = {}
    # One thread: the decode holds the interpreter lock nearly all the time, so a thread
    # reading ahead mostly waits for it (measured slower, not faster).
    rank = 0
    for batch in mdf.iter_batches("CAN_DataFrame", batch_rows=BATCH_ROWS):
        frames = _Frames(batch, rank, matcher, numpy)
        rank += batch.num_rows
        for number, rows in frames.rows_of(numpy):
            output = outputs.get(number)
            if output is None:
                message = matcher.messages[number]
                output = outputs[number] = _MessageColumns(message, decode_choices, counts[message.name] > 1, numpy)
            _decode_message(output, frames, rows, pandas, numpy)
    decoded: Dict[str, List[_MessageColumns]] = {}
    for _, output in sorted(outputs.items()):
        decoded.setdefault(output.message.name, []).append(output)
        if output.short:
            message = output.message
            _log.warning(
                "%s: %d of %d frames are shorter than its %d bytes: signals they do not hold are NaN",
                message.name, output.short, output.rows, message.length,
            )
            summary.short_frames[message.name] = summary.short_frames.get(message.name, 0) + output.short

    # In the databases' order of messages, as their signals are.
    ranks = _database_order(scopes)
    summary.unseen_messages = [name for name in ranks if name not in decoded]
    return SignalTables({name: _table(decoded[name], pandas, numpy) for name in sorted(decoded, key=ranks.__getitem__)},
                        summary)


def _table(outputs: List[_MessageColumns], pandas, numpy):
    """One DataFrame from the columns of the messages of one name (one per bus channel or
    database), rows in time order."""
    names = outputs[0].names
    if len(outputs) == 1:
        columns = outputs[0].columns(pandas, numpy)
        return labelled_frame(names, columns, pandas, index=utc_index(outputs[0].micros.view("datetime64[us]"), pandas))
    parts = [dict(zip(output.names, output.columns(pandas, numpy))) for output in outputs]
    # A frame's rank: its place in the time order of all frames of the file.
    ranks = numpy.concatenate([rows for output in outputs for rows in output.ranks or ()])
    order = None if (numpy.diff(ranks) > 0).all() else numpy.argsort(ranks, kind="stable")
    joined = []
    for name in names:
        pieces = [columns[name] for columns in parts]
        if isinstance(pieces[0], pandas.Categorical):
            column = _joined_categoricals(pieces, pandas, numpy)
            joined.append(column if order is None else column.take(order))
        else:
            column = numpy.concatenate(pieces)
            joined.append(column if order is None else column[order])
    micros = numpy.concatenate([output.micros for output in outputs])
    return labelled_frame(names, joined, pandas,
                          index=utc_index((micros if order is None else micros[order]).view("datetime64[us]"), pandas))


def _joined_categoricals(pieces, pandas, numpy):
    """The categoricals one after another, their categories in the order they first
    appear (the labels, then the numbers without one): the batches of a signal may have
    met different numbers without a label."""
    places: Dict[Any, int] = {}
    for piece in pieces:
        for category in piece.categories.tolist():
            places.setdefault(category, len(places))
    codes = []
    for piece in pieces:
        mapping = numpy.array([places[c] for c in piece.categories.tolist()] or [-1], dtype=numpy.int64)
        codes.append(numpy.where(piece.codes >= 0, mapping[numpy.maximum(piece.codes, 0)], -1))
    return pandas.Categorical.from_codes(numpy.concatenate(codes), categories=list(places))
