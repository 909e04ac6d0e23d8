"""The import path the benchmarks' child processes get."""

import os


def absolute_pythonpath():
    """Makes PYTHONPATH absolute for children started in another folder.

    The children run in the temporary folder, where a relative entry such as
    build/python finds nothing and an installed velquin would be measured
    instead of the build.
    """
    entries = os.environ.get("PYTHONPATH", "").split(os.pathsep)
    os.environ["PYTHONPATH"] = os.pathsep.join(os.path.abspath(entry) for entry in entries if entry)
