"""Blocking system calls, run off the event loop's thread."""

from __future__ import annotations

import asyncio
import functools
from collections.abc import Callable
from typing import ParamSpec, TypeVar

_P = ParamSpec("_P")
_T = TypeVar("_T")


def run_blocking(function: Callable[_P, _T], /, *args: _P.args, **kwargs: _P.kwargs) -> asyncio.Future[_T]:
    """``function(*args, **kwargs)`` in the running loop's default executor."""
    loop = asyncio.get_running_loop()
    if kwargs:
        return loop.run_in_executor(None, functools.partial(function, *args, **kwargs))
    return loop.run_in_executor(None, function, *args)
