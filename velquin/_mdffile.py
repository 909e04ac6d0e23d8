"""velquin.MdfFile: the argument rules, lifetime and answers users see.

The extension's MdfFile (the handle) opens, decodes and fills tables; this
class decides what the arguments mean, looks up passwords, turns times into
exact integers and datetimes, and keeps the file's lifetime.
"""

import collections.abc
import datetime
import errno
import io
import logging
import numbers
import os
import warnings
from typing import Any, Callable, Dict, Iterable, Iterator, List, Mapping, Optional, Union

from ._filters import normalize_filters
from ._selection import EVERY_KIND, MessageTypes, core_kind_bits

_log = logging.getLogger("velquin")

_UNIX_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
_DATAFRAME_HINT = "install numpy and pandas (pip install 'velquin[dataframe]')"


def _source_for_handle(data_source: Any) -> Any:
    """A file name (str), the bytes to read, or a binary file object for the
    extension."""
    if isinstance(data_source, io.TextIOBase):
        raise TypeError("data_source is a text-mode file object: open the file in binary mode ('rb')")
    # A plain io.BytesIO is read from the bytes it holds, without a call back
    # into Python per read: getvalue() shares them with the object, and a
    # later write to the object copies them first. Subclasses may read
    # differently: they go through their methods.
    if type(data_source) is io.BytesIO:
        return data_source.getvalue()
    if isinstance(data_source, io.IOBase):
        return data_source
    if isinstance(data_source, (str, bytes, os.PathLike)):
        name = os.fsdecode(os.fspath(data_source))
        # Opening a directory for reading succeeds on POSIX; its reads fail.
        if os.path.isdir(name):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), name)
        return name
    error = TypeError("data source is not a valid type")
    error.add_note(
        "give a file name (str, bytes or os.PathLike) or a binary file object (io.IOBase), "
        f"not {type(data_source).__name__}")
    raise error


def _source_name(data_source: Any) -> Optional[str]:
    """The file name a source stands for, as errors show it: None for a file
    object that names no file (io.BytesIO, or one opened from a descriptor)."""
    if not isinstance(data_source, (str, bytes, os.PathLike)):
        data_source = getattr(data_source, "name", None)
        if not isinstance(data_source, (str, bytes)):
            return None
    return os.fsdecode(os.fspath(data_source))


def _explained(error: BaseException, filename: Optional[str]) -> BaseException:
    """An MdfError with its file (``filename``) and a note that tracebacks show,
    "<file>: <reason>": str() stays the fixed message callers match. The note
    the extension gave (the reason alone) becomes that one."""
    if getattr(error, "filename", None) is None and filename is not None:
        error.filename = filename  # type: ignore[attr-defined]
    reason = getattr(error, "reason", "") or "no further detail from the reader"
    where = getattr(error, "filename", None)
    note = f"{where}: {reason}" if where is not None else reason
    notes = getattr(error, "__notes__", None)
    if notes is None or (note not in notes and reason not in notes):
        error.add_note(note)
    elif note not in notes:
        notes[notes.index(reason)] = note
    return error


class _DefaultCacheSize(int):
    """The default of ``cache_size``: an int that tells "not given" apart from
    any value a caller passes, so that only callers who pass one are warned."""

    __slots__ = ()


_CACHE_SIZE_NOT_GIVEN = _DefaultCacheSize(4096)
_DEFAULT_UNPACK_LIMIT = 16 << 30


def _check_cache_size(cache_size: Any) -> None:
    if cache_size is _CACHE_SIZE_NOT_GIVEN:
        return
    if isinstance(cache_size, (str, bytes)) or not isinstance(cache_size, numbers.Number):
        raise ValueError("Invalid argument for cache_size")
    int(cache_size)  # type: ignore[call-overload]  # NaN and infinity fail here
    # Reads are sized by what each block needs, not by a count the caller
    # guesses; the argument stays accepted so that old calls keep working.
    warnings.warn(
        "MdfFile's cache_size has no effect and is deprecated: leave it out",
        DeprecationWarning, stacklevel=3)


