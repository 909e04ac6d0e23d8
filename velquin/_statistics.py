"""Bus statistics: which buses carried what, how often, how loaded, and where they fell silent.

The reading core gathers everything in one pass over a file's frames in time order
(memory bounded by the number of distinct identifiers); this module checks the
arguments and makes pandas tables of what the core returns.

Bus load is an estimate: each frame's time on the bus follows from the CAN, CAN FD
or LIN frame format at the bit rates given, with the worst case of stuff bits (one
after every four bits of the stuffed part of a CAN frame), so it is an upper
estimate; error frames count their flag, delimiter and intermission only. The
median period is the median of a uniform random sample of 256 of an identifier's
gaps (reservoir sampling; exact for up to 257 frames, reproducible); jitter is the standard deviation of all the gaps
between an identifier's frames.
"""

import concurrent.futures
import dataclasses
import numbers
import os
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

from ._filters import filter_keywords, normalize_filters
from ._selection import EVERY_KIND, MessageTypes, core_kind_bits, selected_kinds

#: Default bit rates (bit/s): classic CAN and the CAN FD arbitration phase, the CAN FD
#: data phase of frames that switch their bit rate, and LIN.
BITRATE = 500_000
DATA_BITRATE = 2_000_000
LIN_BITRATE = 19_200

#: A gap is a silence longer than this (seconds) and than GAP_BUSY_FACTOR times the
#: median time between frames of its bus.
GAP_THRESHOLD = 1.0
GAP_BUSY_FACTOR = 10.0

#: The most time bins per series one may ask for: each costs 16 bytes per bus channel and kind.
MAX_BINS = 1_000_000

#: Names of the error types that CAN error frames log (1 to 5); 0 is any other.
ERROR_TYPES = ("OtherErrors", "BitErrors", "FormErrors", "StuffErrors", "CrcErrors", "AckErrors")

_KIND_OF_TYPE = {1: "CAN_DataFrame", 2: "CAN_RemoteFrame", 3: "CAN_ErrorFrame", 4: "LIN_Frame"}
_HINT = "install numpy and pandas (pip install 'velquin[dataframe]')"


def _pandas():
    try:
        import numpy
        import pandas
    except ImportError as error:
        raise ImportError(f"bus_statistics() needs numpy and pandas: {_HINT}") from error
    return numpy, pandas


def _core_kinds(kinds: Any) -> int:
    """The core's kind bits (1 << record type) for a MessageTypes selection or kind names."""
    if kinds is None:
        selection = int(EVERY_KIND)
    elif isinstance(kinds, str) or (isinstance(kinds, Sequence) and all(isinstance(k, str) for k in kinds)):
        names = [kinds] if isinstance(kinds, str) else list(kinds)
        unknown = [name for name in names if name not in MessageTypes.__members__]
        if unknown:
            raise ValueError(f"unknown message kinds {unknown}: choose from {', '.join(MessageTypes.__members__)}")
        selection = 0
        for name in names:
            selection |= int(MessageTypes[name])
    else:
        selection = selected_kinds(kinds)
    return core_kind_bits(selection)


def _integers(values: Any, name: str, top: int) -> List[int]:
    if values is None:
        return []
    if isinstance(values, numbers.Integral):
        values = [values]
    chosen = []
    for value in values:
        if isinstance(value, bool) or not isinstance(value, numbers.Integral) or not 0 <= int(value) <= top:
            raise ValueError(f"{name} must hold integers from 0 to {top}, not {value!r}")
        chosen.append(int(value))
    return chosen


def _positive(value: Any, name: str) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or not float(value) > 0:
        raise ValueError(f"{name} must be a positive number, not {value!r}")
    return float(value)


def _rates(bitrate, data_bitrate, lin_bitrate) -> Tuple[float, float, float]:
    return (_positive(bitrate, "bitrate"), _positive(data_bitrate, "data_bitrate"),
            _positive(lin_bitrate, "lin_bitrate"))


def _channel_rates(bitrates: Optional[Mapping[int, Any]], defaults) -> Dict[int, Tuple[float, float, float]]:
    """{channel: rates}: a channel's value is its bit rate, or (bit rate, data bit rate)."""
    rates: Dict[int, Tuple[float, float, float]] = {}
    for channel, given in (bitrates or {}).items():
        (channel,) = _integers([channel], "bitrates' channels", 255)
        pair = given if isinstance(given, (tuple, list)) else (given, defaults[1])
        if len(pair) != 2:
            raise ValueError(f"bitrates[{channel}] must be a bit rate or (bit rate, data bit rate)")
        rates[channel] = (_positive(pair[0], "bitrate"), _positive(pair[1], "data_bitrate"), defaults[2])
    return rates


