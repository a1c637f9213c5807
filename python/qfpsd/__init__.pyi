import os
from typing import Any, Iterator, Literal, Optional, Sequence, Tuple, Union, overload

import numpy as np
import numpy.typing as npt

_Path = Union[str, bytes, os.PathLike]
_Pixels = npt.NDArray[Union[np.uint8, np.uint16]]
_LayerSpec = Union[Tuple[npt.NDArray[np.uint8]],
                   Tuple[npt.NDArray[np.uint8], int, int],
                   Tuple[npt.NDArray[np.uint8], int, int, Optional[str]]]

class Error(Exception):
    status: int
    words: str
    filename: str
    def __init__(self, status: int, filename: str, words: str) -> None: ...

class FileError(Error, OSError): ...
class FormatError(Error, ValueError): ...
class NoMemoryError(Error, MemoryError): ...

def info(path: _Path) -> dict[str, Any]: ...

@overload
def read(path: _Path, *, layer: None = ..., channel: Optional[int] = ...,
         mask: Literal[False] = ..., matte: bool = ..., to_srgb: bool = ...) -> _Pixels: ...
@overload
def read(path: _Path, *, layer: int, channel: None = ...,
         mask: Literal[False] = ...) -> _Pixels: ...
@overload
def read(path: _Path, *, layer: int, channel: None = ...,
         mask: Literal[True]) -> Tuple[_Pixels, Optional[npt.NDArray[np.uint8]]]: ...

class Layer:
    path: bytes
    index: int
    record_index: Optional[int]
    left: int
    top: int
    width: int
    height: int
    bits_per_pixel: int
    def __init__(self, path: _Path, index: int, hidden: Optional[list[bool]] = ...) -> None: ...
    @property
    def name(self) -> Optional[str]: ...
    @property
    def opacity(self) -> Optional[int]: ...
    @property
    def clipping(self) -> Optional[int]: ...
    @property
    def blend_mode(self) -> Optional[str]: ...
    @property
    def visible(self) -> Optional[bool]: ...
    def pixels(self) -> _Pixels: ...
    def mask(self) -> Optional[npt.NDArray[np.uint8]]: ...

def layers(path: _Path) -> Iterator[Layer]: ...

def save(path: _Path, image: npt.NDArray[np.uint8], *, depth: Literal[1, 8, 24, 32] = ...,
         resolution: int = ..., layers: Sequence[_LayerSpec] = ...) -> None: ...

def convert(path: _Path, out: _Path, *, matte: bool = ..., to_srgb: bool = ...,
            level: int = ...) -> dict[str, Any]: ...

@overload
def render(path: _Path, *, force: bool = ..., report: Literal[False] = ..., matte: bool = ...,
           to_srgb: bool = ...) -> _Pixels: ...
@overload
def render(path: _Path, *, force: bool = ..., report: Literal[True], matte: bool = ...,
           to_srgb: bool = ...) -> Tuple[_Pixels, dict[str, Any]]: ...

def render_png(path: _Path, out: _Path, *, force: bool = ..., matte: bool = ...,
               to_srgb: bool = ..., level: int = ...) -> dict[str, Any]: ...
