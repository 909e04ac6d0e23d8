"""``velquin report``: one self-contained HTML page that shows the traffic of one or many logs.

Every number comes from :func:`velquin.bus_statistics`, which aggregates in the core
(time bins of at most ``max_bins`` per bus channel and kind), so a page for a day of
ten million frames holds a few thousand points, never one per frame. The figures are
drawn by matplotlib as inline SVG: the page needs no script and no network to open,
and stays small (matplotlib's SVG of a thousand-point line is a few tens of kB, where
embedding plotly.js alone would take 4.7 MB). Needs ``velquin[report]``.
"""

import html
import io
import os
from typing import Any, Dict, List

from ._safe_output import safe_output, terminate_as_interrupt

INSTALL_HINT = "pip install 'velquin[report]'"
TOP_IDENTIFIERS = 20
#: Points per line over time at most.
LINE_POINTS = 2000
#: Points per chosen signal: each of this many bins of time shows its minimum and maximum.
SIGNAL_POINTS = 2000

_STYLE = """
body { font-family: system-ui, sans-serif; margin: 2em auto; max-width: 1100px; color: #222; }
h1 { font-size: 1.6em; } h2 { font-size: 1.2em; margin-top: 2em; border-bottom: 1px solid #ccc; }
table { border-collapse: collapse; font-size: 0.85em; margin: 0.5em 0; }
th, td { border: 1px solid #ddd; padding: 2px 6px; text-align: right; }
th { background: #f3f3f3; } td.text { text-align: left; }
figure.plot { margin: 0.5em 0; } figure.plot svg { width: 100%; height: auto; }
p.none { color: #666; font-style: italic; } p.warning { color: #a33; }
"""


def _modules():
    try:
        import matplotlib
        import numpy
        import pandas
    except ImportError as error:
        raise ImportError(f"velquin report needs matplotlib, numpy and pandas ({error.name} is not installed): "
                          f"{INSTALL_HINT}") from error
    matplotlib.rcParams.update({"svg.fonttype": "none", "svg.hashsalt": "velquin", "axes.grid": True,
                                "grid.alpha": 0.3, "font.size": 9})
    from matplotlib.figure import Figure

    return numpy, pandas, Figure


class _Page:
    """The HTML of the page, section by section."""

    def __init__(self, Figure):
        self._parts = []
        self._Figure = Figure
        self._figures = 0

    def add(self, text):
        self._parts.append(text)

    def heading(self, text):
        self.add(f"<h2>{html.escape(text)}</h2>")

    def none(self, text):
        self.add(f'<p class="none">{html.escape(text)}</p>')

    def warning(self, text):
        self.add(f'<p class="warning">{html.escape(text)}</p>')

    def figure(self, name, *draws, height=3.2, left=1.1):
        """One figure of a panel per draw(axes), stacked on one time (x) axis."""
        import matplotlib.ticker

        # Fixed margins in inches: a layout engine would take a third of the time.
        height = height * len(draws) - 0.55 * (len(draws) - 1)
        figure = self._Figure(figsize=(11, height))
        figure.subplots_adjust(left=left / 11, right=1 - 0.15 / 11, bottom=0.55 / height, top=1 - 0.15 / height,
                               hspace=0.25 / (height / len(draws)))
        panels: List[Any] = []
        for draw in draws:
            axes = figure.add_subplot(len(draws), 1, len(panels) + 1, sharex=panels[0] if panels else None)
            # A few ticks on the value axis: each costs about as much as the line it labels.
            axes.yaxis.set_major_locator(matplotlib.ticker.MaxNLocator(nbins=4))
            draw(axes)
            panels.append(axes)
        for axes in panels[:-1]:
            # The bottom panel alone labels the shared axis.
            axes.tick_params(labelbottom=False)
            axes.set_xlabel("")
        # The data's artists carry an id, so that a reader (or a test) can tell
        # the drawn data from the axes and grid.
        artists = [artist for axes in panels for artist in axes.lines + axes.patches + axes.collections]
        for number, artist in enumerate(artists):
            artist.set_gid(f"data-{self._figures}-{number}")
        self._figures += 1
        buffer = io.StringIO()
        figure.savefig(buffer, format="svg")
        svg = buffer.getvalue()
        svg = svg[svg.index("<svg"):]  # no XML declaration or doctype inside HTML
        self.add(f'<figure class="plot" data-name="{html.escape(name)}">{svg}</figure>')

    def table(self, name, frame, columns):
        """columns: (heading, column, format) triples; each cell keeps its exact value in data-value."""
        rows = ["<tr>" + "".join(f"<th>{html.escape(heading)}</th>" for heading, _, _ in columns) + "</tr>"]
        for record in frame.to_dict("records"):
            cells = []
            for _, column, shown in columns:
                value = record[column]
                missing = value is None or value != value
                text = "" if missing else shown(value) if shown else str(value)
                kind = "" if isinstance(value, (int, float)) and not isinstance(value, bool) else ' class="text"'
                cells.append(f'<td{kind} data-column="{html.escape(column)}" data-value="{html.escape(str(value))}">'
                             f"{html.escape(text)}</td>")
            rows.append("<tr>" + "".join(cells) + "</tr>")
        self.add(f'<table data-name="{html.escape(name)}">' + "".join(rows) + "</table>")

    def text(self, title):
        head = (f"<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>{html.escape(title)}</title>"
                f"<style>{_STYLE}</style></head><body><h1>{html.escape(title)}</h1>")
        return head + "\n".join(self._parts) + "</body></html>\n"


