"""Signals of many logs: each file decoded in a thread of its own, the tables of a
message joined in time order with a "Source" column, and one summary for all."""

import os
from collections.abc import Mapping
from typing import Any, Dict, List

from ._fleet import container_limits, expand_sources, in_time_order, naming_the_file, with_source


def loaded_databases(database):
    """The databases as cantools Database objects, in the same form (a list, or a mapping
    from bus channel to a list): read once, not once per file. None stays None (each
    file's attached databases)."""
    if database is None:
        return None
    from .signals import _load, _modules

    _, _, cantools = _modules()
    if isinstance(database, Mapping):
        return {channel: _load(given, cantools) for channel, given in database.items()}
    return _load(database, cantools)


def file_signals(path, database, decode_choices, j1939, passwords, limits):
    """get_signals of one file, its errors naming it."""
    import velquin

    with naming_the_file(path):
        with velquin.MdfFile(path, passwords=passwords, **limits) as mdf:
            return mdf.get_signals(database, decode_choices=decode_choices, j1939=j1939)


def merged_summary(summaries):
    """One SignalSummary of several files': counts added, a message unseen only when no
    file has it."""
    from .signals import SignalSummary

    merged = SignalSummary()
    unseen = None
    for summary in summaries:
        for key, count in summary.unknown_frames.items():
            merged.unknown_frames[key] = merged.unknown_frames.get(key, 0) + count
        for name, count in summary.short_frames.items():
            merged.short_frames[name] = merged.short_frames.get(name, 0) + count
        this = set(summary.unseen_messages)
        unseen = [name for name in (unseen if unseen is not None else summary.unseen_messages)
                  if name in this]
    merged.unseen_messages = unseen or []
    return merged


def read_signals(sources, database=None, *, decode_choices=False, j1939=False, passwords=None,
                 workers=None, max_unpacked_size=None, max_unpack_ratio=None, spill_threshold=None,
                 temp_dir=None):
    """Signals of every file, decoded as get_signals does: {message name: DataFrame} in
    time order across the files, each with a categorical "Source" column naming the
    rows' file; ``.summary`` says what matched in all of them together.

    sources: a path, a glob pattern ("**" matches folders at any depth) or an iterable of
        them. database, decode_choices, j1939: as get_signals takes them (the databases
        are read once for all files). passwords, workers and the container limits: as
        read_data_frame takes them.
    """
    from concurrent.futures import ThreadPoolExecutor

    from .signals import SignalTables, _database_order, _modules

    paths = expand_sources(sources)
    _modules()
    databases = loaded_databases(database)
    limits = container_limits(max_unpacked_size, max_unpack_ratio, spill_threshold, temp_dir)
    workers = workers or min(len(paths), os.cpu_count() or 1)
    with ThreadPoolExecutor(max_workers=workers) as pool:
        futures = [pool.submit(file_signals, path, databases, decode_choices, j1939, passwords, limits)
                   for path in paths]
        per_file = [future.result() for future in futures]

    categories = list(dict.fromkeys(paths))
    parts: Dict[str, List[Any]] = {}
    for path, tables in zip(paths, per_file):
        for name, table in tables.items():
            parts.setdefault(name, []).append(with_source(table, path, categories))
    if databases is not None:
        scopes = databases.items() if isinstance(databases, dict) else [(None, databases)]
        ranks = _database_order(scopes)
        names = sorted(parts, key=lambda name: ranks.get(name, len(ranks)))
    else:
        names = list(parts)
    summary = merged_summary(tables.summary for tables in per_file)
    return SignalTables({name: in_time_order(parts[name]) for name in names}, summary)
