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
from ._selection import EVERY_KIND, MessageTypes, selected_kinds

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
_TYPE_BITS = {1: MessageTypes.CAN_DataFrame, 2: MessageTypes.CAN_RemoteFrame,
              3: MessageTypes.CAN_ErrorFrame, 4: MessageTypes.LIN_Frame}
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
    return sum(1 << record_type for record_type, bit in _TYPE_BITS.items() if selection & bit)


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
            # The width the bins start at; they widen to keep within max_bins.
            "bin_width_ns": 1_000_000 if bin_width is None else max(1, round(_positive(bin_width, "bin_width") * 1e9)),
        }
        return cls(core, database, filters)


def _labels(pandas, values):
    """A categorical column of a few distinct labels (bus, kind, file), made from codes:
    no string conversion per row."""
    import numpy

    categories = list(dict.fromkeys(values))
    number = {label: index for index, label in enumerate(categories)}
    codes = numpy.fromiter((number[value] for value in values), dtype="int32", count=len(values))
    return pandas.Categorical.from_codes(codes, categories=pandas.Index(categories, dtype=object))


def _frame(pandas, columns):
    # Labelled from one buffer: converting str labels sets up pyarrow's pandas
    # support on the first call in a process.
    from ._tables import labelled_frame

    return labelled_frame(list(columns), list(columns.values()), pandas)


def _utc(pandas, values):
    return pandas.to_datetime(pandas.Series(values, dtype="int64"), unit="ns", utc=True)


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


_IDENTIFIER_FIELDS = ("channel", "kind", "extended", "id", "frames", "first_ns", "last_ns", "dlcs",
                      "lengths_low", "lengths_high", "median_gap_ns", "min_gap_ns", "max_gap_ns",
                      "gap_deviation_ns", "longest_gap_start_ns")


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


def _channel_table(pandas, parts):
    rows = [(part.source, row) for part in parts for row in part.raw["channels"]]
    table = _frame(pandas, {
        "Source": _labels(pandas, [source for source, _ in rows]),
        "Bus": _labels(pandas, [_bus_name(row["kind"]) for _, row in rows]),
        "BusChannel": pandas.array([row["channel"] for _, row in rows], dtype="uint8"),
        "Kind": _labels(pandas, [_kind_name(row["kind"]) for _, row in rows]),
        "Frames": pandas.array([row["frames"] for _, row in rows], dtype="uint64"),
        "FirstTime": _utc(pandas, [row["first_ns"] for _, row in rows]),
        "LastTime": _utc(pandas, [row["last_ns"] for _, row in rows]),
        "BusTime_s": [row["busy_s"] for _, row in rows],
    })
    for index, name in enumerate(ERROR_TYPES):
        table[name] = pandas.array([row["errors_by_type"][index] for _, row in rows], dtype="uint64")
    return table


def _bus_spans(channels):
    """The first and last time of each bus (all kinds together), in ns."""
    spans: Dict[Tuple[str, int], List[int]] = {}
    for row in channels:
        key = (_bus_name(row["kind"]), row["channel"])
        first, last = spans.get(key, (row["first_ns"], row["last_ns"]))
        spans[key] = [min(first, row["first_ns"]), max(last, row["last_ns"])]
    return spans


def _span_seconds(parts):
    """{(source, bus, channel): seconds from the bus's first to its last frame}."""
    return {(part.source, *key): (last - first) / 1e9
            for part in parts for key, (first, last) in _bus_spans(part.raw["channels"]).items()}


def _with_rates(table, spans):
    seconds = [spans[key] for key in zip(table["Source"], table["Bus"], table["BusChannel"])]
    table["FramesPerSecond"] = [_per_second(f, s) for f, s in zip(table["Frames"], seconds)]
    table["BusLoad"] = [_per_second(b, s) for b, s in zip(table["BusTime_s"], seconds)]
    return table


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


def _buses_of(pandas, parts):
    rows = [(part.source, bus) for part in parts for bus in bus_totals(part.raw)]
    return _frame(pandas, {
        "Source": _labels(pandas, [source for source, _ in rows]),
        "Bus": _labels(pandas, [bus["bus"] for _, bus in rows]),
        "BusChannel": pandas.array([bus["channel"] for _, bus in rows], dtype="uint8"),
        "Frames": pandas.array([bus["frames"] for _, bus in rows], dtype="uint64"),
        "FirstTime": _utc(pandas, [bus["first_ns"] for _, bus in rows]),
        "LastTime": _utc(pandas, [bus["last_ns"] for _, bus in rows]),
        "FramesPerSecond": [bus["frames_per_second"] for _, bus in rows],
        "BusLoad": [bus["bus_load"] for _, bus in rows],
        "BusTime_s": [bus["busy_s"] for _, bus in rows],
        "ErrorFrames": pandas.array([bus["error_frames"] for _, bus in rows], dtype="uint64"),
    })


