"""velquin: CAN, CAN FD and LIN traffic from ASAM MDF 4 bus-logging files.

Open a file with :class:`MdfFile` (a path, a :class:`pathlib.Path` or a binary
file object) and read its messages in time order::

    import velquin

    with velquin.MdfFile("recording.mf4") as mdf:
        for message in mdf.get_iterator(velquin.MessageTypes.CAN_DataFrame):
            print(message.timestamp, hex(message.arbitration_id), message.data.hex())
"""

import importlib.machinery
import importlib.util
import logging
import os
import sys

from ._selection import MessageTypes

__all__ = [
    "Attachment",
    "BusMsgWrapper",
    "BusStatistics",
    "FramesLeftOut",
    "MdfError",
    "MdfFile",
    "MdfWriter",
    "MessageTypes",
    "bus_statistics",
    "convert",
    "export",
    "finalize",
    "read_arrow",
    "read_data_frame",
    "read_signals",
    "write_mdf",
    "__version__",
]


def _version():
    # A build tree knows the version it was configured from; an installed
    # package has it in its metadata.
    try:
        from ._build_version import version
    except ImportError:
        from importlib import metadata

        try:
            return metadata.version(__name__)
        except metadata.PackageNotFoundError:
            return "unknown"
    return version


__version__ = _version()


#: The shared object holding the extension and the reading core, whose C
#: functions stay reachable through ctypes.
library_path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "libvelquin.so")


def _load_extension(path):
    # The init function PyInit_velquin is found through the last part of the
    # module name.
    name = __name__ + ".velquin"
    if name in sys.modules:
        return sys.modules[name]
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    module_spec = importlib.util.spec_from_file_location(name, path, loader=loader)
    module = importlib.util.module_from_spec(module_spec)
    sys.modules[name] = module
    try:
        loader.exec_module(module)
    except BaseException:
        del sys.modules[name]
        raise
    return module


# The reading core reports what it refuses in a file to the logger "velquin";
# as a library, leave it to the application whether those records are shown.
logging.getLogger(__name__).addHandler(logging.NullHandler())

_extension = _load_extension(library_path)
#: Raised for a file or container velquin refuses; ``reason`` says why.
MdfError = _extension.MdfError
BusMsgWrapper = _extension.BusMsgWrapper

from ._mdffile import MdfFile  # noqa: E402  (needs the extension loaded)
from ._attachments import Attachment  # noqa: E402
from ._finalize import finalize  # noqa: E402
from ._export import FramesLeftOut, export  # noqa: E402
from ._fleet import read_data_frame  # noqa: E402
from ._fleet_arrow import read_arrow  # noqa: E402
from ._fleet_signals import read_signals  # noqa: E402
from ._statistics import BusStatistics, bus_statistics  # noqa: E402
from ._write import MdfWriter, write_mdf  # noqa: E402
from ._convert import convert  # noqa: E402

del _load_extension, _version
