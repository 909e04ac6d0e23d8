"""``velquin export``: the messages of one or more files, in time order, in another format."""

import sys

from ._export import DEFAULT_KINDS, FORMATS, SUFFIX_FORMATS
from ._selection import KIND_NAMES as KINDS


def add_command(commands):
    from velquin.cli import _add_common_options, _add_limit_option, _add_password_options

    from ._filters import add_filter_arguments

    command = commands.add_parser(
        "export", help="write the messages of one or more files, in time order, to another format"
    )
    command.add_argument("sources", nargs="+", metavar="SOURCE",
                         help="MDF 4 files or glob patterns (** matches folders at any depth)")
    command.add_argument(
        "--format", choices=FORMATS,
        help=f"output format (default: from the name given to --to: {', '.join(SUFFIX_FORMATS)})",
    )
    command.add_argument("--to", required=True, metavar="OUT",
                         help="the file to write (replaced only once it is complete)")
    command.add_argument(
        "--kind", action="append", choices=KINDS, metavar="KIND",
        help=f"kind of message to write (repeatable; default: {', '.join(DEFAULT_KINDS)}, "
             "those the format holds)",
    )
    add_filter_arguments(command)
    command.add_argument("--strict", action="store_true",
                         help="fail, writing nothing, when the format cannot hold a frame")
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

    from ._export import run_export
    from ._filters import filters_from_arguments

    report = run_export(
        arguments.sources, arguments.to, arguments.format,
        kinds=arguments.kind, passwords=_passwords(arguments) or None, strict=arguments.strict,
        progress=arguments.progress or sys.stderr.isatty(), **_limits(arguments),
        **filters_from_arguments(arguments),
    )
    summary = report.summary()
    if summary is not None:
        print(f"velquin: {arguments.to}: {summary}", file=sys.stderr)
    return 0
