import dataclasses
import datetime
import enum
import io
import os
from types import ModuleType, TracebackType
from typing import Any, Iterable, Iterator, Literal, Mapping, NamedTuple, Optional, TypedDict, Union, type_check_only

import can
import cantools.database.can
import pandas
import polars
import pyarrow
from typing_extensions import TypeAlias, disjoint_base

__all__ = [
    "Attachment",
    "BusMsgWrapper",
    "BusStatistics",
    "FramesLeftOut",
    "MdfError",
    "MdfFile",
    "MdfWriter",
    "MessageTypes",
    "bus_statistics",
    "convert",
    "export",
    "finalize",
    "read_arrow",
    "read_data_frame",
    "read_signals",
    "write_mdf",
    "__version__",
]

_Source: TypeAlias = Union[str, bytes, os.PathLike[str], os.PathLike[bytes], io.IOBase]
_Path: TypeAlias = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
_Payload: TypeAlias = Literal["list", "bytes", "arrow"]
_Database: TypeAlias = Union[str, os.PathLike[str], cantools.database.can.Database]
_Databases: TypeAlias = Union[_Database, list[_Database], tuple[_Database, ...]]
_KindName: TypeAlias = Literal["CAN_DataFrame", "CAN_RemoteFrame", "CAN_ErrorFrame", "LIN_Frame"]
_Time: TypeAlias = Union[datetime.datetime, pandas.Timestamp, int, float, None]
_Channels: TypeAlias = Union[int, Iterable[int], None]
_Ids: TypeAlias = Union[int, range, Iterable[Union[int, range]], None]
_KindSelection: TypeAlias = Union[MessageTypes, _KindName, int]
_Kinds: TypeAlias = Union[MessageTypes, type[MessageTypes], int, _KindName, Iterable[Union[MessageTypes, int, _KindName]]]

library_path: str
_extension: ModuleType
__version__: str

class MessageTypes(enum.IntFlag):
    CAN_DataFrame = 1
    CAN_RemoteFrame = 2
    CAN_ErrorFrame = 4
    LIN_Frame = 8

@disjoint_base
class BusMsgWrapper:
    """One bus message with python-can's attribute names; equal by content, ordered by time."""

    @property
    def timestamp(self) -> float:
        """Seconds from the start of the measurement."""
    @property
    def timestamp_ns(self) -> Optional[int]:
        """The absolute time in nanoseconds since 1970-01-01 UTC; None when timestamp is not finite."""
    @property
    def id(self) -> int: ...
    @property
    def arbitration_id(self) -> int: ...
    @property
    def data(self) -> bytes: ...
    @property
    def dlc(self) -> int: ...
    @property
    def is_extended_id(self) -> bool: ...
    @property
    def is_remote_frame(self) -> bool: ...
    @property
    def is_error_frame(self) -> bool: ...
    @property
    def is_fd(self) -> bool: ...
    @property
    def bitrate_switch(self) -> bool: ...
    @property
    def error_state_indicator(self) -> bool: ...
    @property
    def is_rx(self) -> bool: ...
    @property
    def channel(self) -> int: ...
    @property
    def kind(self) -> MessageTypes: ...
    @property
    def error_type(self) -> Optional[int]: ...
    def to_can_message(self) -> can.Message:
        """The message as a can.Message with the absolute time; needs python-can."""
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...
    def __lt__(self, other: BusMsgWrapper, /) -> bool: ...
    def __le__(self, other: BusMsgWrapper, /) -> bool: ...
    def __gt__(self, other: BusMsgWrapper, /) -> bool: ...
    def __ge__(self, other: BusMsgWrapper, /) -> bool: ...
    def __reduce__(self) -> tuple[type[BusMsgWrapper], tuple[()], tuple[Any, ...]]: ...
    def __setstate__(self, state: tuple[Any, ...], /) -> None: ...

class MdfError(RuntimeError):
    """A file or container velquin refuses; str() is the fixed message."""

    reason: str
    """Why: the block, its file offset and the cause."""
    filename: Optional[str]
    """The file refused, as given; None for a source that names no file."""

