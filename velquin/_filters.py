"""Filters at read time: which messages a read keeps, in the one form the core takes.

``start`` and ``end`` bound the time, ``start`` included and ``end`` not:

* a ``datetime.datetime`` or ``pandas.Timestamp`` is an absolute time (a naive one is
  taken as UTC; a Timestamp keeps its nanoseconds);
* an ``int`` is absolute: nanoseconds since 1970-01-01 UTC;
* a ``float`` is seconds from the start of the file, as ``message.timestamp`` counts.

``channels`` is a bus channel, a ``range`` or an iterable of them (0 to 255); ``ids`` an identifier, a
``range`` of them or an iterable of both (without the extended-id flag). A message is kept
when it passes every filter given; a time stamp that is no number passes no time bound.
"""

import argparse
import datetime
import operator
import re
from typing import Any, Dict, Iterable, List, Optional, Tuple

_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
_MAX_ID = 0xFFFFFFFF

#: The keyword arguments every filtering read takes.
FILTER_KEYWORDS = ("start", "end", "channels", "ids")


def _absolute_ns(value: Any) -> Optional[int]:
    """An absolute time as nanoseconds since 1970 UTC, or None when it is no absolute time."""
    if isinstance(value, datetime.datetime):
        if hasattr(value, "nanosecond") and hasattr(value, "value"):
            return int(value.value)  # a pandas.Timestamp: its nanoseconds, a naive one as UTC
        if value.tzinfo is None or value.utcoffset() is None:
            value = value.replace(tzinfo=datetime.timezone.utc)
        delta = value - _EPOCH
        return ((delta.days * 86_400 + delta.seconds) * 1_000_000 + delta.microseconds) * 1000
    if type(value).__name__ == "datetime64":  # numpy, without importing it
        return int(value.astype("datetime64[ns]").astype("int64"))
    return None


def _offset_ns(value: Any, start_ns: int, name: str) -> Optional[int]:
    """A time bound as the core takes it: nanoseconds from the start of the measurement."""
    if value is None:
        return None
    absolute = _absolute_ns(value)
    if absolute is not None:
        return absolute - start_ns
    if isinstance(value, bool):
        raise TypeError(f"{name} must be a datetime, an int of nanoseconds or a float of seconds")
    if isinstance(value, float):
        if value != value or value in (float("inf"), float("-inf")):
            raise ValueError(f"{name} must be a finite number of seconds")
        return round(value * 1e9)
    try:
        return operator.index(value) - start_ns
    except TypeError:
        raise TypeError(f"{name} must be a datetime, an int of nanoseconds or a float of seconds") from None


def _items(value: Any) -> Iterable[Any]:
    if isinstance(value, (range, str, bytes)) or not hasattr(value, "__iter__"):
        return (value,)
    return value


def _integer(value: Any, name: str) -> int:
    if isinstance(value, bool):
        raise TypeError(f"{name} must be ints")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be ints") from None


def _channels(value: Any) -> Optional[Tuple[int, ...]]:
    if value is None:
        return None
    channels = set()
    for item in _items(value):
        for channel in (item if isinstance(item, range) else (_integer(item, "channels"),)):
            if not 0 <= channel <= 255:
                raise ValueError(f"a bus channel is 0 to 255, not {channel}")
            channels.add(channel)
    return tuple(sorted(channels))


def _id_ranges(value: Any) -> Optional[Tuple[Tuple[int, int], ...]]:
    """Sorted, merged inclusive ranges (first, last)."""
    if value is None:
        return None
    ranges: List[Tuple[int, int]] = []
    for item in _items(value):
        if isinstance(item, range):
            if item.step == 1:
                if len(item):
                    ranges.append((item.start, item.stop - 1))
            else:
                ranges.extend((number, number) for number in item)
        else:
            number = _integer(item, "ids")
            ranges.append((number, number))
    for first, last in ranges:
        if first < 0 or last > _MAX_ID:
            raise ValueError(f"an identifier is 0 to 0x{_MAX_ID:X}")
    merged: List[Tuple[int, int]] = []
    for first, last in sorted(ranges):
        if merged and first <= merged[-1][1] + 1:
            merged[-1] = (merged[-1][0], max(merged[-1][1], last))
        else:
            merged.append((first, last))
    return tuple(merged)


