"""MdfFile(..., strict=True): damage that reading steps over (a compressed block that
does not inflate as it states, whose records are skipped; a file cut short, whose records
behind the cut are left out) raises MdfError instead."""
from typing import Any, Iterator, Optional

# Calls that read no records, or say what reading found.
_UNCHECKED = frozenset({"_close", "_decode_notes", "_take_damage"})

DAMAGED = "The file is damaged"


def refuse_damage(handle: Any, filename: Optional[str] = None) -> None:
    """Raises MdfError when a read of this thread stepped over damage since the last check."""
    damage = handle._take_damage()
    if damage is not None:
        from . import MdfError
        from ._mdffile import _explained

        error = MdfError(DAMAGED)
        error.reason = damage
        raise _explained(error, filename)


class StrictHandle:
    """The binding's file object, each reading call checked for damage it stepped over."""

    __slots__ = ("_handle", "_filename")

    def __init__(self, handle: Any, filename: Optional[str] = None) -> None:
        self._handle = handle
        self._filename = filename

    def __getattr__(self, name: str) -> Any:
        attribute = getattr(self._handle, name)
        if name in _UNCHECKED or not callable(attribute):
            return attribute

        def checked(*args: Any, **kwargs: Any) -> Any:
            self._handle._take_damage()  # what another file's reads left
            result = attribute(*args, **kwargs)
            refuse_damage(self._handle, self._filename)
            if name == "get_iterator":
                return _checked_messages(self._handle, result, self._filename)
            return result

        return checked


def _checked_messages(handle: Any, messages: Iterator[Any], filename: Optional[str]) -> Iterator[Any]:
    while True:
        handle._take_damage()
        try:
            message = next(messages)
        except StopIteration:
            refuse_damage(handle, filename)
            return
        refuse_damage(handle, filename)
        yield message
