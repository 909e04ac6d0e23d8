"""The ``velquin`` command: a look into MDF bus-logging files from the shell."""

import argparse
import datetime
import itertools
import json
import logging
import os
import re
import signal
import sys

from . import _convert_cli, _export_cli, _info, _report, _signals_cli
from ._selection import KIND_NAMES as KINDS



def _utc(nanoseconds):
    try:
        moment = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
        moment += datetime.timedelta(microseconds=nanoseconds // 1000)
    except (OverflowError, ValueError):
        return f"{nanoseconds} ns since 1970-01-01 UTC (not a calendar date)"
    return moment.strftime("%Y-%m-%d %H:%M:%S.%f UTC")


def _first_message(mdf):
    try:
        return _utc(mdf.get_first_measurement_ns())
    except (RuntimeError, ValueError):  # no data group starts with a message, or no finite time
        return None


def _counts(counts):
    shown = [f"{kind} {counts[kind]}" for kind in KINDS if counts.get(kind)]
    return ", ".join(shown) if shown else "no bus messages"


def _password_pair(pair):
    # The text may be the password itself (the id forgotten): never repeat it.
    key, separator, password = pair.partition("=")
    if not separator or not key:
        raise argparse.ArgumentTypeError(
            "expected ID=PASSWORD: the container's 8-digit hex id or 'default', '=', then the password")
    return key, password


def _passwords_file(path):
    # A JSON object mapping container identifiers (or "default") to passwords.
    # Errors name neither the path nor the content: a password given here by
    # mistake must not end up on the screen.
    try:
        with open(path, encoding="utf-8") as source:
            passwords = json.load(source)
    except OSError as error:
        raise ValueError(f"the --passwords file could not be read ({error.strerror or error})") from None
    except json.JSONDecodeError as error:
        raise ValueError(
            f"the --passwords file is no JSON ({error.msg} at line {error.lineno} column {error.colno})"
        ) from None
    except UnicodeDecodeError:
        raise ValueError("the --passwords file is not UTF-8 text") from None
    if not isinstance(passwords, dict) or not all(isinstance(v, str) for v in passwords.values()):
        raise ValueError("the --passwords file is no JSON object mapping identifiers to passwords")
    return passwords


def _passwords(arguments):
    """The passwords of --passwords FILE.json, overridden by each -p ID=PASSWORD."""
    passwords = _passwords_file(arguments.passwords) if arguments.passwords else {}
    passwords.update(arguments.password or ())
    return passwords


_SIZE = re.compile(r"\s*(\d+)\s*(?:([KMGT])(?:i?B)?|B)?\s*", re.IGNORECASE)


def _size(text):
    # A byte count, optionally with a binary unit: 4096, 500M, 16GiB.
    match = _SIZE.fullmatch(text)
    if not match or int(match.group(1)) == 0:
        raise argparse.ArgumentTypeError(f"expected a size such as 4096, 500M or 16G, got {text!r}")
    return int(match.group(1)) << (10 * " KMGT".index((match.group(2) or " ").upper()))


def _limits(arguments):
    size = getattr(arguments, "max_unpacked_size", None)
    return {} if size is None else {"max_unpacked_size": size}


def info(arguments, out):
    import velquin

    with velquin.MdfFile(arguments.file, _passwords(arguments), **_limits(arguments)) as mdf:
        return _show(mdf, arguments, out)


def _show(mdf, arguments, out):
    if arguments.json:
        return _info.show_json(mdf, arguments, out)
    summary = mdf._summary()
    groups = summary["data_groups"]
    total = {kind: sum(group["counts"][kind] for group in groups) for kind in KINDS}

    print(f"File            {arguments.file}", file=out)
    print(f"Start time      {_utc(mdf.start_time_ns)}", file=out)
    facts = _info.traffic(mdf, arguments.top)
    print(f"State           {_info.state_line(facts, len(groups))}", file=out)
    first = _first_message(mdf)
    if first:
        print(f"First message   {first}", file=out)
    print(f"Data groups     {len(groups)}", file=out)
    notes = mdf._decode_notes()
    for number, group in enumerate(groups, 1):
        undecoded = f" ({group['undecoded']} records not decoded)" if group["undecoded"] else ""
        print(f"  #{number:<3}          {_counts(group['counts'])}{undecoded}", file=out)
        for note in notes[number - 1]:
            print(f"       why: {note}", file=out)
    print(f"Messages        {_counts(total)}", file=out)
    _info.print_traffic(facts, _utc, out)

    if arguments.messages > 0 and any(total.values()):
        shown = list(itertools.islice(mdf.get_iterator(), arguments.messages))
        print(f"First {len(shown)} messages (time s - id - data)", file=out)
        for message in shown:
            print(f"  {message}", file=out)

    metadata = mdf.get_metadata()
    print(f"Metadata        {len(metadata)} values" if metadata else "Metadata        none", file=out)
    for key in sorted(metadata):
        value = metadata[key]
        unit = f" {value['unit']}" if value["unit"] else ""
        print(f"  {key} = {value['value_raw']}{unit}", file=out)
    return 0


def finalize(arguments, out):
    import velquin

    velquin.finalize(arguments.file, arguments.destination, _passwords(arguments), **_limits(arguments))
    return 0


def _add_limit_option(command):
    command.add_argument(
        "--max-unpacked-size", type=_size, metavar="SIZE",
        help="most bytes containers may unpack to, all levels together (default 16G)",
    )


def _add_common_options(parser, top_level):
    # Accepted before and after the command; a command's copy leaves the
    # value alone unless given there.
    parser.add_argument(
        "-v", "--verbose", action="store_true", default=False if top_level else argparse.SUPPRESS,
        help="also show what the reader logs about the file (refused blocks and the like)",
    )


def _add_password_options(parser):
    parser.add_argument(
        "-p", "--password", action="append", type=_password_pair, metavar="ID=PASSWORD",
        help="password of an encrypted container, by its 8-digit hex id or 'default' (repeatable)",
    )
    parser.add_argument(
        "--passwords", metavar="FILE.json",
        help="JSON object mapping container ids (8 hex digits) or 'default' to passwords",
    )


def _parser():
    from . import __version__

    parser = argparse.ArgumentParser(
        prog="velquin", description="Read CAN, CAN FD and LIN traffic from ASAM MDF 4 files."
    )
    parser.add_argument("--version", action="version", version=f"velquin {__version__}")
    _add_common_options(parser, top_level=True)
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    show = commands.add_parser(
        "info", help="show start time, data groups, message counts, first messages and metadata"
    )
    show.add_argument("file", help="MDF 4 file (.mf4), plain or in a container")
    show.add_argument(
        "-n", "--messages", type=int, default=10, metavar="N", help="messages to show (default 10)"
    )
    _info.add_options(show)
    _add_password_options(show)
    _add_limit_option(show)
    _add_common_options(show, top_level=False)
    show.set_defaults(run=info)
    finish = commands.add_parser(
        "finalize", help="write an unfinished logger file as a finalized, sorted MDF 4 file"
    )
    finish.add_argument("file", metavar="SOURCE", help="MDF 4 file (.mf4), plain or in a container")
    finish.add_argument(
        "destination", metavar="DESTINATION",
        help="where to write the finalized file (replaced only once it is complete)",
    )
    _add_password_options(finish)
    _add_limit_option(finish)
    _add_common_options(finish, top_level=False)
    finish.set_defaults(run=finalize)
    _signals_cli.add_command(commands)
    _export_cli.add_command(commands)
    _report.add_command(commands)
    _convert_cli.add_command(commands)
    return parser


def _subject(arguments, error):
    """The file an error is about, as the user gave it; for an error of no one
    file (export of several sources), the command."""
    filename = getattr(error, "filename", None)
    if filename is not None:
        return os.fsdecode(filename)
    if getattr(arguments, "file", None) is not None:
        return arguments.file
    sources = list(getattr(arguments, "sources", None) or [])
    return sources[0] if len(sources) == 1 else arguments.command


def _failure(arguments, error):
    """One line naming the path the error is about, as the user gave it."""
    if isinstance(error, OSError) and error.filename is not None and error.strerror:
        return f"velquin: {os.fsdecode(error.filename)}: {error.strerror}"
    why = f": {error.reason}" if getattr(error, "reason", "") else ""
    return f"velquin: {_subject(arguments, error)}: {error}{why}"


def _output_left(arguments, error=None):
    """What a failed or interrupted command did to the file it was to write."""
    output = getattr(arguments, "to", None) or getattr(arguments, "destination", None)
    if output is None or (isinstance(error, OSError) and error.filename == output):
        return ""
    if os.path.exists(output):
        return f" ({output} left as it was)"
    return f" ({output} not written)"


def main(argv=None):
    from ._safe_output import terminate_as_interrupt

    arguments = _parser().parse_args(argv)
    if arguments.verbose:
        logging.basicConfig(format="velquin: %(levelname)s: %(message)s", level=logging.DEBUG)
    try:
        with terminate_as_interrupt():
            return arguments.run(arguments, sys.stdout)
    except BrokenPipeError:
        # The reader went away (velquin info x.mf4 | head): not an error.
        sys.stdout = open(os.devnull, "w")
        return 0
    except KeyboardInterrupt as interrupt:
        number = getattr(interrupt, "signum", signal.SIGINT)
        print(f"velquin: {arguments.command} interrupted by {signal.Signals(number).name}"
              f"{_output_left(arguments)}", file=sys.stderr)
        return 128 + number
    except (OSError, RuntimeError, ValueError, TypeError, ImportError) as error:
        print(_failure(arguments, error) + _output_left(arguments, error), file=sys.stderr)
        return 1