def _when_periodic(rows, value):
    return [value(row) if row["frames"] > 1 else float("nan") for row in rows]


def _identifier_table(pandas, parts):
    sources = [part.source for part in parts for _ in part.raw["identifiers"]]
    rows = [dict(zip(_IDENTIFIER_FIELDS, row)) for part in parts for row in part.raw["identifiers"]]
    seconds = [(row["last_ns"] - row["first_ns"]) / 1e9 for row in rows]
    return _frame(pandas, {
        "Source": _labels(pandas, sources),
        "Bus": _labels(pandas, [_bus_name(row["kind"]) for row in rows]),
        "BusChannel": pandas.array([row["channel"] for row in rows], dtype="uint8"),
        "Kind": _labels(pandas, [_kind_name(row["kind"]) for row in rows]),
        "ID": pandas.array([row["id"] for row in rows], dtype="uint32"),
        "IDE": pandas.array([row["extended"] for row in rows], dtype="bool"),
        "Frames": pandas.array([row["frames"] for row in rows], dtype="uint64"),
        "FirstTime": _utc(pandas, [row["first_ns"] for row in rows]),
        "LastTime": _utc(pandas, [row["last_ns"] for row in rows]),
        # Frames - 1 periods in the time from the first to the last frame.
        "FramesPerSecond": [_per_second(row["frames"] - 1, s) for row, s in zip(rows, seconds)],
        "DLCs": [_set_bits([row["dlcs"]]) for row in rows],
        "DataLengths": [_set_bits([row["lengths_low"], row["lengths_high"]]) for row in rows],
        "PeriodMedian_s": _when_periodic(rows, lambda row: row["median_gap_ns"] / 1e9),
        "PeriodMin_s": _when_periodic(rows, lambda row: row["min_gap_ns"] / 1e9),
        "PeriodMax_s": _when_periodic(rows, lambda row: row["max_gap_ns"] / 1e9),
        "PeriodJitter_s": _when_periodic(rows, lambda row: row["gap_deviation_ns"] / 1e9),
        "LongestGapStart": _utc(pandas, [row["longest_gap_start_ns"] if row["frames"] > 1 else row["first_ns"]
                                         for row in rows]),
    })


def _gap_table(pandas, parts):
    gaps = [(part.source, *gap) for part in parts for gap in part.raw["gaps"]]
    return _frame(pandas, {
        "Source": _labels(pandas, [source for source, *_ in gaps]),
        "Bus": _labels(pandas, ["LIN" if lin else "CAN" for _, _, lin, _, _ in gaps]),
        "BusChannel": pandas.array([channel for _, channel, _, _, _ in gaps], dtype="uint8"),
        "Start": _utc(pandas, [start for *_, start, _ in gaps]),
        "End": _utc(pandas, [end for *_, end in gaps]),
        "Duration_s": [(end - start) / 1e9 for *_, start, end in gaps],
    })


def _series_columns(numpy, part, rows, values):
    """Columns of one long table: a row per time bin of each of the part's series."""
    count, width, origin = part.raw["bin_count"], part.raw["bin_width_ns"], part.raw["bin_origin_ns"]
    starts = origin + width * numpy.arange(count, dtype="int64")
    return {
        "Source": numpy.repeat(numpy.array([part.source], dtype=object), count * len(rows)),
        "BinStart": numpy.tile(starts, len(rows)),
        "BinWidth_s": numpy.full(count * len(rows), width / 1e9),
        **{name: numpy.repeat(numpy.asarray([make(row) for row in rows], dtype=dtype), count)
           for name, (make, dtype) in values.items()},
    }


def _long_table(pandas, numpy, columns_by_part, order):
    merged = {name: numpy.concatenate([columns[name] for columns in columns_by_part]) if columns_by_part
              else numpy.array([]) for name in order}
    for name in ("Source", "Bus", "Kind", "ErrorType"):
        if name in merged:
            merged[name] = _labels(pandas, list(merged[name]))
    table = _frame(pandas, {name: merged[name] for name in order})
    table["BinStart"] = pandas.to_datetime(table["BinStart"].astype("int64"), unit="ns", utc=True)
    return table