def normalize_filters(start_ns: int, *, start: Any = None, end: Any = None, channels: Any = None,
                      ids: Any = None) -> Optional[Tuple[Any, Any, Any, Any]]:
    """The filters as the core takes them, for a file whose measurement starts at start_ns:
    (start, end) as nanoseconds from that start (None: unbounded), the channels as a sorted
    tuple and the identifiers as sorted inclusive (first, last) ranges (None: every one).
    None when nothing is filtered. Raises TypeError or ValueError for a filter it cannot
    read."""
    normalized = (_offset_ns(start, start_ns, "start"), _offset_ns(end, start_ns, "end"),
                  _channels(channels), _id_ranges(ids))
    if normalized == (None, None, None, None):
        return None
    return normalized


def filter_keywords(options: Dict[str, Any]) -> Dict[str, Any]:
    """The filter keywords among a call's keyword arguments (those given, not None)."""
    return {name: options[name] for name in FILTER_KEYWORDS if options.get(name) is not None}


# -- the command line ----------------------------------------------------------------------

_NUMBER = r"(?:0[xX][0-9a-fA-F]+|\d+)"


def _cli_time(text: str) -> Any:
    """--start/--end: an ISO date and time (naive: UTC), an int of nanoseconds since 1970
    UTC, or seconds from the start of the file with a decimal point ("12.5")."""
    text = text.strip()
    if re.fullmatch(r"[+-]?\d+", text):
        return int(text)
    if re.fullmatch(r"[+-]?(\d+\.\d*|\.\d+)([eE][+-]?\d+)?|[+-]?\d+[eE][+-]?\d+", text):
        return float(text)
    try:
        return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"{text!r} is no time: give an ISO date and time, nanoseconds since 1970 or "
            "seconds from the start of the file (with a decimal point)") from None


def _cli_channels(text: str) -> List[int]:
    try:
        return [int(part, 0) for part in text.split(",") if part.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is no list of bus channels") from None


def _cli_ids(text: str) -> List[Any]:
    """--id: identifiers (decimal or 0x hex) and inclusive ranges FIRST-LAST, comma separated."""
    ids: List[Any] = []
    for part in (part.strip() for part in text.split(",")):
        if not part:
            continue
        match = re.fullmatch(rf"({_NUMBER})(?:\s*-\s*({_NUMBER}))?", part)
        if not match:
            raise argparse.ArgumentTypeError(f"{part!r} is no identifier or range FIRST-LAST")
        first = int(match.group(1), 0)
        last = int(match.group(2), 0) if match.group(2) else first
        if last < first:
            raise argparse.ArgumentTypeError(f"{part!r}: the range ends before it starts")
        ids.append(range(first, last + 1))
    return ids


def add_filter_arguments(parser: argparse.ArgumentParser) -> None:
    """--start, --end, --channel and --id (both repeatable, or comma separated)."""
    parser.add_argument("--start", type=_cli_time, default=None,
                        help="keep messages from this time on: ISO date and time (naive: UTC), "
                             "nanoseconds since 1970 UTC, or seconds from the start of the file "
                             "(with a decimal point)")
    parser.add_argument("--end", type=_cli_time, default=None,
                        help="keep messages before this time (as --start)")
    parser.add_argument("--channel", type=_cli_channels, action="append", default=None,
                        help="keep these bus channels (repeatable, or comma separated)")
    parser.add_argument("--id", type=_cli_ids, action="append", default=None,
                        help="keep these identifiers: decimal or 0x hex, ranges FIRST-LAST "
                             "(repeatable, or comma separated)")


def filters_from_arguments(arguments: argparse.Namespace) -> Dict[str, Any]:
    """The keyword arguments (start, end, channels, ids) that add_filter_arguments' options
    give, for get_iterator, the get_data_frame methods or read_data_frame."""
    options: Dict[str, Any] = {"start": arguments.start, "end": arguments.end}
    if arguments.channel is not None:
        options["channels"] = [channel for group in arguments.channel for channel in group]
    if arguments.id is not None:
        options["ids"] = [ids for group in arguments.id for ids in group]
    return filter_keywords(options)
