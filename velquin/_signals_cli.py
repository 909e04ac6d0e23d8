"""``velquin signals``: decode a log with CAN databases into Parquet or CSV files."""
import re
from typing import Dict, List

from ._fleet import in_time_order

WIDE_HELP = (
    "write one file OUT holding every message, a row per frame, columns named "
    "MESSAGE.SIGNAL, instead of one file per message in the folder OUT"
)


def add_command(commands):
    command = commands.add_parser(
        "signals", help="decode CAN signals with databases (.dbc, .arxml, .kcd, .sym) into files"
    )
    command.add_argument("file", help="MDF 4 file (.mf4), plain or in a container")
    command.add_argument(
        "-d", "--database", action="append", metavar="[CHANNEL=]DB",
        help="CAN database; CHANNEL=DB uses it for that bus channel only (repeatable; "
             "default: the databases attached to the file)",
    )
    command.add_argument("--to", required=True, metavar="OUT", help="folder to write to (a file with --wide)")
    command.add_argument("--format", choices=("parquet", "csv"), default="parquet",
                         help="output format (default parquet, which needs pyarrow)")
    command.add_argument("--wide", action="store_true", help=WIDE_HELP)
    command.add_argument("--decode-choices", action="store_true",
                         help="write the labels of value tables instead of their numbers")
    command.add_argument("--j1939", action="store_true",
                         help="match extended frames to messages by J1939 parameter group number")
    from velquin.cli import _add_common_options, _add_limit_option, _add_password_options

    _add_password_options(command)
    _add_limit_option(command)
    _add_common_options(command, top_level=False)
    command.set_defaults(run=run)


def database_argument(values):
    """None, a list of paths, or {bus channel: [paths]} when any is given as CHANNEL=PATH."""
    if not values:
        return None
    by_channel = [re.fullmatch(r"(\d+)=(.+)", value) for value in values]
    if not any(by_channel):
        return list(values)
    if not all(by_channel):
        raise ValueError("give every --database as CHANNEL=DB, or none of them")
    mapping: Dict[int, List[str]] = {}
    for match in filter(None, by_channel):
        mapping.setdefault(int(match.group(1)), []).append(match.group(2))
    return mapping


def _file_name(message):
    return re.sub(r"[^A-Za-z0-9_.-]", "_", message) or "_"


def _write(frame, path, form):
    if form == "csv":
        frame.to_csv(path)
        return
    try:
        frame.to_parquet(path)
    except ImportError as error:
        raise RuntimeError(f"--format parquet needs pyarrow ({error}); or use --format csv") from None


def wide_table(tables):
    """Every message's rows in one table in time order: columns BusChannel, Message, MESSAGE.SIGNAL."""
    import pandas

    parts = []
    for name, table in tables.items():
        part = table.rename(columns={c: f"{name}.{c}" for c in table.columns if c != "BusChannel"})
        part.insert(1, "Message", name)
        parts.append(part)
    if not parts:
        return pandas.DataFrame(columns=["BusChannel", "Message"])
    return in_time_order(parts)


def _database_paths(database):
    if database is None:
        return []
    if isinstance(database, dict):
        return [path for paths in database.values() for path in paths]
    return list(database)


def run(arguments, out):
    import velquin
    from velquin.cli import _limits, _passwords

    from ._safe_output import refuse_sources, safe_folder, safe_output

    database = database_argument(arguments.database)
    sources = [arguments.file, *_database_paths(database)]
    refuse_sources(arguments.to, sources)
    try:
        with velquin.MdfFile(arguments.file, _passwords(arguments), **_limits(arguments)) as mdf:
            tables = mdf.get_signals(database, decode_choices=arguments.decode_choices,
                                     j1939=arguments.j1939)
    except ImportError as error:
        raise RuntimeError(str(error)) from None
    except Exception as error:
        if type(error).__module__.startswith("cantools"):  # a database cantools cannot read
            raise ValueError(f"reading the database: {error}") from None
        raise
    suffix = "." + arguments.format
    if arguments.wide:
        table = wide_table(tables)
        with safe_output(arguments.to, sources) as temporary:
            _write(table, temporary, arguments.format)
        print(f"{len(table)} frames of {len(tables)} messages written to {arguments.to}", file=out)
        _print_summary(tables, out)
        return 0
    with safe_folder(arguments.to, sources) as folder:
        for name, table in tables.items():
            _write(table, folder.temporary_for(_file_name(name) + suffix), arguments.format)
    rows = sum(len(table) for table in tables.values())
    print(f"{len(tables)} messages ({rows} frames) written to {arguments.to}", file=out)
    _print_summary(tables, out)
    return 0


def _print_summary(tables, out):
    for line in tables.summary.lines():
        print(line, file=out)