@dataclasses.dataclass(frozen=True)
class StatisticsOptions:
    """What the core is asked for; made once from the keywords and reused for every file."""

    core: Dict[str, Any]
    database: Any = None
    filters: Dict[str, Any] = dataclasses.field(default_factory=dict)

    def filter_for(self, mdf) -> Any:
        """The filters as the core takes them for this file (whose start they are relative to)."""
        return mdf._filters(**self.filters) if self.filters else None

    @classmethod
    def of(cls, *, kinds=None, start=None, end=None, channels=None, ids=None, bitrate=BITRATE,
           data_bitrate=DATA_BITRATE, lin_bitrate=LIN_BITRATE, bitrates=None, gap_threshold=GAP_THRESHOLD,
           max_gaps=10_000, max_bins=1000, bin_width=None, database=None) -> "StatisticsOptions":
        rates = _rates(bitrate, data_bitrate, lin_bitrate)
        if isinstance(max_bins, bool) or not isinstance(max_bins, numbers.Integral) or not 1 <= int(max_bins) <= MAX_BINS:
            raise ValueError(f"max_bins must be an integer from 1 to {MAX_BINS}, not {max_bins!r}")
        if isinstance(max_gaps, bool) or not isinstance(max_gaps, numbers.Integral) or max_gaps < 0:
            raise ValueError(f"max_gaps must be an integer of at least 0, not {max_gaps!r}")
        filters = filter_keywords({"start": start, "end": end, "channels": channels, "ids": ids})
        normalize_filters(0, **filters)  # refuses what it cannot read before any file is opened
        core = {
            "kinds": _core_kinds(kinds),
            "rates": rates,
            "channel_rates": _channel_rates(bitrates, rates),
            "gap_threshold_ns": round(_positive(gap_threshold, "gap_threshold") * 1e9),
            "gap_busy_factor": GAP_BUSY_FACTOR,
            "max_gaps": int(max_gaps),
            "max_bins": int(max_bins),
            # The core's pass on threads of its own (see bus_statistics for many files).
            "threads": True,
            # The width the bins start at; they widen to keep within max_bins.
            "bin_width_ns": 1_000_000 if bin_width is None else max(1, round(_positive(bin_width, "bin_width") * 1e9)),
        }
        return cls(core, database, filters)


def _categorical(pandas, numpy, keys, label):
    """A categorical column of a few distinct labels (bus, kind, file) from integer keys,
    label(key) naming each in the order the keys first appear: no string per row."""
    distinct, first, codes = numpy.unique(numpy.asarray(keys), return_index=True, return_inverse=True)
    order = numpy.argsort(first, kind="stable")
    rank = numpy.empty(len(order), dtype="int32")
    rank[order] = numpy.arange(len(order), dtype="int32")
    categories = pandas.Index([label(distinct[at]) for at in order], dtype=object)
    return pandas.Categorical.from_codes(rank[codes.reshape(-1)], categories=categories)


def _frame(pandas, columns):
    # Labelled from one buffer: converting str labels sets up pyarrow's pandas
    # support on the first call in a process.
    from ._tables import labelled_frame

    return labelled_frame(list(columns), list(columns.values()), pandas)


def _utc(pandas, nanoseconds):
    """Times since 1970 in ns as a column of UTC times, taken as they are (no conversion)."""
    import datetime

    import numpy

    utc = pandas.DatetimeTZDtype(unit="ns", tz=datetime.timezone.utc)
    return pandas.DatetimeIndex(numpy.asarray(nanoseconds, dtype="int64"), dtype=utc, copy=False).array


def _per_second(count, seconds):
    return count / seconds if seconds > 0 else float("nan")


def _bus_name(kind: int) -> str:
    return "LIN" if kind == 4 else "CAN"


def _set_bits(words: Sequence[int]) -> Tuple[int, ...]:
    bits = []
    for index, word in enumerate(words):
        while word:
            lowest = word & -word
            bits.append(64 * index + lowest.bit_length() - 1)
            word ^= lowest
    return tuple(bits)


