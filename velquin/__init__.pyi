import enum
import io
import pathlib
from typing import Any, Iterator, Optional, Union

library_path: str

class MessageTypes(enum.IntFlag):
    CAN_DataFrame = 1
    CAN_RemoteFrame = 2
    CAN_ErrorFrame = 4
    LIN_Frame = 8

class BusMsgWrapper:
    """One bus message: time stamp (seconds from the start of the measurement), identifier, payload."""

    @property
    def timestamp(self) -> float: ...
    @property
    def id(self) -> int: ...
    @property
    def data(self) -> bytes: ...
    def __lt__(self, other: BusMsgWrapper) -> bool: ...
    def __le__(self, other: BusMsgWrapper) -> bool: ...
    def __gt__(self, other: BusMsgWrapper) -> bool: ...
    def __ge__(self, other: BusMsgWrapper) -> bool: ...

class MdfError(RuntimeError):
    """A file or container velquin refuses; str() is the fixed message."""

    reason: str
    """Why: the block, its file offset and the cause."""

class MdfFile:
    """Read-only representation of a MDF file containing bus logging data."""

    def __init__(
        self,
        data_source: Union[str, pathlib.Path, io.IOBase],
        passwords: Optional[dict[str, str]] = ...,
        cache_size: int = ...,
        *,
        max_unpacked_size: Optional[int] = ...,
        max_unpack_ratio: Optional[int] = ...,
        spill_threshold: Optional[int] = ...,
        temp_dir: Optional[Union[str, pathlib.Path]] = ...,
    ) -> None:
        """Opens an MDF file, plain or inside (possibly nested) containers.

        Containers may unpack to ``max_unpacked_size`` bytes in all levels
        together (default 16 GiB) and to ``max_unpack_ratio`` times the size of
        the source (default 100; the first 16 MiB are allowed at any ratio);
        beyond either, RuntimeError "Could not decompress stream". Unpacked
        payloads past ``spill_threshold`` bytes (default 256 MiB) go to an
        anonymous temporary file in ``temp_dir`` (default $TMPDIR or /tmp),
        which is gone when the MdfFile is.
        """
    def get_iterator(self, message_types: Union[MessageTypes, int] = ..., /) -> Iterator[BusMsgWrapper]:
        """Every message of the selected kinds (all by default), in time order."""
    def get_metadata(self) -> dict[str, dict[str, Union[str, bool]]]:
        """Named values of the header comment, by dotted path."""
    def get_first_measurement(self) -> float:
        """Absolute time of the earliest first message, in nanoseconds since 1970-01-01 UTC."""
    def get_signals(
        self,
        database: Any = ...,
        *,
        decode_choices: bool = ...,
        j1939: bool = ...,
    ) -> dict[str, Any]:
        """Physical values of the CAN signals, decoded with CAN databases: {message name: pandas.DataFrame}.

        database: a path or list of paths (.dbc, .arxml, .kcd, .sym), a cantools Database,
        a mapping from bus channel to these, or None for the databases attached to the file.
        """