def _clock(value):
    return value.strftime("%Y-%m-%d %H:%M:%S.%f UTC")[:-7] + " UTC" if hasattr(value, "strftime") else str(value)


def _number(digits):
    return lambda value: "n/a" if value != value else f"{value:,.{digits}f}"


def _percent(value):
    if value != value:
        return "n/a"
    # An estimate: over 100 % the bit rate given or the stuffing counted is off.
    return f"{100 * value:.2f} %" + (" (estimated over 100 %)" if value > 1 else "")


def _milliseconds(value):
    return "n/a" if value != value else f"{value * 1e3:.3f} ms"


def _hex(value):
    return f"0x{value:X}"


def _naive(times):
    """UTC times as numpy datetime64 without a zone, which matplotlib plots as dates."""
    return times.dt.tz_convert("UTC").dt.tz_localize(None).to_numpy()


def _time_axis(axes):
    import matplotlib.dates

    locator = matplotlib.dates.AutoDateLocator(maxticks=8)
    axes.xaxis.set_major_locator(locator)
    axes.xaxis.set_major_formatter(matplotlib.dates.ConciseDateFormatter(locator))
    axes.set_xlabel("UTC")


def _bus_label(bus, channel):
    return f"{bus} {channel}"


def _frame_of(table, names, rows=None, more=None):
    """A new table of the named columns of `table` (at positions `rows`, else all) and
    `more` {name: values}. Labelled from one buffer: pandas' own str labels would set up its
    pyarrow support on their first use in a process (several ms)."""
    import pandas

    from ._tables import labelled_frame

    columns = [table[name].array if rows is None else table[name].iloc[rows].array for name in names]
    more = more or {}
    return labelled_frame(list(names) + list(more), columns + list(more.values()), pandas)


def _per_bus_bins(statistics):
    """Frames per second and load per time bin and bus channel, all kinds together, by
    file, bus and time."""
    bins = statistics.bins
    buses = (["Source"] if "Source" in bins.columns else []) + ["Bus", "BusChannel"]
    columns = ["FramesPerSecond", "BusLoad"]
    if not statistics.channels.duplicated(buses).any():
        # One kind on each bus: the bins are the buses' already, in that order.
        return _frame_of(bins, buses + ["BinStart", "BinWidth_s"] + columns)
    return bins.groupby(buses + ["BinStart", "BinWidth_s"], sort=True, observed=True)[columns].sum().reset_index()