def _bin_tables(pandas, numpy, parts):
    """Long tables: one row per time bin and series (bus channel and kind, or error type)."""
    series, errors = [], []
    for part in parts:
        rows = part.raw["channels"]
        width = part.raw["bin_width_ns"] / 1e9
        columns = _series_columns(numpy, part, rows, {
            "Bus": (lambda row: _bus_name(row["kind"]), object),
            "BusChannel": (lambda row: row["channel"], "uint8"),
            "Kind": (lambda row: _kind_name(row["kind"]), object)})
        frames = numpy.concatenate([numpy.asarray(row["bin_frames"], dtype="uint64") for row in rows]) if rows \
            else numpy.zeros(0, dtype="uint64")
        busy = numpy.concatenate([numpy.asarray(row["bin_busy_s"], dtype="float64") for row in rows]) if rows \
            else numpy.zeros(0)
        columns.update(Frames=frames, FramesPerSecond=frames / width, BusLoad=busy / width)
        series.append(columns)
        typed = [(row, index) for row in rows for index, bins in enumerate(row["bin_errors_by_type"]) if any(bins)]
        if typed:
            error_columns = _series_columns(numpy, part, typed, {
                "BusChannel": (lambda pair: pair[0]["channel"], "uint8"),
                "ErrorType": (lambda pair: ERROR_TYPES[pair[1]], object)})
            error_columns["Frames"] = numpy.concatenate(
                [numpy.asarray(row["bin_errors_by_type"][index], dtype="uint64") for row, index in typed])
            errors.append(error_columns)
    bins = _long_table(pandas, numpy, series, ["Source", "BinStart", "Bus", "BusChannel", "Kind", "BinWidth_s",
                                               "Frames", "FramesPerSecond", "BusLoad"])
    error_bins = _long_table(pandas, numpy, errors, ["Source", "BinStart", "BusChannel", "ErrorType", "BinWidth_s",
                                                     "Frames"])
    return bins, error_bins


def _histograms(pandas, parts):
    keys = [(part.source, _bus_name(row["kind"]), row["channel"], _kind_name(row["kind"]))
            for part in parts for row in part.raw["channels"]]
    index = pandas.MultiIndex.from_tuples(keys, names=["Source", "Bus", "BusChannel", "Kind"])
    dlcs = pandas.DataFrame([row["frames_by_dlc"] for part in parts for row in part.raw["channels"]],
                            index=index, columns=range(16), dtype="uint64")
    lengths = pandas.DataFrame([row["frames_by_length"] for part in parts for row in part.raw["channels"]],
                               index=index, columns=range(65), dtype="uint64")
    dlcs.columns.name, lengths.columns.name = "DLC", "DataLength"
    return dlcs, lengths.loc[:, lengths.sum() > 0]


def _file_table(pandas, parts):
    def why(part):
        return "; ".join(f"data group {number}: {note}" for number, group in enumerate(part.notes, 1)
                         for note in group)

    return _frame(pandas, {
        "Source": [part.source for part in parts],
        "Finalized": [part.state["finalized"] for part in parts],
        "Sorted": [part.state["unsorted_data_groups"] == 0 for part in parts],
        "DataGroups": [part.state["data_groups"] for part in parts],
        "UnsortedDataGroups": [part.state["unsorted_data_groups"] for part in parts],
        "Frames": [sum(row["frames"] for row in part.raw["channels"]) for part in parts],
        "FramesWithoutTime": [part.raw["frames_without_time"] for part in parts],
        "GapsNotKept": [part.raw["gaps_not_kept"] for part in parts],
        "DecodeNotes": [why(part) for part in parts],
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


def _tables(parts: List[_FilePart], database: Any) -> BusStatistics:
    numpy, pandas = _pandas()
    spans = _span_seconds(parts)
    channels = _with_rates(_channel_table(pandas, parts), spans)
    identifiers = _identifier_table(pandas, parts)
    bins, error_bins = _bin_tables(pandas, numpy, parts)
    dlcs, lengths = _histograms(pandas, parts)
    unknown = not_seen = None
    if database is not None:
        # A file's attached databases only serve when no database is given.
        identifiers, unknown, not_seen = _database_views(pandas, identifiers, database, parts[0].mdf)
    return BusStatistics(
        buses=_buses_of(pandas, parts), channels=channels, identifiers=identifiers, gaps=_gap_table(pandas, parts),
        files=_file_table(pandas, parts), bins=bins, error_bins=error_bins, dlcs=dlcs, data_lengths=lengths,
        unknown_identifiers=unknown, messages_not_seen=not_seen)


def _without_source(statistics: BusStatistics) -> BusStatistics:
    """One file's tables: the "Source" column (and index level) only in ``files``."""
    for field in dataclasses.fields(BusStatistics):
        table = getattr(statistics, field.name)
        if table is None or field.name == "files":
            continue
        if field.name in ("dlcs", "data_lengths"):
            table = table.droplevel("Source")
        elif "Source" in table.columns:
            table = table.drop(columns="Source")
        setattr(statistics, field.name, table)
    return statistics


def statistics_of(mdf, options: StatisticsOptions, name: Optional[str] = None) -> BusStatistics:
    """The statistics of one open MdfFile."""
    _pandas()
    return _without_source(_tables([_part_of(mdf, options, name)], options.database))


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
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        parts = list(pool.map(one, paths))
    if chosen.database is None:
        return _tables(parts, None)
    # The databases as given (attached ones come from the first file).
    with velquin.MdfFile(paths[0], passwords) as first:
        parts[0].mdf = first
        return _tables(parts, chosen.database)