@dataclasses.dataclass
class BusStatistics:
    """The statistics of one file or of many (then every table starts with a "Source" column).

    ``buses``: per bus (CAN or LIN) and channel: frames, first and last time, frames per
    second, estimated bus load (0 to 1) and error frames. ``channels``: the same per bus
    channel and kind, with error frames by type. ``identifiers``: per bus channel, kind
    and identifier: frames, rate, the DLCs and data lengths seen, the period (median,
    min, max; jitter is the standard deviation of the gaps, in seconds) and the longest
    gap; with a database also its "Message". ``gaps``: silences of a busy bus.
    ``files``: finalized and sorted state, data groups and why any decode nothing.
    ``bins``: frames and bus load per time bin, bus channel and kind; ``error_bins``:
    error frames per time bin, channel and type. With a database,
    ``unknown_identifiers`` (CAN data frames the database has no message for) and
    ``messages_not_seen`` (its messages no frame carried).
    """

    buses: Any
    channels: Any
    identifiers: Any
    gaps: Any
    files: Any
    bins: Any
    error_bins: Any
    dlcs: Any
    data_lengths: Any
    unknown_identifiers: Any = None
    messages_not_seen: Any = None

    def __repr__(self) -> str:
        return (f"<velquin.BusStatistics: {len(self.files)} file(s), {len(self.buses)} bus channel(s), "
                f"{len(self.identifiers)} identifier(s), {len(self.gaps)} gap(s)>")


#: The core's identifier columns, each packed in native byte order, with their types
#: as struct codes (which numpy takes as dtypes too).
IDENTIFIER_COLUMNS: Dict[str, Any] = {
    "channel": "B", "kind": "B", "extended": "?", "id": "I", "frames": "Q", "first_ns": "q", "last_ns": "q",
    "dlcs": "H", "lengths_low": "Q", "lengths_high": "Q", "median_gap_ns": "d", "min_gap_ns": "q",
    "max_gap_ns": "q", "gap_deviation_ns": "d", "longest_gap_start_ns": "q"}


def identifier_count(raw) -> int:
    return len(raw["identifiers"]["frames"]) // 8  # packed uint64


def identifier_rows(raw) -> List[Dict[str, Any]]:
    """The core's identifiers of one file as one dict each, without numpy."""
    columns = {name: memoryview(raw["identifiers"][name]).cast(code) for name, code in IDENTIFIER_COLUMNS.items()}
    return [dict(zip(columns, values)) for values in zip(*columns.values())]


@dataclasses.dataclass
class _FilePart:
    """What the core said about one file: the statistics as plain lists and its state."""

    source: Optional[str]
    raw: Dict[str, Any]
    state: Dict[str, Any]
    notes: List[List[str]]
    mdf: Any = None


def _part_of(mdf, options: StatisticsOptions, name: Optional[str]) -> _FilePart:
    # The tables group by source: a file object needs a name too.
    name = "<file object>" if name is None else name
    handle = mdf._live()
    raw = handle._bus_statistics(options.core, options.filter_for(mdf))
    return _FilePart(name, raw, handle._file_state(), handle._decode_notes(), mdf)


def _kind_name(record_type: int) -> str:
    return _KIND_OF_TYPE.get(record_type, str(record_type))


class _Columns:
    """What every table of the parts shares: numpy, pandas, and the "Source" column
    (kept only for many files)."""

    def __init__(self, numpy, pandas, parts, sourced):
        self.numpy, self.pandas, self.parts, self.sourced = numpy, pandas, parts, sourced
        names = list(dict.fromkeys(part.source for part in parts))
        self._source_keys = [names.index(part.source) for part in parts]
        self._source_names = names

    def categorical(self, keys, label):
        return _categorical(self.pandas, self.numpy, keys, label)

    def bus(self, kinds):
        return self.categorical(self.numpy.asarray(kinds) == 4, lambda lin: "LIN" if lin else "CAN")

    def kind(self, kinds):
        return self.categorical(kinds, lambda kind: _kind_name(int(kind)))

    def sources(self, counts):
        """The "Source" column of a table with counts[i] rows of part i."""
        keys = self.numpy.repeat(self.numpy.asarray(self._source_keys, dtype="int32"),
                                 self.numpy.asarray(counts, dtype="int64"))
        return self.categorical(keys, lambda key: self._source_names[key])

    def frame(self, counts, columns):
        """The table of the columns, after the "Source" column (for many files) of counts."""
        return _frame(self.pandas, {"Source": self.sources(counts), **columns} if self.sourced else columns)