def _merged(numpy, values, factor, reduce):
    """Each `factor` neighbouring values as one (the last group may hold fewer)."""
    if factor == 1:
        return values
    padded = numpy.full(-(-len(values) // factor) * factor, numpy.nan)
    padded[:len(values)] = values
    return reduce(padded.reshape(-1, factor), axis=1)


def _lines(numpy, table, series):
    """{name: {(bus, channel): (times, values)}} for series {name: (values, reduce)}: one
    line per bus over all files, each file's bins followed by a gap (NaN) where its last
    bin ends, so that no line joins one file to the next. A line of more than LINE_POINTS
    bins (many files) shows each file's neighbouring bins merged by `reduce`.
    The table's rows come by file, then bus, then time (as _per_bus_bins orders them)."""
    starts = _naive(table.BinStart)
    ends = starts + (table.BinWidth_s.to_numpy() * 1e9).astype("timedelta64[ns]")
    files = table.Source.factorize()[0] if "Source" in table.columns else numpy.zeros(len(table), "int8")
    buses = table.Bus.factorize()[0].astype("int64") * 256 + table.BusChannel.to_numpy()
    labels = dict(zip(buses.tolist(), zip(table.Bus, table.BusChannel)))
    lines: Dict[str, Dict[Any, Any]] = {name: {} for name in series}
    for bus in sorted(set(buses.tolist()), key=lambda code: labels[code]):
        rows = numpy.flatnonzero(buses == bus)
        factor = max(1, -(-len(rows) // LINE_POINTS))
        # Where the next file's bins begin.
        cuts = numpy.flatnonzero(numpy.diff(files[rows])) + 1
        pieces = numpy.split(rows, cuts)
        times = numpy.concatenate([numpy.concatenate([starts[piece][::factor], ends[piece][-1:]]) for piece in pieces])
        for name, (values, reduce) in series.items():
            lines[name][labels[bus]] = (times, numpy.concatenate([
                numpy.append(_merged(numpy, values[piece], factor, reduce), numpy.nan) for piece in pieces]))
    return lines


def _draw_over_time(lines, ylabel, marked=None, legend=True):
    """marked: {(bus, channel): (times, values)} drawn as a band over the lines."""
    def draw(axes):
        for number, ((bus, channel), (times, values)) in enumerate(lines.items()):
            axes.plot(times, values, drawstyle="steps-post", color=f"C{number}", label=_bus_label(bus, channel),
                      linewidth=1)
        for number, (times, values) in enumerate((marked or {}).values()):
            axes.plot(times, values, drawstyle="steps-post", linewidth=4, color="#c44e52", alpha=0.6,
                      label="estimated over 100 %" if number == 0 else None)
        axes.set_ylabel(ylabel)
        if legend:
            axes.legend(loc="upper right", fontsize=8)
        _time_axis(axes)
    return draw


def capped_load(table):
    """The bus load per bin in percent, at most 100 (no bus carries more), and per bus
    the bins whose estimate passed it: {(bus, channel): (bins over, bins, largest %)}."""
    load = table.BusLoad * 100
    over = load > 100
    found = {}
    for (bus, channel), series in load.groupby([table.Bus, table.BusChannel], sort=True, observed=True):
        above = series[over[series.index]]
        if len(above):
            found[(bus, channel)] = (len(above), len(series), float(above.max()))
    return load.clip(upper=100), found


def _summaries(page, statistics):
    page.heading("Files")
    files = statistics.files
    page.table("files", files, [("File", "Source", None), ("Finalized", "Finalized", None),
                                ("Sorted", "Sorted", None), ("Data groups", "DataGroups", None),
                                ("Frames", "Frames", _number(0)), ("Why", "DecodeNotes", None)])
    page.heading("Buses")
    buses = statistics.buses
    if "Source" not in buses.columns:
        buses = buses.assign(Source=files.Source.iloc[0] if len(files) else "")
    page.table("buses", buses, [("File", "Source", None), ("Bus", "Bus", None), ("Channel", "BusChannel", None),
                                ("Frames", "Frames", _number(0)), ("First", "FirstTime", _clock),
                                ("Last", "LastTime", _clock), ("Frames/s", "FramesPerSecond", _number(1)),
                                ("Bus load", "BusLoad", _percent), ("Error frames", "ErrorFrames", _number(0))])


def _traffic_over_time(page, numpy, statistics):
    per_bus = _per_bus_bins(statistics)
    page.heading("Frames per second and bus load")
    if per_bus.empty:
        page.none("No frames.")
        return
    widths = sorted(set(statistics.bins.BinWidth_s))
    load, over = capped_load(per_bus)
    lines = _lines(numpy, per_bus, {
        "frames/s": (per_bus.FramesPerSecond.to_numpy(dtype="float64"), numpy.nanmean),
        "load": (load.to_numpy(dtype="float64"), numpy.nanmean),
        # Where any merged bin passed 100 %, the mark stays.
        "over": ((per_bus.BusLoad.to_numpy() > 1).astype("float64"), numpy.nanmax)})
    marked = {key: (times, numpy.where(flags == 1, 100.0, numpy.nan))
              for key, (times, flags) in lines["over"].items() if key in over}
    page.figure("traffic-over-time", _draw_over_time(lines["frames/s"], "frames/s"),
                _draw_over_time(lines["load"], "bus load (%)", marked, legend=bool(marked)))
    shown = ", ".join(f"{width:g}" for width in widths[:5]) + (", ..." if len(widths) > 5 else "")
    page.none(f"Time bins of {shown} s: each file's bins widen to keep at most a thousand of them; a line of "
              f"more than {LINE_POINTS} bins (many files) shows the mean of neighbouring bins of a file.")
    page.none("Estimated from the frame formats at the given bit rates, with the worst case of stuff bits.")
    for (bus, channel), (count, bins, largest) in over.items():
        page.warning(f"{_bus_label(bus, channel)}: {count} of {bins} time bins estimated over 100 % (up to "
                     f"{largest:.1f} %), drawn at 100 % and marked in red. No bus carries more than it can: the bus runs "
                     "faster than the bit rate given (--bitrate, --data-bitrate), its frames stuff fewer bits than "
                     "the worst case counted, or a frame that spans short bins counts whole in one of them.")


def _group_median(numpy, groups, count, values):
    """The median of each group's values that are not NaN (NaN for a group of none)."""
    known = ~numpy.isnan(values)
    order = numpy.lexsort((values[known], groups[known]))
    grouped, sorted_values = groups[known][order], values[known][order]
    sizes = numpy.bincount(grouped, minlength=count)
    starts = numpy.concatenate([[0], numpy.cumsum(sizes)[:-1]]).astype("int64")
    medians = numpy.full(count, numpy.nan)
    some = sizes > 0
    low = sorted_values[(starts + (sizes - 1) // 2)[some]]
    high = sorted_values[(starts + sizes // 2)[some]]
    medians[some] = (low + high) / 2
    return medians


def _top_identifiers(numpy, statistics):
    """The identifiers by rate over all files: frames/s over the files' spans, the median of
    their median periods, the largest of their jitters. numpy rather than a group-by:
    pandas' named aggregations took 10-18 ms on their first call in a process."""
    identifiers = statistics.identifiers
    keys = ["Bus", "BusChannel", "Kind", "ID", "IDE"]
    shown = keys + (["Message"] if "Message" in identifiers.columns else [])
    codes = numpy.zeros(len(identifiers), dtype="int64")
    for key in keys:
        _, inverse = numpy.unique(numpy.asarray(identifiers[key].cat.codes if key in ("Bus", "Kind")
                                                else identifiers[key]), return_inverse=True)
        codes = codes * (int(inverse.max(initial=0)) + 1) + inverse.reshape(-1)
    _, first, groups = numpy.unique(codes, return_index=True, return_inverse=True)
    groups, count = groups.reshape(-1), len(first)
    spans = (identifiers.LastTime - identifiers.FirstTime).dt.total_seconds().to_numpy()
    frames = numpy.bincount(groups, weights=identifiers.Frames.to_numpy(dtype="float64"), minlength=count)
    periods = numpy.bincount(groups, weights=identifiers.Frames.to_numpy(dtype="float64") - 1, minlength=count)
    span = numpy.bincount(groups, weights=spans, minlength=count)
    jitter = numpy.full(count, numpy.nan)
    numpy.fmax.at(jitter, groups, identifiers.PeriodJitter_s.to_numpy(dtype="float64"))
    with numpy.errstate(divide="ignore", invalid="ignore"):
        rate = numpy.where(span > 0, periods / span, numpy.nan)
    channels = identifiers.BusChannel.to_numpy()[first]
    ids = identifiers.ID.to_numpy()[first]
    # Fastest first, then most frames, channel and identifier; no rate last.
    order = numpy.lexsort((ids, channels, -frames, -numpy.nan_to_num(rate, nan=-numpy.inf)))[:TOP_IDENTIFIERS]
    medians = _group_median(numpy, groups, count, identifiers.PeriodMedian_s.to_numpy(dtype="float64"))
    return _frame_of(identifiers, shown, first[order], {
        "Frames": frames[order].astype("uint64"), "Periods": periods[order], "Span": span[order],
        "PeriodMedian_s": medians[order], "PeriodJitter_s": jitter[order], "FramesPerSecond": rate[order]})


def _identifiers(page, numpy, statistics):
    page.heading(f"Top {TOP_IDENTIFIERS} identifiers by rate")
    top = _top_identifiers(numpy, statistics)
    if top.empty:
        page.none("No identifiers.")
        return
    labels = [f"{bus} {channel} {_hex(int(identifier))}" for bus, channel, identifier in zip(top.Bus, top.BusChannel, top.ID)]

    def draw(axes):
        rates = top.FramesPerSecond.fillna(0).to_numpy()
        # The bars as one collection of thick lines (a patch each takes longer), each
        # three quarters of its row high.
        row_points = axes.get_position().height * axes.figure.get_figheight() * 72 / len(top)
        axes.hlines(range(len(top)), 0, rates, color="#4c72b0", linewidth=0.75 * row_points)
        axes.set_xlim(left=0)
        # Labels as plain texts left of the axes: a tick each would cost five artists.
        axes.set_yticks([])
        for row, label in enumerate(labels):
            axes.text(-0.01, row, label, transform=axes.get_yaxis_transform(), ha="right", va="center")
        axes.set_ylim(len(top) - 0.5, -0.5)
        axes.set_xlabel("frames/s")

    page.figure("top-identifiers", draw, height=0.25 * len(top) + 1, left=1.8)
    columns = [("Bus", "Bus", None), ("Channel", "BusChannel", None), ("Kind", "Kind", None),
               ("ID", "ID", _hex), ("IDE", "IDE", None)]
    if "Message" in top.columns:
        columns.append(("Message", "Message", None))
    columns += [("Frames", "Frames", _number(0)), ("Frames/s", "FramesPerSecond", _number(2)),
                ("Period (median)", "PeriodMedian_s", _milliseconds), ("Jitter (std. dev.)", "PeriodJitter_s", _milliseconds)]
    page.table("top-identifiers", top, columns)
    page.none("Over many files: frames/s over the files' spans, the median of their median periods, "
              "the largest of their jitters.")


def _histograms(page, statistics):
    for name, table, title in (("dlc-histogram", statistics.dlcs, "DLC"),
                               ("length-histogram", statistics.data_lengths, "Data length (bytes)")):
        page.heading(f"{title} histogram")
        per_bus = table.groupby(level=["Bus", "BusChannel"]).sum() if len(table) else table
        if per_bus.empty or per_bus.to_numpy().sum() == 0:
            page.none("No frames.")
            continue

        def draw(axes, per_bus=per_bus.loc[:, per_bus.sum() > 0], title=title):
            width = 0.8 / len(per_bus)
            values = [int(value) for value in per_bus.columns]
            for number, ((bus, channel), counts) in enumerate(per_bus.iterrows()):
                axes.bar([v + number * width for v in values], counts.to_numpy(), width=width,
                         label=_bus_label(bus, channel))
            # The values seen only: a tick each costs more than its bar.
            axes.set_xticks(values)
            axes.set_xlabel(title)
            axes.set_ylabel("frames")
            axes.legend(loc="upper left", fontsize=8)

        page.figure(name, draw)


def _errors(page, statistics):
    page.heading("Error frames")
    errors = statistics.error_bins
    if errors.empty or errors.Frames.sum() == 0:
        page.none("No error frames.")
        return
    per_type = errors.groupby(["ErrorType", "BinStart", "BinWidth_s"], sort=True, observed=True).Frames.sum().reset_index()

    def draw(axes):
        for error_type, series in per_type.groupby("ErrorType", sort=True, observed=True):
            present = series[series.Frames > 0]
            axes.plot(_naive(present.BinStart), present.Frames / present.BinWidth_s, marker="o", linestyle="none",
                      markersize=3, label=error_type)
        axes.set_ylabel("error frames/s")
        axes.legend(loc="upper right", fontsize=8)
        _time_axis(axes)

    page.figure("error-timeline", draw)


def _gaps(page, statistics):
    page.heading("Gaps")
    gaps = statistics.gaps
    if gaps.empty:
        page.none("No channel that was otherwise busy fell silent.")
        return
    buses = sorted({(bus, channel) for bus, channel in zip(gaps.Bus, gaps.BusChannel)})

    def draw(axes):
        import matplotlib.dates

        for row, (bus, channel) in enumerate(buses):
            mine = gaps[(gaps.Bus == bus) & (gaps.BusChannel == channel)]
            starts = matplotlib.dates.date2num(_naive(mine.Start))
            ends = matplotlib.dates.date2num(_naive(mine.End))
            axes.broken_barh(list(zip(starts, ends - starts)), (row - 0.4, 0.8), color="#c44e52")
        axes.set_yticks(range(len(buses)), [_bus_label(*bus) for bus in buses])
        axes.xaxis_date()
        _time_axis(axes)

    page.figure("gaps", draw, height=0.4 * len(buses) + 1.2)
    columns = [("Bus", "Bus", None), ("Channel", "BusChannel", None), ("From", "Start", _clock),
               ("To", "End", _clock), ("Silent for (s)", "Duration_s", _number(3))]
    if "Source" in gaps.columns:
        columns.insert(0, ("File", "Source", None))
    page.table("gaps", gaps, columns)


def _database_findings(page, statistics):
    if statistics.unknown_identifiers is None:
        return
    page.heading("Identifiers unknown to the database")
    unknown = statistics.unknown_identifiers.drop_duplicates(["Bus", "BusChannel", "ID", "IDE"])
    if unknown.empty:
        page.none("None: the database knows every CAN data frame identifier.")
    else:
        page.table("unknown-identifiers", unknown, [("Channel", "BusChannel", None), ("ID", "ID", _hex),
                                                    ("IDE", "IDE", None), ("Frames", "Frames", _number(0))])
    page.heading("Messages of the database never seen")
    if statistics.messages_not_seen.empty:
        page.none("None: every message of the database was on the bus.")
    else:
        page.table("messages-not-seen", statistics.messages_not_seen,
                   [("Message", "Message", None), ("ID", "ID", _hex), ("IDE", "IDE", None)])


def _envelope(numpy, times, values):
    """At most SIGNAL_POINTS bins of time, each as its minimum and maximum value."""
    order = numpy.argsort(times, kind="stable")
    times, values = times[order], values[order]
    if len(values) <= 2 * SIGNAL_POINTS:
        return times, values, values
    edges = numpy.linspace(0, len(values), SIGNAL_POINTS + 1).astype("int64")[:-1]
    return times[edges], numpy.minimum.reduceat(values, edges), numpy.maximum.reduceat(values, edges)


def _signals(page, numpy, tables, names):
    page.heading("Signals")
    found = False
    for name in names:
        message, _, signal = name.rpartition(".")
        matches = [(m, t) for m, t in tables.items() if signal in t.columns and (not message or m == message)]
        if not matches:
            page.none(f"{name}: no such signal in the decoded messages.")
            continue
        for message_name, table in matches:
            values = numpy.asarray(table[signal].to_numpy(dtype="float64", na_value=numpy.nan))
            keep = ~numpy.isnan(values)
            if not keep.any():
                page.none(f"{message_name}.{signal}: no values.")
                continue
            times = table.index.tz_convert("UTC").tz_localize(None).to_numpy()[keep]
            at, low, high = _envelope(numpy, times, values[keep])
            found = True

            def draw(axes, at=at, low=low, high=high, label=f"{message_name}.{signal}"):
                axes.fill_between(at, low, high, step="post", alpha=0.4, linewidth=0)
                axes.plot(at, high, drawstyle="steps-post", linewidth=0.8, label=label)
                axes.legend(loc="upper right", fontsize=8)
                _time_axis(axes)

            page.figure(f"signal-{message_name}.{signal}", draw, height=2.4)
    if not found and not names:
        page.none("No signals chosen.")


def render(statistics, title, signal_tables=None, signal_names=()):
    numpy, _, Figure = _modules()
    page = _Page(Figure)
    _summaries(page, statistics)
    _traffic_over_time(page, numpy, statistics)
    _identifiers(page, numpy, statistics)
    _histograms(page, statistics)
    _errors(page, statistics)
    _gaps(page, statistics)
    _database_findings(page, statistics)
    if signal_names:
        _signals(page, numpy, signal_tables or {}, signal_names)
    return page.text(title)


def report(sources, to, *, database=None, signals=(), passwords=None, workers=None, title=None, **options):
    """Write the HTML report of the sources (paths or glob patterns) to ``to``.

    database: as :meth:`MdfFile.bus_statistics` takes it (names identifiers, finds the
    unknown and the unseen); signals: names ("SIGNAL" or "MESSAGE.SIGNAL") of signals to
    plot over time, decoded with that database. Other keywords go to bus_statistics.
    The file appears whole or not at all and never replaces one of the sources.
    """
    from ._fleet import expand_sources
    from ._statistics import bus_statistics

    _modules()
    paths = expand_sources(sources)
    statistics = bus_statistics(paths, passwords=passwords, workers=workers, database=database, **options)
    tables = None
    if signals:
        from ._fleet_signals import read_signals

        tables = read_signals(paths, database, passwords=passwords, workers=workers)
    names = [os.path.basename(path) for path in paths]
    title = title or ("Traffic of " + (names[0] if len(names) == 1 else f"{len(names)} files"))
    text = render(statistics, title, tables, list(signals))
    with terminate_as_interrupt(), safe_output(to, sources=paths) as temporary:
        with open(temporary, "w", encoding="utf-8") as out:
            out.write(text)
    return statistics


def add_command(commands):
    command = commands.add_parser("report", help="write one HTML page with the traffic's statistics and plots")
    command.add_argument("sources", nargs="+", metavar="SOURCE", help="MDF 4 files or glob patterns")
    command.add_argument("--to", required=True, metavar="REPORT.html", help="the HTML file to write")
    command.add_argument("-d", "--database", action="append", metavar="DB",
                         help="CAN database naming the identifiers (repeatable)")
    command.add_argument("--signals", nargs="+", default=(), metavar="NAME",
                         help="signals (SIGNAL or MESSAGE.SIGNAL) to plot over time; needs --database")
    command.add_argument("--bitrate", type=float, default=500_000, help="CAN (arbitration) bit rate, bit/s")
    command.add_argument("--data-bitrate", type=float, default=2_000_000, help="CAN FD data bit rate, bit/s")
    from velquin._filters import add_filter_arguments
    from velquin.cli import _add_common_options, _add_password_options

    add_filter_arguments(command)
    _add_password_options(command)
    _add_common_options(command, top_level=False)
    command.set_defaults(run=run)


def run(arguments, out):
    from velquin._filters import filters_from_arguments
    from velquin.cli import _passwords

    if arguments.signals and not arguments.database:
        raise ValueError("--signals needs --database to decode them")
    report(arguments.sources, arguments.to, database=arguments.database, signals=arguments.signals,
           passwords=_passwords(arguments), bitrate=arguments.bitrate, data_bitrate=arguments.data_bitrate,
           **filters_from_arguments(arguments))
    print(f"wrote {arguments.to}", file=out)
    return 0

