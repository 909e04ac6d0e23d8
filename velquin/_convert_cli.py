"""``velquin convert``: MDF files and ASC, BLF, TRC and candump logs into one MDF 4 file."""

import sys

from ._selection import KIND_NAMES as KINDS


def _number(text):
    return int(text, 0)


def add_command(commands):
    from velquin.cli import _add_common_options, _add_limit_option, _add_password_options

    command = commands.add_parser(
        "convert", help="merge MDF files and ASC, BLF, TRC or candump logs into one MDF 4 file"
    )
    command.add_argument("sources", nargs="+", metavar="SOURCE",
                         help="MDF files, .asc, .blf, .trc or candump .log files, or glob patterns")
    command.add_argument("--to", required=True, metavar="OUT.mf4",
                         help="the MDF 4 file to write (replaced only once it is complete)")
    add_options(command)
    _add_password_options(command)
    _add_limit_option(command)
    _add_common_options(command, top_level=False)
    command.set_defaults(run=run)


def add_options(command):
    """The options convert shares with ``export --format mf4``."""
    command.add_argument("--compress", action="store_true", help="deflate the data blocks")
    command.add_argument("--start", metavar="TIME",
                         help="only frames at or after TIME (ISO 8601, UTC unless it says; or ns since 1970)")
    command.add_argument("--end", metavar="TIME", help="only frames before TIME")
    command.add_argument("--channel", action="append", type=int, metavar="N",
                         help="only frames of bus channel N (repeatable)")
    command.add_argument("--id", action="append", type=_number, metavar="ID",
                         help="only frames with this identifier, e.g. 0x123 (repeatable)")
    if not any("--kind" in action.option_strings for action in command._actions):
        command.add_argument("--kind", action="append", choices=KINDS, metavar="KIND",
                             help="kind of message to write (repeatable; default: all)")
    if not any("--progress" in action.option_strings for action in command._actions):
        command.add_argument("--progress", action="store_true", help="show progress on standard error")


def run(arguments, out):
    from velquin.cli import _limits, _passwords

    from ._convert import convert

    count = convert(
        arguments.sources, arguments.to, compress=arguments.compress, start=arguments.start,
        end=arguments.end, channels=arguments.channel, ids=arguments.id, kinds=arguments.kind,
        passwords=_passwords(arguments) or None, progress=arguments.progress, **_limits(arguments),
    )
    print(f"velquin: {arguments.to}: {count} frames written", file=sys.stderr)
    return 0