def _per_second_of(numpy, counts, seconds):
    """counts / seconds, NaN where no time passed."""
    seconds = numpy.asarray(seconds, dtype="float64")
    with numpy.errstate(divide="ignore", invalid="ignore"):
        return numpy.where(seconds > 0, numpy.asarray(counts, dtype="float64") / seconds, float("nan"))


def _channel_table(columns):
    numpy = columns.numpy
    rows = [row for part in columns.parts for row in part.raw["channels"]]
    spans = [_bus_spans(part.raw["channels"]) for part in columns.parts]
    seconds = [(last - first) / 1e9 for part, span in zip(columns.parts, spans) for row in part.raw["channels"]
               for first, last in [span[(_bus_name(row["kind"]), row["channel"])]]]
    kinds = numpy.array([row["kind"] for row in rows], dtype="uint8")
    frames = numpy.array([row["frames"] for row in rows], dtype="uint64")
    busy = numpy.array([row["busy_s"] for row in rows], dtype="float64")
    errors = numpy.array([row["errors_by_type"] for row in rows], dtype="uint64").reshape(len(rows), len(ERROR_TYPES))
    return columns.frame([len(part.raw["channels"]) for part in columns.parts], {
        "Bus": columns.bus(kinds),
        "BusChannel": numpy.array([row["channel"] for row in rows], dtype="uint8"),
        "Kind": columns.kind(kinds),
        "Frames": frames,
        "FirstTime": _utc(columns.pandas, [row["first_ns"] for row in rows]),
        "LastTime": _utc(columns.pandas, [row["last_ns"] for row in rows]),
        "BusTime_s": busy,
        **{name: errors[:, index].copy() for index, name in enumerate(ERROR_TYPES)},
        "FramesPerSecond": _per_second_of(numpy, frames, seconds),
        "BusLoad": _per_second_of(numpy, busy, seconds),
    })


def _bus_spans(channels):
    """The first and last time of each bus (all kinds together), in ns."""
    spans: Dict[Tuple[str, int], List[int]] = {}
    for row in channels:
        key = (_bus_name(row["kind"]), row["channel"])
        first, last = spans.get(key, (row["first_ns"], row["last_ns"]))
        spans[key] = [min(first, row["first_ns"]), max(last, row["last_ns"])]
    return spans


def _rate(count, nanoseconds):
    return count / (nanoseconds / 1e9) if nanoseconds > 0 else float("nan")


def bus_totals(raw) -> List[Dict[str, Any]]:
    """Per bus and channel of one file, all kinds together (CAN before LIN, then by
    channel): frames, first and last time, frames per second, bus load, error frames."""
    spans = _bus_spans(raw["channels"])
    totals: Dict[Tuple[str, int], Dict[str, Any]] = {}
    for row in raw["channels"]:
        key = (_bus_name(row["kind"]), row["channel"])
        total = totals.setdefault(key, {"frames": 0, "busy_s": 0.0, "error_frames": 0})
        total["frames"] += row["frames"]
        total["busy_s"] += row["busy_s"]
        total["error_frames"] += sum(row["errors_by_type"])
    buses = []
    for (bus, channel), total in sorted(totals.items()):
        first, last = spans[(bus, channel)]
        buses.append({"bus": bus, "channel": channel, "frames": total["frames"], "first_ns": first,
                      "last_ns": last, "frames_per_second": _rate(total["frames"], last - first),
                      "bus_load": _rate(total["busy_s"], last - first), "busy_s": total["busy_s"],
                      "error_frames": total["error_frames"]})
    return buses


def _buses_of(columns):
    numpy = columns.numpy
    per_part = [bus_totals(part.raw) for part in columns.parts]
    rows = [bus for buses in per_part for bus in buses]
    return columns.frame([len(buses) for buses in per_part], {
        "Bus": columns.categorical(numpy.array([bus["bus"] == "LIN" for bus in rows], dtype=bool),
                                   lambda lin: "LIN" if lin else "CAN"),
        "BusChannel": numpy.array([bus["channel"] for bus in rows], dtype="uint8"),
        "Frames": numpy.array([bus["frames"] for bus in rows], dtype="uint64"),
        "FirstTime": _utc(columns.pandas, [bus["first_ns"] for bus in rows]),
        "LastTime": _utc(columns.pandas, [bus["last_ns"] for bus in rows]),
        "FramesPerSecond": numpy.array([bus["frames_per_second"] for bus in rows], dtype="float64"),
        "BusLoad": numpy.array([bus["bus_load"] for bus in rows], dtype="float64"),
        "BusTime_s": numpy.array([bus["busy_s"] for bus in rows], dtype="float64"),
        "ErrorFrames": numpy.array([bus["error_frames"] for bus in rows], dtype="uint64"),
    })