class Attachment(NamedTuple):
    """A file attached to the MDF file; data is None when it is not embedded."""

    file_name: str
    mime_type: Optional[str]
    comment: Optional[str]
    embedded: bool
    data: Optional[bytes]

@type_check_only
class _MetadataEntry(TypedDict):
    """One named value of the header comment; value_raw is its text as written."""

    name: str
    description: str
    read_only: bool
    unit: str
    value_raw: str
    value_type: str

class MdfFile:
    """Read-only representation of a MDF file containing bus logging data."""

    def __init__(
        self,
        data_source: _Source,
        passwords: Optional[Mapping[str, str]] = ...,
        cache_size: int = ...,
        *,
        max_unpacked_size: Optional[int] = ...,
        max_unpack_ratio: Optional[int] = ...,
        spill_threshold: Optional[int] = ...,
        temp_dir: Union[str, os.PathLike[str], None] = ...,
        strict: bool = ...,
    ) -> None:
        """Opens an MDF file, plain or inside (possibly nested) containers.

        Containers may unpack to ``max_unpacked_size`` bytes in all levels
        together (default 16 GiB) and to ``max_unpack_ratio`` times the size of
        the source (default 100; the first 16 MiB are allowed at any ratio);
        beyond either, RuntimeError "Could not decompress stream". Unpacked
        payloads past ``spill_threshold`` bytes (default 256 MiB) go to an
        anonymous temporary file in ``temp_dir`` (default $TMPDIR or /tmp),
        which is gone when the MdfFile is. With ``strict`` true, damage
        that reading would step over (a compressed block that does not
        inflate as it states) raises MdfError "The file is damaged" instead.
        """
    def get_iterator(
        self,
        message_types: Union[_KindSelection, type[MessageTypes], Iterable[_KindSelection]] = ...,
        /,
        *,
        start: _Time = ...,
        end: _Time = ...,
        channels: _Channels = ...,
        ids: _Ids = ...,
    ) -> Iterator[BusMsgWrapper]:
        """Every message of the selected kinds (all by default), in time order."""
    def get_metadata(self) -> dict[str, _MetadataEntry]:
        """Named values of the header comment, by dotted path."""
    def get_first_measurement(self) -> float:
        """Absolute time of the earliest first message, in nanoseconds since 1970-01-01 UTC."""
    def get_first_measurement_ns(self) -> int:
        """The same time exactly, as an int of nanoseconds."""
    @property
    def start_time_ns(self) -> int: ...
    @property
    def start_time(self) -> datetime.datetime: ...
    @property
    def closed(self) -> bool: ...
    def close(self) -> None: ...
    def __enter__(self) -> MdfFile: ...
    def __exit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None: ...
    def get_data_frame(
        self, *, payload: _Payload = ..., start: _Time = ..., end: _Time = ..., channels: _Channels = ..., ids: _Ids = ...
    ) -> pandas.DataFrame: ...
    def get_data_frame_can(
        self, *, payload: _Payload = ..., start: _Time = ..., end: _Time = ..., channels: _Channels = ..., ids: _Ids = ...
    ) -> pandas.DataFrame: ...
    def get_data_frame_can_error(
        self, *, payload: _Payload = ..., start: _Time = ..., end: _Time = ..., channels: _Channels = ..., ids: _Ids = ...
    ) -> pandas.DataFrame: ...
    def get_data_frame_can_remote(
        self, *, payload: _Payload = ..., start: _Time = ..., end: _Time = ..., channels: _Channels = ..., ids: _Ids = ...
    ) -> pandas.DataFrame: ...
    def get_data_frame_lin(
        self, *, payload: _Payload = ..., start: _Time = ..., end: _Time = ..., channels: _Channels = ..., ids: _Ids = ...
    ) -> pandas.DataFrame: ...
    def get_attachments(self) -> list[Attachment]:
        """The attached files in file order, embedded ones inflated and checked."""
    def bus_statistics(self, **options: Any) -> BusStatistics:
        """Statistics of the traffic: per bus, channel and kind, identifier, gap, file and time bin."""
    def to_arrow(
        self, kinds: _Kinds = ..., *, start: _Time = ..., end: _Time = ...,
        channels: _Channels = ..., ids: _Ids = ...,
    ) -> pyarrow.Table:
        """The messages of the kinds (CAN data frames by default) as a pyarrow.Table in time order."""
    def iter_batches(
        self, kinds: _Kinds = ..., *, start: _Time = ..., end: _Time = ...,
        channels: _Channels = ..., ids: _Ids = ..., batch_rows: int = ...,
    ) -> pyarrow.RecordBatchReader:
        """The rows of to_arrow, streamed in batches of at most batch_rows rows."""
    def to_polars(
        self, kinds: _Kinds = ..., *, start: _Time = ..., end: _Time = ...,
        channels: _Channels = ..., ids: _Ids = ...,
    ) -> polars.DataFrame:
        """The rows of to_arrow as a polars.DataFrame."""
    def __arrow_c_stream__(self, requested_schema: Any = ...) -> Any:
        """The CAN data frames as an Arrow C stream (PyCapsule interface)."""
    def get_signals(
        self,
        database: Union[_Databases, Mapping[int, _Databases], None] = ...,
        *,
        decode_choices: bool = ...,
        j1939: bool = ...,
    ) -> dict[str, pandas.DataFrame]:
        """Physical values of the CAN signals, decoded with CAN databases: {message name: pandas.DataFrame}.

        database: a path or list of paths (.dbc, .arxml, .kcd, .sym), a cantools Database,
        a mapping from bus channel to these, or None for the databases attached to the file.
        """

