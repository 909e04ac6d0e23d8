"""``velquin export``: the messages of one or more files, in time order, in another format."""

import sys

from ._export import DEFAULT_KINDS, FORMATS
from ._selection import KIND_NAMES as KINDS



def add_command(commands):
    from velquin.cli import _add_common_options, _add_limit_option, _add_password_options

    command = commands.add_parser(
        "export", help="write the messages of one or more files, in time order, to another format"
    )
    command.add_argument("sources", nargs="+", metavar="SOURCE", help="MDF 4 files or glob patterns")
    command.add_argument("--format", required=True, choices=FORMATS, help="output format")
    command.add_argument("--to", required=True, metavar="OUT", help="the file to write")
    command.add_argument(
        "--kind", action="append", choices=KINDS, metavar="KIND",
        help=f"kind of message to write (repeatable; default: {', '.join(DEFAULT_KINDS)})",
    )
    command.add_argument(
        "--progress", action="store_true",
        help="show a progress bar on standard error (shown anyway when it is a terminal)",
    )
    _add_password_options(command)
    _add_limit_option(command)
    _add_common_options(command, top_level=False)
    command.set_defaults(run=run)


def run(arguments, out):
    from velquin.cli import _limits, _passwords

    from ._export import export

    export(
        arguments.sources, arguments.to, arguments.format,
        kinds=arguments.kind, passwords=_passwords(arguments) or None,
        progress=arguments.progress or sys.stderr.isatty(), **_limits(arguments),
    )
    return 0
