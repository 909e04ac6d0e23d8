"""``velquin convert``: MDF files and ASC, BLF, TRC and candump logs into one MDF 4 file."""

import sys

from ._selection import KIND_NAMES as KINDS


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
    from ._filters import add_filter_arguments

    command.add_argument("--compress", action="store_true", help="deflate the data blocks")
    if not any("--start" in action.option_strings for action in command._actions):
        add_filter_arguments(command)
    if not any("--kind" in action.option_strings for action in command._actions):
        command.add_argument("--kind", action="append", choices=KINDS, metavar="KIND",
                             help="kind of message to write (repeatable; default: all)")
    if not any("--progress" in action.option_strings for action in command._actions):
        command.add_argument("--progress", action="store_true", help="show progress on standard error")


def run(arguments, out):
    from velquin.cli import _limits, _passwords

    from ._convert import convert
    from ._filters import filters_from_arguments

    count = convert(
        arguments.sources, arguments.to, compress=arguments.compress, kinds=arguments.kind,
        passwords=_passwords(arguments) or None, progress=arguments.progress,
        **filters_from_arguments(arguments), **_limits(arguments),
    )
    print(f"velquin: {arguments.to}: {count} frames written", file=sys.stderr)
    return 0