def _bit_tuples(numpy, *words):
    """The set bits of each row's words as a tuple, one made per distinct set of words
    (identifiers mostly share their DLCs and lengths). The rows' sets are numbered word by
    word: sorting single columns is much faster than sorting rows."""
    codes = numpy.zeros(len(words[0]), dtype="int64")
    for word in words:
        distinct, inverse = numpy.unique(word, return_inverse=True)
        codes = codes * len(distinct) + inverse.reshape(-1)
    _, first, inverse = numpy.unique(codes, return_index=True, return_inverse=True)
    made = numpy.empty(len(first), dtype=object)
    for at, row in enumerate(first.tolist()):
        made[at] = _set_bits([int(word[row]) for word in words])
    return made[inverse.reshape(-1)]


def _identifier_table(columns):
    numpy = columns.numpy
    parts = columns.parts
    raw = {name: numpy.concatenate([numpy.frombuffer(part.raw["identifiers"][name], code) for part in parts])
           for name, code in IDENTIFIER_COLUMNS.items()}
    frames = raw["frames"]
    periodic = frames > 1

    def when_periodic(values):
        return numpy.where(periodic, values / 1e9, float("nan"))

    return columns.frame([identifier_count(part.raw) for part in parts], {
        "Bus": columns.bus(raw["kind"]),
        "BusChannel": raw["channel"],
        "Kind": columns.kind(raw["kind"]),
        "ID": raw["id"],
        "IDE": raw["extended"],
        "Frames": frames,
        "FirstTime": _utc(columns.pandas, raw["first_ns"]),
        "LastTime": _utc(columns.pandas, raw["last_ns"]),
        # Frames - 1 periods in the time from the first to the last frame.
        "FramesPerSecond": _per_second_of(numpy, frames.astype("float64") - 1,
                                          (raw["last_ns"] - raw["first_ns"]) / 1e9),
        "DLCs": _bit_tuples(numpy, raw["dlcs"]),
        "DataLengths": _bit_tuples(numpy, raw["lengths_low"], raw["lengths_high"]),
        "PeriodMedian_s": when_periodic(raw["median_gap_ns"]),
        "PeriodMin_s": when_periodic(raw["min_gap_ns"]),
        "PeriodMax_s": when_periodic(raw["max_gap_ns"]),
        "PeriodJitter_s": when_periodic(raw["gap_deviation_ns"]),
        "LongestGapStart": _utc(columns.pandas, numpy.where(periodic, raw["longest_gap_start_ns"], raw["first_ns"])),
    })


def _gap_table(columns):
    numpy = columns.numpy
    gaps = [gap for part in columns.parts for gap in part.raw["gaps"]]
    starts = numpy.array([start for *_, start, _ in gaps], dtype="int64")
    ends = numpy.array([end for *_, end in gaps], dtype="int64")
    return columns.frame([len(part.raw["gaps"]) for part in columns.parts], {
        "Bus": columns.categorical(numpy.array([lin for _, lin, _, _ in gaps], dtype=bool),
                                   lambda lin: "LIN" if lin else "CAN"),
        "BusChannel": numpy.array([channel for channel, *_ in gaps], dtype="uint8"),
        "Start": _utc(columns.pandas, starts),
        "End": _utc(columns.pandas, ends),
        "Duration_s": (ends - starts) / 1e9,
    })


def _bin_starts(numpy, part):
    raw = part.raw
    return raw["bin_origin_ns"] + raw["bin_width_ns"] * numpy.arange(raw["bin_count"], dtype="int64")


