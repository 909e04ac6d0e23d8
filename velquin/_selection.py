"""MessageTypes and what a selection of message kinds may be."""

import enum
import operator
from typing import Any, List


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

    # Members print as "MessageTypes.CAN_DataFrame" (an IntFlag prints as a
    # bare number since Python 3.11).
    __str__ = enum.Enum.__str__


EVERY_KIND = MessageTypes(15)
KIND_NAMES = tuple(str(member.name) for member in MessageTypes)

_KINDS_HINT = (
    "select kinds with velquin.MessageTypes members (combined with |), their names "
    f"({', '.join(KIND_NAMES)}), a list of either, or an int of their bits"
)


def _refused(selection: Any) -> TypeError:
    error = TypeError("Unexpected type as input")
    error.add_note(f"{_KINDS_HINT}; got {selection!r}")
    return error


def _one_kind(selection: Any) -> int:
    if isinstance(selection, str):
        try:
            return int(MessageTypes[selection])
        except KeyError:
            raise _refused(selection) from None
    if isinstance(selection, bool):
        raise _refused(selection)
    try:
        value = operator.index(selection)
    except TypeError:
        raise _refused(selection) from None
    return value & int(EVERY_KIND)


def selected_kinds(selection: Any) -> int:
    """The bits of the kinds a selection names.

    A member or combination, the enumeration itself (every kind), a kind's
    name, any integer (numpy's too, through ``__index__``) with the members'
    bits (bits beyond them select nothing), or a list, tuple or set of
    members, names and integers. Anything else raises ``TypeError``.
    """
    if selection is MessageTypes:
        return int(EVERY_KIND)
    if isinstance(selection, (list, tuple, set, frozenset)):
        bits = 0
        for kind in selection:
            bits |= _one_kind(kind)
        return bits
    return _one_kind(selection)


def core_kind_bits(selection: Any) -> int:
    """The reading core's bits (``1 << record type``) of the kinds a selection
    names, as :func:`selected_kinds` takes it: MessageTypes bit n is the
    core's record type n + 1 (CAN_DataFrame is 1)."""
    return selected_kinds(selection) << 1


def kind_names(selection: Any) -> List[str]:
    """The names of the kinds a selection names, each once: anything
    :func:`selected_kinds` takes, a list in the order given. A name that is no
    kind raises ``ValueError``; a value of another type ``TypeError``."""
    parts = selection if isinstance(selection, (list, tuple, set, frozenset)) else [selection]
    names: List[str] = []
    for part in parts:
        if isinstance(part, str) and part not in MessageTypes.__members__:
            raise ValueError(f"unknown message kind {part!r}: one of {', '.join(KIND_NAMES)}")
        bits = selected_kinds(part)
        names.extend(name for name in KIND_NAMES if bits & MessageTypes[name])
    return list(dict.fromkeys(names))
