"""What ``velquin info`` shows beyond counts: the file's state, each bus, the busiest
identifiers and the gaps, as text or as one JSON object for scripts.

It reads the core's statistics as they come (plain lists), so it needs no pandas.
"""

import json

from ._selection import KIND_NAMES
from ._statistics import ERROR_TYPES, StatisticsOptions, _bus_name, bus_totals, identifier_count, identifier_rows


def _rate(count, nanoseconds):
    return count / (nanoseconds / 1e9) if nanoseconds > 0 else None


def _known(value):
    return None if value != value else value  # NaN: no span to divide by


def buses_of(raw):
    """Per bus and channel, all kinds together: frames, span, rate, load and error frames."""
    return [{**bus, "frames_per_second": _known(bus["frames_per_second"]), "bus_load": _known(bus["bus_load"])}
            for bus in bus_totals(raw)]


def errors_of(raw):
    """Error frames by channel and type, the types that occur."""
    return [{"channel": row["channel"], "type": name, "frames": count}
            for row in raw["channels"] for name, count in zip(ERROR_TYPES, row["errors_by_type"]) if count]


def busiest_identifiers(raw, top):
    rows = identifier_rows(raw)
    rows.sort(key=lambda row: (-row["frames"], row["channel"], row["id"]))
    chosen = []
    for row in rows[:top]:
        periodic = row["frames"] > 1
        chosen.append({
            "bus": _bus_name(row["kind"]), "channel": row["channel"], "kind": KIND_NAMES[_kind_index(row["kind"])],
            "id": row["id"], "extended": row["extended"], "frames": row["frames"],
            "frames_per_second": _rate(row["frames"] - 1, row["last_ns"] - row["first_ns"]),
            "period_median_s": row["median_gap_ns"] / 1e9 if periodic else None,
            "period_jitter_s": row["gap_deviation_ns"] / 1e9 if periodic else None,
            "longest_gap_s": row["max_gap_ns"] / 1e9 if periodic else None,
        })
    return chosen


def _kind_index(record_type):
    return {1: 0, 2: 1, 3: 2, 4: 3}[record_type]


def traffic(mdf, top):
    """The state, buses, busiest identifiers and gaps of an open MdfFile, as plain data."""
    handle = mdf._live()
    state = handle._file_state()
    raw = handle._bus_statistics(StatisticsOptions.of().core, None)
    return {
        "finalized": state["finalized"],
        "unfinished_identifier": state["unfinished_identifier"],
        "finalization_flags": state["finalization_flags"],
        "custom_finalization_flags": state["custom_finalization_flags"],
        "sorted": state["unsorted_data_groups"] == 0,
        "unsorted_data_groups": state["unsorted_data_groups"],
        "buses": buses_of(raw),
        "error_frames": errors_of(raw),
        "busiest_identifiers": busiest_identifiers(raw, top),
        "identifiers": identifier_count(raw),
        "gaps": [{"bus": "LIN" if lin else "CAN", "channel": channel, "start_ns": start, "end_ns": end,
                  "duration_s": (end - start) / 1e9} for channel, lin, start, end in raw["gaps"]],
        "frames_without_time": raw["frames_without_time"],
    }


def state_line(facts, data_groups):
    if facts["finalized"]:
        finalized = "finalized"
    else:
        identifier = '"UnFinMF", ' if facts["unfinished_identifier"] else ""
        finalized = (f"unfinished ({identifier}finalization flags 0x{facts['finalization_flags']:04X}"
                     f", custom 0x{facts['custom_finalization_flags']:04X})")
    if facts["sorted"]:
        return f"{finalized}, sorted"
    return f"{finalized}, unsorted ({facts['unsorted_data_groups']} of {data_groups} data groups)"


def _percent(value):
    if value is None:
        return "n/a"
    # An estimate (velquin/_statistics.py): past 100 % the bit rate or the stuffing counted is off.
    return f"{100 * value:.1f} %" + (" (estimated over 100 %)" if value > 1 else "")


def _per_second(value):
    return "n/a" if value is None else f"{value:.1f}/s"


def _milliseconds(value):
    return "n/a" if value is None else f"{value * 1e3:.3f} ms"


def print_traffic(facts, utc, out):
    print(f"Buses           {len(facts['buses'])}" + ("" if facts["buses"] else " (no frames)"), file=out)
    for bus in facts["buses"]:
        errors = f", {bus['error_frames']} error frames" if bus["error_frames"] else ""
        print(f"  {bus['bus']} {bus['channel']:<10}{bus['frames']} frames, {_per_second(bus['frames_per_second'])}, "
              f"load {_percent(bus['bus_load'])}{errors}", file=out)
    for error in facts["error_frames"]:
        print(f"    channel {error['channel']}: {error['frames']} {error['type']}", file=out)
    if facts["busiest_identifiers"]:
        print(f"Busiest identifiers (of {facts['identifiers']})", file=out)
    for row in facts["busiest_identifiers"]:
        width = 8 if row["extended"] else 3
        print(f"  {row['bus']} {row['channel']} 0x{row['id']:0{width}X}{'' if row['extended'] else '     '}"
              f" {row['frames']:>9} frames  {_per_second(row['frames_per_second']):>10}  period "
              f"{_milliseconds(row['period_median_s'])} (jitter {_milliseconds(row['period_jitter_s'])})", file=out)
    gaps = facts["gaps"]
    print(f"Gaps            {len(gaps) or 'none'}", file=out)
    for gap in gaps[:10]:
        print(f"  {gap['bus']} {gap['channel']}  {gap['duration_s']:.3f} s from {utc(gap['start_ns'])}", file=out)
    if len(gaps) > 10:
        print(f"  ... and {len(gaps) - 10} more", file=out)
    if facts["frames_without_time"]:
        print(f"Frames without a time: {facts['frames_without_time']}", file=out)


def _first_message_ns(mdf):
    try:
        return mdf.get_first_measurement_ns()
    except (RuntimeError, ValueError):  # no data group starts with a message
        return None


def show_json(mdf, arguments, out):
    """Everything ``velquin info`` knows about the file as one JSON object."""
    summary = mdf._summary()
    groups = [{"counts": group["counts"], "undecoded": group["undecoded"], "why": why}
              for group, why in zip(summary["data_groups"], mdf._decode_notes())]
    document = {
        "file": arguments.file,
        "start_time_ns": mdf.start_time_ns,
        "first_message_ns": _first_message_ns(mdf),
        "data_groups": groups,
        "messages": {kind: sum(group["counts"][kind] for group in summary["data_groups"]) for kind in KIND_NAMES},
        **traffic(mdf, arguments.top),
        "metadata": mdf.get_metadata(),
    }
    json.dump(document, out, indent=2)
    print(file=out)
    return 0


def add_options(command):
    command.add_argument("--json", action="store_true", help="print one JSON object instead, for scripts")
    command.add_argument("--top", type=int, default=10, metavar="N",
                         help="busiest identifiers to show (default 10)")
