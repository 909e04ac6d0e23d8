"""velquin: CAN, CAN FD and LIN traffic from ASAM MDF 4 bus-logging files.

Open a file with :class:`MdfFile` (a path, a :class:`pathlib.Path` or a binary
file object) and read its messages in time order::

    import velquin

    mdf = velquin.MdfFile("recording.mf4")
    for message in mdf.get_iterator(velquin.MessageTypes.CAN_DataFrame):
        print(message.timestamp, hex(message.id), message.data.hex())
"""

import enum
import importlib.machinery
import importlib.util
import logging
import os
import sys

__all__ = ["MdfError", "MdfFile", "MessageTypes", "finalize", "read_data_frame"]


class _MessageTypesMeta(enum.EnumMeta):
    # get_iterator accepts the enumeration itself: it then selects every kind.
    def __and__(cls, other):
        if isinstance(other, cls):
            return other
        return NotImplemented

    __rand__ = __and__


class MessageTypes(enum.IntFlag, metaclass=_MessageTypesMeta):
    """Kinds of bus messages, combinable with ``|`` to select several at once."""

    CAN_DataFrame = 1
    CAN_RemoteFrame = 2
    CAN_ErrorFrame = 4
    LIN_Frame = 8

    # The extension recognises a selected kind by the text of ``selection &
    # member``, so members must print as "MessageTypes.CAN_DataFrame" (an
    # IntFlag prints as a bare number since Python 3.11).
    __str__ = enum.Enum.__str__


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
MdfFile = _extension.MdfFile
#: Raised for a file or container velquin refuses; ``reason`` says why.
MdfError = _extension.MdfError
del _extension

from ._finalize import finalize  # noqa: E402  (needs the extension loaded)
from ._fleet import read_data_frame  # noqa: E402

del _load_extension
