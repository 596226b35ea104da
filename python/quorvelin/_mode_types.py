"""The modes ``quorvelin.open`` accepts, as literal types (the characters in every order)."""

from typing import Literal, TypeAlias

OpenTextMode: TypeAlias = Literal[
    "r", "+r", "r+", "w", "+w", "w+", "a", "+a", "a+", "x", "+x", "x+", "rt", "tr", "+rt",
    "+tr", "r+t", "rt+", "t+r", "tr+", "tw", "wt", "+tw", "+wt", "t+w", "tw+", "w+t", "wt+",
    "at", "ta", "+at", "+ta", "a+t", "at+", "t+a", "ta+", "tx", "xt", "+tx", "+xt", "t+x",
    "tx+", "x+t", "xt+",
]
OpenBinaryMode: TypeAlias = Literal[
    "br", "rb", "+br", "+rb", "b+r", "br+", "r+b", "rb+", "bw", "wb", "+bw", "+wb", "b+w",
    "bw+", "w+b", "wb+", "ab", "ba", "+ab", "+ba", "a+b", "ab+", "b+a", "ba+", "bx", "xb",
    "+bx", "+xb", "b+x", "bx+", "x+b", "xb+",
]