def finalize(
    data_source: _Source,
    destination: Union[str, os.PathLike[str]],
    passwords: Optional[Mapping[str, str]] = ...,
    *,
    max_unpacked_size: Optional[int] = ...,
    max_unpack_ratio: Optional[int] = ...,
    spill_threshold: Optional[int] = ...,
    temp_dir: Union[str, os.PathLike[str], None] = ...,
    strict: bool = ...,
) -> None:
    """Finalize and sort an MDF file and write it to destination."""

def export(
    sources: Union[_Path, Iterable[_Path]],
    destination: Union[str, os.PathLike[str]],
    format: Optional[Literal["parquet", "csv", "asc", "blf", "log", "trc", "mf4"]] = ...,
    *,
    kinds: Optional[_Kinds] = ...,
    passwords: Optional[Mapping[str, str]] = ...,
    progress: bool = ...,
    strict: bool = ...,
    start: _Time = ...,
    end: _Time = ...,
    channels: _Channels = ...,
    ids: _Ids = ...,
    max_unpacked_size: Optional[int] = ...,
    max_unpack_ratio: Optional[int] = ...,
    spill_threshold: Optional[int] = ...,
    temp_dir: Union[str, os.PathLike[str], None] = ...,
) -> None:
    """Writes the messages of all the sources (paths or glob patterns), in time order, to one file."""

class FramesLeftOut(UserWarning):
    """An export wrote fewer frames than it read: the format cannot hold some kinds."""

@dataclasses.dataclass
class BusStatistics:
    """Bus statistics as pandas tables (see MdfFile.bus_statistics)."""

    buses: pandas.DataFrame
    channels: pandas.DataFrame
    identifiers: pandas.DataFrame
    gaps: pandas.DataFrame
    files: pandas.DataFrame
    bins: pandas.DataFrame
    error_bins: pandas.DataFrame
    dlcs: pandas.DataFrame
    data_lengths: pandas.DataFrame
    unknown_identifiers: Optional[pandas.DataFrame] = ...
    messages_not_seen: Optional[pandas.DataFrame] = ...

def bus_statistics(
    sources: Union[_Path, Iterable[_Path]],
    *,
    passwords: Optional[Mapping[str, str]] = ...,
    workers: Optional[int] = ...,
    **options: Any,
) -> BusStatistics:
    """The bus statistics of many files (paths or glob patterns), read in threads, with a "Source" column."""