def _bin_tables(columns):
    """Long tables: one row per time bin and series (bus channel and kind, or error type)."""
    numpy, pandas = columns.numpy, columns.pandas
    series = [(part, row) for part in columns.parts for row in part.raw["channels"]]
    counts = [part.raw["bin_count"] for part, _ in series]
    widths = numpy.repeat([part.raw["bin_width_ns"] / 1e9 for part, _ in series], counts)
    kinds = numpy.repeat(numpy.array([row["kind"] for _, row in series], dtype="uint8"), counts)
    frames = _concatenated(numpy, [row["bin_frames"] for _, row in series], "Q")
    busy = _concatenated(numpy, [row["bin_busy_s"] for _, row in series], "d")
    bins = columns.frame([sum(part.raw["bin_count"] for _ in part.raw["channels"]) for part in columns.parts], {
        "BinStart": _utc(pandas, _concatenated_starts(numpy, [part for part, _ in series])),
        "Bus": columns.bus(kinds),
        "BusChannel": numpy.repeat(numpy.array([row["channel"] for _, row in series], dtype="uint8"), counts),
        "Kind": columns.kind(kinds),
        "BinWidth_s": widths,
        "Frames": frames,
        "FramesPerSecond": frames / widths,
        "BusLoad": busy / widths,
    })
    typed = [(part, row, index) for part, row in series for index, packed in enumerate(row["bin_errors_by_type"])
             if numpy.frombuffer(packed, "Q").any()]
    typed_counts = [part.raw["bin_count"] for part, _, _ in typed]
    error_bins = columns.frame([sum(part.raw["bin_count"] for mine, _, _ in typed if mine is part)
                                for part in columns.parts], {
        "BinStart": _utc(pandas, _concatenated_starts(numpy, [part for part, _, _ in typed])),
        "BusChannel": numpy.repeat(numpy.array([row["channel"] for _, row, _ in typed], dtype="uint8"), typed_counts),
        "ErrorType": columns.categorical(numpy.repeat(numpy.array([index for *_, index in typed], dtype="int8"),
                                                      typed_counts), lambda index: ERROR_TYPES[index]),
        "BinWidth_s": numpy.repeat([part.raw["bin_width_ns"] / 1e9 for part, _, _ in typed], typed_counts),
        "Frames": _concatenated(numpy, [row["bin_errors_by_type"][index] for _, row, index in typed], "Q"),
    })
    return bins, error_bins


def _concatenated(numpy, packed, code):
    return numpy.concatenate([numpy.frombuffer(values, code) for values in packed]) if packed \
        else numpy.zeros(0, dtype=code)


def _concatenated_starts(numpy, parts):
    return numpy.concatenate([_bin_starts(numpy, part) for part in parts]) if parts else numpy.zeros(0, dtype="int64")


def _histograms(columns):
    numpy, pandas = columns.numpy, columns.pandas
    rows = [row for part in columns.parts for row in part.raw["channels"]]
    kinds = numpy.array([row["kind"] for row in rows], dtype="uint8")
    levels = [("Bus", columns.bus(kinds)),
              ("BusChannel", pandas.Categorical(numpy.array([row["channel"] for row in rows], dtype="uint8"))),
              ("Kind", columns.kind(kinds))]
    if columns.sourced:
        levels.insert(0, ("Source", columns.sources([len(part.raw["channels"]) for part in columns.parts])))
    index = pandas.MultiIndex(levels=[level.categories for _, level in levels],
                              codes=[level.codes for _, level in levels], names=[name for name, _ in levels])
    dlcs = pandas.DataFrame(numpy.array([row["frames_by_dlc"] for row in rows], dtype="uint64").reshape(-1, 16),
                            index=index, columns=pandas.RangeIndex(16, name="DLC"))
    lengths = numpy.array([row["frames_by_length"] for row in rows], dtype="uint64").reshape(-1, 65)
    seen = numpy.flatnonzero(lengths.sum(axis=0) > 0)
    data_lengths = pandas.DataFrame(lengths[:, seen], index=index,
                                    columns=pandas.Index(seen.astype("int64"), name="DataLength"))
    return dlcs, data_lengths


def _file_table(columns):
    def why(part):
        return "; ".join(f"data group {number}: {note}" for number, group in enumerate(part.notes, 1)
                         for note in group)

    from ._tables import column_labels

    def texts(values):
        # As pandas would make them of a list of str, without setting up its pyarrow support.
        return column_labels(values, columns.pandas).array

    parts = columns.parts
    return _frame(columns.pandas, {
        "Source": texts([part.source for part in parts]),
        "Finalized": [part.state["finalized"] for part in parts],
        "Sorted": [part.state["unsorted_data_groups"] == 0 for part in parts],
        "DataGroups": [part.state["data_groups"] for part in parts],
        "UnsortedDataGroups": [part.state["unsorted_data_groups"] for part in parts],
        "Frames": [sum(row["frames"] for row in part.raw["channels"]) for part in parts],
        "FramesWithoutTime": [part.raw["frames_without_time"] for part in parts],
        "GapsNotKept": [part.raw["gaps_not_kept"] for part in parts],
        "DecodeNotes": texts([why(part) for part in parts]),
    })


