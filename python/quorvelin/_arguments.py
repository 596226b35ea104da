"""Sizes and buffers given to the file methods, checked in the builtin's files' words."""

from __future__ import annotations

import operator
import sys
from typing import SupportsIndex, cast

_SMALLEST, _LARGEST = -sys.maxsize - 1, sys.maxsize


def optional_size(size: object) -> int:
    """``size`` as the builtin's ``read``, ``readline`` and ``readlines`` take it:
    None for -1, or an integer that fits in a ``Py_ssize_t``."""
    if isinstance(size, int):
        value = size
    elif size is None:
        return -1
    elif hasattr(type(size), "__index__"):
        value = operator.index(cast(SupportsIndex, size))
    else:
        raise TypeError(f"argument should be integer or None, not '{type(size).__name__}'")
    if not _SMALLEST <= value <= _LARGEST:
        raise OverflowError(f"cannot fit '{type(size).__name__}' into an index-sized integer")
    return value


def line_size(size: object) -> int:
    """``size`` as ``TextIOWrapper.readline`` takes it: an integer that fits in a
    ``Py_ssize_t`` (None is also taken for -1 here, as the binary files take it)."""
    if size is None:
        return -1
    value = operator.index(cast(SupportsIndex, size))
    if not _SMALLEST <= value <= _LARGEST:
        raise OverflowError("Python int too large to convert to C ssize_t")
    return value


def check_writable_buffer(buf: object, raw: bool) -> None:
    """Raises the builtin's TypeError unless ``buf`` is a writable contiguous buffer
    (``FileIO``'s words if ``raw``, else the buffered files')."""
    try:
        with memoryview(buf) as view:  # type: ignore[arg-type]
            if not view.readonly and view.c_contiguous:
                return
    except TypeError:
        pass
    name = "None" if buf is None else type(buf).__name__
    argument = "argument 1" if raw else "argument"
    raise TypeError(f"readinto() {argument} must be read-write bytes-like object, not {name}")