class _PasswordLookup:
    """The password for an encrypted container, by its identifier.

    The key is the identifier as eight upper-case hex digits, else "default".
    A key present with a value that is no str does not fall back to
    "default": a mistyped entry is reported rather than another password tried.
    """

    def __init__(self, passwords: Mapping[str, str]) -> None:
        self._passwords = passwords
        self.asked: List[str] = []

    def __call__(self, identifier: int) -> Optional[str]:
        key = f"{identifier:08X}"
        self.asked.append(key)
        if key in self._passwords:
            return self._passwords[key]
        if "default" in self._passwords:
            return self._passwords["default"]
        _log.warning("no password for the encrypted container %s (give one under that id or 'default')", key)
        return None

    def report_refusal(self) -> None:
        if self.asked:
            _log.warning("the password given for the encrypted container %s did not decrypt it", self.asked[-1])


def _password_lookup(passwords: Optional[Mapping[str, str]]) -> _PasswordLookup:
    if passwords is None:
        passwords = {}
    if not isinstance(passwords, collections.abc.Mapping):
        raise TypeError(f"passwords must be a dict of container ids to passwords, not {type(passwords).__name__}")
    return _PasswordLookup(passwords)


class MdfFile:
    """An opened MDF 4 bus-logging file: its messages, tables, times and metadata.

    ``data_source`` is a file name (``str``, ``bytes`` or any path-like object)
    or a binary file object; plain MDF 4 or inside compressed or encrypted
    "Generic File" containers. ``passwords`` maps a container's id (eight
    upper-case hex digits) or ``"default"`` to its password. ``cache_size`` is
    deprecated: it never had an effect, and passing it warns.

    Containers may unpack to ``max_unpacked_size`` bytes in all levels
    together (default 16 GiB) and to ``max_unpack_ratio`` times the size of
    the source (default 100; the first 16 MiB are allowed at any ratio);
    beyond either, RuntimeError "Could not decompress stream". The file's
    compressed (##DZ) blocks draw on the same ``max_unpacked_size``: when the
    lengths they state pass what the containers left of it, "Could not open
    stream as MDF". Unpacked
    payloads past ``spill_threshold`` bytes (default 256 MiB) go to an
    anonymous temporary file in ``temp_dir`` (default $TMPDIR or /tmp), which
    is gone when the MdfFile is closed.

    A source of another type raises ``TypeError``. A file that velquin
    refuses raises :class:`velquin.MdfError`: str() is a fixed message, the
    attributes ``reason`` and ``filename`` say why and of which file, and a
    note (shown in tracebacks) says both.

    A compressed block that does not inflate as it states loses the records
    in it, not those behind it; a file cut short loses the records behind
    the cut (a data group whose data lies behind it gives none). The loss is
    logged (warning) and shown in ``velquin info``. With ``strict=True`` such
    damage raises MdfError "The file is damaged" instead, its ``reason``
    naming the block.

    Use it as a context manager, or call :meth:`close`, to release the file at
    once; afterwards every method raises ``ValueError``.
    """

    __module__ = "velquin"
    _handle: Any = None
    _closed = False

    def __init__(
        self,
        data_source: Union[str, bytes, os.PathLike, io.IOBase],
        passwords: Optional[Mapping[str, str]] = None,
        cache_size: int = _CACHE_SIZE_NOT_GIVEN,
        *,
        max_unpacked_size: Optional[int] = None,
        max_unpack_ratio: Optional[int] = None,
        spill_threshold: Optional[int] = None,
        temp_dir: Union[str, os.PathLike, None] = None,
        strict: bool = False,
    ) -> None:
        if self._handle is not None or self._closed:
            raise RuntimeError("MdfFile is already initialised")
        from . import _extension

        lookup = _password_lookup(passwords)
        _check_cache_size(cache_size)
        source = _source_for_handle(data_source)
        try:
            self._handle = _extension.MdfFile(
                source, lookup, max_unpacked_size=max_unpacked_size, max_unpack_ratio=max_unpack_ratio,
                spill_threshold=spill_threshold, temp_dir=temp_dir)
        except _extension.MdfError as error:
            if str(error) == "Could not decrypt stream":
                lookup.report_refusal()
            raise _explained(error, _source_name(data_source))
        if strict:
            from ._strict import StrictHandle, refuse_damage

            try:
                refuse_damage(self._handle, _source_name(data_source))
            except Exception:
                self._handle._close()
                self._handle = None
                raise
            self._handle = StrictHandle(self._handle, _source_name(data_source))
        self._name = data_source if isinstance(data_source, (str, bytes, os.PathLike)) else None
        # Inflating attachments draws on the same limit as unpacking does.
        self._unpack_limit = _DEFAULT_UNPACK_LIMIT if max_unpacked_size is None else max_unpacked_size

    def _live(self) -> Any:
        handle = self._handle
        if handle is None:
            if self._closed:
                raise ValueError("I/O operation on closed MdfFile")
            raise RuntimeError("MdfFile object is not initialised (its __init__ did not run)")
        return handle

    # -- lifetime -----------------------------------------------------------

    def close(self) -> None:
        """Release the file (and its descriptor) now. Closing twice does nothing."""
        handle = self._handle
        if handle is not None:
            handle._close()
            self._handle = None
            self._closed = True

    @property
    def closed(self) -> bool:
        """True once :meth:`close` has run."""
        return self._closed

    def __enter__(self) -> "MdfFile":
        self._live()
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._closed else "open"
        source = getattr(self, "_name", None)
        name = f" {os.fsdecode(os.fspath(source))!r}" if source is not None else ""
        return f"<velquin.MdfFile{name} ({state})>"

    # -- messages -----------------------------------------------------------

    def get_iterator(
        self,
        message_types: Union[MessageTypes, str, int, Iterable[Union[MessageTypes, str, int]]] = EVERY_KIND,
        /,
        *,
        start: Any = None,
        end: Any = None,
        channels: Any = None,
        ids: Any = None,
    ) -> Iterator[Any]:
        """Every message of the selected kinds, in time order.

        ``message_types`` is a :class:`MessageTypes` member or a combination
        (``|``), the enumeration itself for all kinds, a kind's name
        (``"CAN_DataFrame"``), an int (numpy integers too) with the members'
        bits, or a list, tuple or set of members, names and ints; anything
        else raises ``TypeError``. Returns an iterator of
        :class:`BusMsgWrapper`; messages with equal times come in data-group
        order, then record order.

        ``start``, ``end``, ``channels`` and ``ids`` keep only the messages
        in [start, end), on those bus channels, with those identifiers: a
        datetime or pandas Timestamp (naive: UTC) or an int of nanoseconds
        since 1970 UTC is an absolute time, a float is seconds from the start
        of the file; ``ids`` may hold ``range`` objects. What they leave out
        is never made into Python objects.
        """
        kinds = core_kind_bits(message_types)
        handle = self._live()
        normalized = self._filters(start=start, end=end, channels=channels, ids=ids)
        if normalized is None:
            return handle.get_iterator(kinds)
        return handle.get_iterator(kinds, normalized)

    def _filters(self, **filters: Any) -> Any:
        """The filters in the form the core takes (see velquin/_filters.py), None for none."""
        if all(value is None for value in filters.values()):
            return None
        return normalize_filters(int(self._live()._start_time_ns()), **filters)

    # -- times --------------------------------------------------------------

    @property
    def start_time_ns(self) -> int:
        """The start of the measurement: nanoseconds since 1970-01-01 UTC (int)."""
        return int(self._live()._start_time_ns())

    @property
    def start_time(self) -> datetime.datetime:
        """The start of the measurement as an aware UTC datetime (to the microsecond)."""
        return _UNIX_EPOCH + datetime.timedelta(microseconds=self.start_time_ns // 1000)

    def get_first_measurement(self) -> float:
        """Absolute time of the earliest first message of the data groups, in
        nanoseconds since 1970-01-01 UTC, as a float (see
        :meth:`get_first_measurement_ns` for the exact value). Raises
        ``RuntimeError`` when no data group starts with a message."""
        return float(self._live().get_first_measurement())

    def get_first_measurement_ns(self) -> int:
        """Like :meth:`get_first_measurement`, but exact: an int of nanoseconds
        since 1970-01-01 UTC."""
        handle = self._live()
        first = handle._first_timestamp()
        if first is None:
            raise RuntimeError("No valid records in file")
        return int(handle._start_time_ns()) + round(first * 1e9)

    # -- metadata -----------------------------------------------------------

    def get_metadata(self) -> Dict[str, Dict[str, Union[str, bool]]]:
        """The named values of the header comment, by dotted path: each a dict
        of "name", "description", "read_only", "unit", "value_raw" and
        "value_type". Empty when the file has no usable header comment."""
        return dict(self._live().get_metadata())

    # -- tables -------------------------------------------------------------

    def _table(self, name: str, payload: str, method: Optional[str] = None, **filters: Any) -> Any:
        handle = self._live()
        try:
            import numpy  # noqa: F401
            import pandas  # noqa: F401
        except ImportError as error:
            raise ImportError(f"{name}() needs numpy and pandas: {_DATAFRAME_HINT}") from error
        make: Optional[Callable[..., Any]] = getattr(handle, method or name, None)
        if make is None:  # pandas arrived after velquin was imported
            raise ImportError(f"{name}() needs numpy and pandas before velquin is imported: {_DATAFRAME_HINT}")
        normalized = self._filters(**filters)
        if normalized is None:
            return make(payload=payload)
        return make(payload=payload, filter=normalized)

    def get_data_frame(self, *, payload: str = "list", start: Any = None, end: Any = None,
                       channels: Any = None, ids: Any = None) -> Any:
        """CAN and CAN FD data frames as a pandas DataFrame, one row per frame in
        time order, indexed by absolute UTC time ("TimeStamp"); columns
        BusChannel, ID, IDE, DLC, DataLength, Dir, EDL, ESI, BRS, DataBytes.
        ``payload`` says what a DataBytes cell holds: "list" (of ints),
        "bytes", or "arrow" (a pyarrow binary column; needs pyarrow).
        ``start``, ``end``, ``channels`` and ``ids`` filter the rows as
        :meth:`get_iterator` does. Raises ``ImportError`` without numpy and pandas."""
        return self._table("get_data_frame", payload, "get_data_frame_can", start=start, end=end,
                           channels=channels, ids=ids)

    def get_data_frame_can(self, *, payload: str = "list", start: Any = None, end: Any = None,
                           channels: Any = None, ids: Any = None) -> Any:
        """The same table as :meth:`get_data_frame` (``payload`` likewise)."""
        return self._table("get_data_frame_can", payload, start=start, end=end,
                           channels=channels, ids=ids)

    def get_data_frame_can_error(self, *, payload: str = "list", start: Any = None, end: Any = None,
                                 channels: Any = None, ids: Any = None) -> Any:
        """CAN error frames as a pandas DataFrame (columns BusChannel, ErrorType),
        indexed by absolute UTC time. Raises ``ImportError`` without numpy and pandas."""
        return self._table("get_data_frame_can_error", payload, start=start, end=end,
                           channels=channels, ids=ids)

    def get_data_frame_can_remote(self, *, payload: str = "list", start: Any = None, end: Any = None,
                                  channels: Any = None, ids: Any = None) -> Any:
        """CAN remote frames as a pandas DataFrame (columns BusChannel, ID, IDE,
        DLC, DataLength, Dir), indexed by absolute UTC time. Raises
        ``ImportError`` without numpy and pandas."""
        return self._table("get_data_frame_can_remote", payload, start=start, end=end,
                           channels=channels, ids=ids)

    def get_data_frame_lin(self, *, payload: str = "list", start: Any = None, end: Any = None,
                           channels: Any = None, ids: Any = None) -> Any:
        """LIN frames as a pandas DataFrame (columns BusChannel, ID,
        ReceivedDataBytesCount, DataLength, Dir, DataBytes), indexed by absolute
        UTC time; ``payload`` as for :meth:`get_data_frame`. Raises
        ``ImportError`` without numpy and pandas."""
        return self._table("get_data_frame_lin", payload, start=start, end=end,
                           channels=channels, ids=ids)

    def bus_statistics(self, **options: Any) -> Any:
        """Statistics of the traffic: :class:`velquin.BusStatistics` with pandas tables
        per bus, channel and kind, identifier, gap, file and time bin. Filters:
        ``kinds`` (MessageTypes or names), ``start``/``end`` (ns since 1970, datetimes),
        ``channels``, ``ids``. Bus load: ``bitrate``, ``data_bitrate``, ``lin_bitrate``
        (default 500 k, 2 M, 19200 bit/s) and ``bitrates`` ({channel: rate or (rate,
        data rate)}). ``gap_threshold`` (s, default 1), ``max_bins`` (default 1000),
        ``database`` (as for :meth:`get_signals`) names the identifiers. See
        velquin/_statistics.py for how the estimates are made; needs numpy and pandas."""
        from ._statistics import StatisticsOptions, statistics_of

        source = getattr(self, "_name", None)
        name = os.fsdecode(os.fspath(source)) if source is not None else None
        return statistics_of(self, StatisticsOptions.of(**options), name)

    def get_signals(self, database: Any = None, *, decode_choices: bool = False, j1939: bool = False) -> Any:
        """Physical values of the CAN signals in the file, decoded with CAN
        databases: ``{message name: pandas.DataFrame}``. See
        :func:`velquin.signals.get_signals` for the arguments; needs numpy,
        pandas and cantools."""
        from .signals import get_signals

        self._live()
        return get_signals(self, database, decode_choices=decode_choices, j1939=j1939)

    def get_attachments(self) -> List[Any]:
        """The files attached to the MDF file, in file order: a list of
        :class:`velquin.Attachment`, embedded ones inflated and checked against
        their MD5; ``data`` is None for an attachment naming an external file.
        Raises :class:`velquin.MdfError` for an embedded one that does not check out."""
        from . import MdfError
        from ._attachments import get_attachments

        try:
            return get_attachments(self._live(), self._unpack_limit)
        except MdfError as error:
            raise _explained(error, _source_name(self._name))

    # -- Arrow --------------------------------------------------------------

    def _arrow_capsule(self, kinds: Any, batch_rows: int = 65536, **filters: Any) -> Any:
        from ._arrow import stream_capsule

        normalized = self._filters(**filters)
        return stream_capsule(self._live(), kinds, normalized, batch_rows)

    def to_arrow(
        self, kinds: Any = MessageTypes.CAN_DataFrame, *, start: Any = None, end: Any = None,
        channels: Any = None, ids: Any = None,
    ) -> Any:
        """The messages of the kinds as a ``pyarrow.Table``, in time order.

        ``kinds``: a :class:`MessageTypes` member or combination, an int of
        their bits, a kind name or a list of names (default CAN data frames).
        Columns: "TimeStamp" (timestamp[ns, tz=UTC], exact), with several
        kinds a "Kind" dictionary column, then the kinds' columns as the
        DataFrames name them ("DataBytes" binary); a field a row's kind
        lacks is null. ``start`` (included) and ``end`` (not included): a
        datetime (naive is UTC), int ns since 1970 UTC, or float seconds from
        the start of the file; ``channels`` and ``ids``: an int or several.
        Needs pyarrow."""
        from ._arrow import record_batch_reader

        capsule = self._arrow_capsule(kinds, start=start, end=end, channels=channels, ids=ids)
        return record_batch_reader(capsule).read_all()

    def iter_batches(
        self, kinds: Any = MessageTypes.CAN_DataFrame, *, start: Any = None, end: Any = None,
        channels: Any = None, ids: Any = None, batch_rows: int = 65536,
    ) -> Any:
        """The rows of :meth:`to_arrow` as a ``pyarrow.RecordBatchReader`` of
        batches of at most ``batch_rows`` rows, decoded as they are read:
        memory stays bounded by the batch size. Needs pyarrow."""
        from ._arrow import record_batch_reader

        capsule = self._arrow_capsule(kinds, start=start, end=end, channels=channels, ids=ids,
                                      batch_rows=batch_rows)
        return record_batch_reader(capsule)

    def __arrow_c_stream__(self, requested_schema: Any = None) -> Any:
        """The CAN data frames of :meth:`to_arrow` as an Arrow C stream
        (PyCapsule interface), for ``pyarrow.table(mdf)``,
        ``polars.DataFrame(mdf)`` or ``duckdb.sql("... from mdf")``. A
        requested schema is not applied: the stream keeps its own."""
        return self._arrow_capsule(MessageTypes.CAN_DataFrame)

    def to_polars(
        self, kinds: Any = MessageTypes.CAN_DataFrame, *, start: Any = None, end: Any = None,
        channels: Any = None, ids: Any = None,
    ) -> Any:
        """The rows of :meth:`to_arrow` as a ``polars.DataFrame``; needs polars."""
        from ._arrow import polars_frame

        return polars_frame(self._arrow_capsule(kinds, start=start, end=end, channels=channels, ids=ids))

    # -- for velquin.finalize and the command line -------------------------

    def _finalize_into(self, path: str) -> None:
        self._live()._finalize_into(path)

    def _summary(self) -> Dict[str, Any]:
        return dict(self._live()._summary())

    def _decode_notes(self) -> List[List[str]]:
        # Per data group, why its records (or some of them) give no message.
        return list(self._live()._decode_notes())
