import os
from typing import Any, Iterable, Literal, Mapping, Optional, Union

import cantools.database.can
import dask.dataframe
from typing_extensions import TypeAlias

from velquin import MessageTypes

__all__ = ["read_data_frame", "read_signals"]

_Path: TypeAlias = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
_KindName: TypeAlias = Literal["CAN_DataFrame", "CAN_RemoteFrame", "CAN_ErrorFrame", "LIN_Frame"]
_Database: TypeAlias = Union[str, os.PathLike[str], cantools.database.can.Database]
_Databases: TypeAlias = Union[_Database, list[_Database], tuple[_Database, ...]]

def read_data_frame(
    sources_or_glob: Union[_Path, Iterable[_Path]],
    kind: Union[_KindName, MessageTypes, Iterable[Union[_KindName, MessageTypes]]] = ...,
    *,
    passwords: Optional[Mapping[str, str]] = ...,
    payload: Literal["list", "bytes", "arrow"] = ...,
    blocksize: Union[int, str, None] = ...,
    max_unpacked_size: Optional[int] = ...,
    max_unpack_ratio: Optional[int] = ...,
    spill_threshold: Optional[int] = ...,
    temp_dir: Union[str, os.PathLike[str], None] = ...,
    start: Any = ...,
    end: Any = ...,
    channels: Any = ...,
    ids: Any = ...,
) -> dask.dataframe.DataFrame:
    """A Dask DataFrame of the rows of every file; a partition holds files of about blocksize bytes."""

def read_signals(
    sources_or_glob: Union[_Path, Iterable[_Path]],
    database: Union[_Databases, Mapping[int, _Databases]],
    *,
    decode_choices: bool = ...,
    j1939: bool = ...,
    passwords: Optional[Mapping[str, str]] = ...,
    max_unpacked_size: Optional[int] = ...,
    max_unpack_ratio: Optional[int] = ...,
    spill_threshold: Optional[int] = ...,
    temp_dir: Union[str, os.PathLike[str], None] = ...,
) -> dict[str, dask.dataframe.DataFrame]:
    """Signals of every file as Dask DataFrames: {message name: DataFrame}, one partition per file."""