def _message_tables(database, mdf):
    from . import signals

    _, _, cantools = signals._modules()
    scopes = signals._scopes(database, mdf, cantools)
    return {channel: signals._message_table(databases, False) for channel, databases in scopes}


def _database_views(pandas, identifiers, database, mdf):
    """The identifiers with their message names; those unknown; the messages never seen."""
    from . import signals

    tables = _message_tables(database, mdf)
    names = []
    for kind, channel, extended, identifier in zip(identifiers["Kind"], identifiers["BusChannel"],
                                                   identifiers["IDE"], identifiers["ID"]):
        table = tables[None] if None in tables else tables.get(int(channel), {})
        key = signals._lookup_key(bool(extended), int(identifier), False)
        message = table.get(key) if kind == "CAN_DataFrame" else None
        names.append(None if message is None else message.name)
    identifiers.insert(identifiers.columns.get_loc("ID") + 1, "Message", names)
    unknown = identifiers[(identifiers["Kind"] == "CAN_DataFrame") & identifiers["Message"].isna()]
    seen = set(name for name in names if name is not None)
    not_seen = sorted({(message.name, message.frame_id, bool(message.is_extended_frame))
                       for table in tables.values() for message in table.values() if message.name not in seen})
    return identifiers, unknown.reset_index(drop=True), pandas.DataFrame(not_seen, columns=["Message", "ID", "IDE"])


def _tables(parts: List[_FilePart], database: Any, sourced: bool = True) -> BusStatistics:
    """The tables of the parts; with sourced, each (but ``files``) starts with a "Source" column."""
    numpy, pandas = _pandas()
    columns = _Columns(numpy, pandas, parts, sourced)
    identifiers = _identifier_table(columns)
    bins, error_bins = _bin_tables(columns)
    dlcs, lengths = _histograms(columns)
    unknown = not_seen = None
    if database is not None:
        # A file's attached databases only serve when no database is given.
        identifiers, unknown, not_seen = _database_views(pandas, identifiers, database, parts[0].mdf)
    return BusStatistics(
        buses=_buses_of(columns), channels=_channel_table(columns), identifiers=identifiers,
        gaps=_gap_table(columns), files=_file_table(columns), bins=bins, error_bins=error_bins, dlcs=dlcs,
        data_lengths=lengths, unknown_identifiers=unknown, messages_not_seen=not_seen)


def statistics_of(mdf, options: StatisticsOptions, name: Optional[str] = None) -> BusStatistics:
    """The statistics of one open MdfFile (its tables without a "Source" column, but ``files``)."""
    _pandas()
    return _tables([_part_of(mdf, options, name)], options.database, sourced=False)


def bus_statistics(sources, *, passwords=None, workers=None, **options) -> BusStatistics:
    """The bus statistics of many files (paths, glob patterns), read in parallel threads.

    Takes the keywords of :meth:`MdfFile.bus_statistics`; every table starts with a
    "Source" column naming its file. With a database, a message counts as never seen
    when no file carried it.
    """
    import velquin

    from ._fleet import expand_sources

    _pandas()
    paths = expand_sources(sources)
    chosen = StatisticsOptions.of(**options)

    def one(path):
        with velquin.MdfFile(path, passwords) as mdf:
            part = _part_of(mdf, chosen, os.fsdecode(path))
        part.mdf = None
        return part

    workers = workers or min(len(paths), os.cpu_count() or 1)
    # Each file's pass takes three threads of its own only where cores are left for them:
    # more threads than cores fight over the memory each pass allocates, and lose.
    chosen = dataclasses.replace(chosen, core={**chosen.core, "threads": 3 * workers <= (os.cpu_count() or 1)})
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        parts = list(pool.map(one, paths))
    if chosen.database is None:
        return _tables(parts, None)
    # The databases as given (attached ones come from the first file).
    with velquin.MdfFile(paths[0], passwords) as first:
        parts[0].mdf = first
        return _tables(parts, chosen.database)