def read_data_frame(
    sources: Union[_Path, Iterable[_Path]],
    kind: Union[_KindName, MessageTypes, Iterable[Union[_KindName, MessageTypes]]] = ...,
    *,
    passwords: Optional[Mapping[str, str]] = ...,
    payload: _Payload = ...,
    workers: Optional[int] = ...,
    progress: bool = ...,
    max_unpacked_size: Optional[int] = ...,
    max_unpack_ratio: Optional[int] = ...,
    spill_threshold: Optional[int] = ...,
    temp_dir: Union[str, os.PathLike[str], None] = ...,
    start: _Time = ...,
    end: _Time = ...,
    channels: _Channels = ...,
    ids: _Ids = ...,
) -> pandas.DataFrame:
    """The rows of all the files (paths or glob patterns) as one DataFrame in time order, with a "Source" column."""

def read_arrow(
    sources: Union[_Path, Iterable[_Path]],
    kinds: Union[_KindName, MessageTypes, Iterable[Union[_KindName, MessageTypes]]] = ...,
    *,
    passwords: Optional[Mapping[str, str]] = ...,
    workers: Optional[int] = ...,
    start: _Time = ...,
    end: _Time = ...,
    channels: _Channels = ...,
    ids: _Ids = ...,
    max_unpacked_size: Optional[int] = ...,
    max_unpack_ratio: Optional[int] = ...,
    spill_threshold: Optional[int] = ...,
    temp_dir: Union[str, os.PathLike[str], None] = ...,
) -> Any:
    """The messages of every file (paths or glob patterns) as one pyarrow.Table in time order, with a "Source" column."""

def read_signals(
    sources: Union[_Path, Iterable[_Path]],
    database: Union[_Databases, Mapping[int, _Databases], None] = ...,
    *,
    decode_choices: bool = ...,
    j1939: bool = ...,
    passwords: Optional[Mapping[str, str]] = ...,
    workers: Optional[int] = ...,
    max_unpacked_size: Optional[int] = ...,
    max_unpack_ratio: Optional[int] = ...,
    spill_threshold: Optional[int] = ...,
    temp_dir: Union[str, os.PathLike[str], None] = ...,
) -> dict[str, pandas.DataFrame]:
    """Signals of every file (paths or glob patterns), decoded as get_signals does, each message's rows in time order with a "Source" column."""

_Frames: TypeAlias = Any  # a pandas DataFrame, a pyarrow Table or RecordBatch, or an iterable of those or of can.Message
_Metadata: TypeAlias = Union[str, Mapping[str, Any], None]

class MdfWriter:
    """An MDF 4 bus log written as frames arrive (in time order); in place when it closes."""

    def __init__(
        self,
        path: Union[str, os.PathLike[str]],
        *,
        compress: bool = ...,
        metadata: _Metadata = ...,
        start_time: Union[datetime.datetime, int, None] = ...,
        sources: Iterable[_Path] = ...,
        time_zone_minutes: Optional[int] = ...,
        daylight_saving_minutes: Optional[int] = ...,
    ) -> None: ...
    @property
    def frame_count(self) -> int: ...
    def write(self, message: Union[can.Message, BusMsgWrapper]) -> None: ...
    def write_batch(self, batch: Any) -> None: ...
    def flush(self) -> None: ...
    def close(self) -> None: ...
    def __enter__(self) -> "MdfWriter": ...
    def __exit__(
        self, kind: Optional[type[BaseException]], error: Optional[BaseException], traceback: Optional[TracebackType]
    ) -> Literal[False]: ...

def write_mdf(
    path: Union[str, os.PathLike[str]],
    frames: _Frames,
    *,
    compress: bool = ...,
    metadata: _Metadata = ...,
    start_time: Union[datetime.datetime, int, None] = ...,
) -> int:
    """Writes frames to an MDF 4 bus log; returns how many were written."""

def convert(
    sources: Union[_Path, Iterable[_Path]],
    destination: Union[str, os.PathLike[str]],
    *,
    compress: bool = ...,
    start: _Time = ...,
    end: _Time = ...,
    channels: _Channels = ...,
    ids: _Ids = ...,
    kinds: Optional[_Kinds] = ...,
    passwords: Optional[Mapping[str, str]] = ...,
    progress: bool = ...,
    max_unpacked_size: Optional[int] = ...,
    metadata: _Metadata = ...,
) -> int:
    """MDF files and ASC, BLF, TRC and candump logs merged in time order into one MDF 4 file."""
