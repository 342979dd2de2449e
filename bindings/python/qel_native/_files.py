"""Unbuffered parallel reads of files: an open File and one-shot reads by
path.

Paths go to the library as null-terminated UTF-16 (little-endian code units,
surrogate pairs for characters beyond the BMP), built here explicitly:
ctypes' c_wchar_p would hand it 32-bit characters on Linux.
"""

import ctypes
import os
import threading

import numpy as np

from . import _library
from ._checks import check, integer

_lib = _library.lib
_UINT64_MAX = (1 << 64) - 1


def utf16_path(path):
    """path (str, bytes or os.PathLike) as a null-terminated array of UTF-16
    code units. A NUL inside the name is refused: the library would stop
    there and open another file. Code units are passed as they are: a lone
    surrogate reaches the library, which refuses it with IoFailure."""
    try:
        p = os.fspath(path)
    except TypeError:
        raise TypeError(f"path: expected str, bytes or os.PathLike, got "
                        f"{type(path).__name__}") from None
    if isinstance(p, bytes):
        p = os.fsdecode(p)
    if "\0" in p:
        raise ValueError("path: contains a NUL character")
    units = p.encode("utf-16-le", "surrogatepass") + b"\0\0"
    return (ctypes.c_uint16 * (len(units) // 2)).from_buffer_copy(units)


def _destination(out, length):
    """(out, length): the caller's array, which receives length bytes (all of
    it by default), or a new uint8 array of length bytes."""
    if out is None:
        if length is None:
            raise TypeError("length: give the number of bytes to read, or out")
        return np.empty(integer("length", length), np.uint8), length
    if not isinstance(out, np.ndarray):
        raise TypeError(f"out: expected a numpy.ndarray, got {type(out).__name__}")
    if out.dtype.hasobject:
        raise TypeError("out: an array of Python objects cannot receive file bytes")
    if not out.flags.c_contiguous:
        raise ValueError("out: must be C-contiguous")
    if not out.flags.writeable:
        raise ValueError("out: must be writable")
    if length is None:
        return out, out.nbytes
    n = integer("length", length)
    if n > out.nbytes:
        raise ValueError(f"out: {out.nbytes} bytes cannot hold length {n}")
    return out, n


def _range(offset, length):
    o = integer("offset", offset)
    if o + length > _UINT64_MAX:
        raise ValueError(f"offset: {o} + length {length} is past 2^64 - 1")
    return o


class File:
    """A file opened for unbuffered reads. Closed by close(), at the end of a
    with block, or when collected, exactly once in every case; a File in
    use by a read is closed when the read ends. A closed File refuses every
    read before the library is called."""

    def __init__(self, path):
        self._id = self._number = None   # _id: None once closed
        self._closed = True              # until the open succeeds
        self._reads = 0          # reads inside the library now
        self._lock = threading.Lock()
        handle = _lib.qel_open(utf16_path(path))
        if handle < 0:
            check("qel_open", handle)
        self._id = self._number = handle
        self._closed = False

    @property
    def id(self):
        """The library's handle number (1, 2, ... never reused); kept after
        close for messages."""
        return self._number

    @property
    def closed(self):
        return self._closed

    def read_at(self, offset, length=None, out=None, chunk=0, threads=0):
        """Bytes [offset, offset + length) of the file into out (any C-contiguous
        writable array; by default all of its bytes) or into a new uint8
        array of length bytes. chunk: piece size hint (0 = 16 MiB); threads:
        reader count hint (0 = 4, at most 32). Returns out."""
        dst, n = _destination(out, length)
        o = _range(offset, n)
        c = integer("chunk", chunk)
        t = integer("threads", threads)
        with self._lock:
            if self._closed:
                raise ValueError("file: read on a closed File")
            self._reads += 1
        try:
            if n:
                check("qel_read_at",
                      _lib.qel_read_at(self._id, o, n, ctypes.c_uint8.from_buffer(dst), c, t))
        finally:
            with self._lock:
                self._reads -= 1
                handle = self._take_if_done()
            if handle is not None:
                _lib.qel_close(handle)
        return dst

    def close(self):
        """Closes the handle; a second close does nothing. Reads running in
        other threads finish first: the last of them closes it."""
        with self._lock:
            self._closed = True
            handle = self._take_if_done()
        if handle is not None:
            _lib.qel_close(handle)

    def _take_if_done(self):
        # Under the lock: the handle to close now, once closed and idle.
        if not self._closed or self._reads:
            return None
        handle, self._id = self._id, None
        return handle

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        # No read can be running: each holds a reference to the File.
        handle, self._id = getattr(self, "_id", None), None
        if handle is not None:
            try:
                _lib.qel_close(handle)
            except Exception:
                pass

    def __repr__(self):
        return f"<qel_native.File id={self._number}{' closed' if self.closed else ''}>"


def open(path):  # noqa: A001 - the library's own name for it
    """Opens path for unbuffered reads: a File."""
    return File(path)


def read_direct(path, offset, length=None, out=None, chunk=0):
    """Opens path, reads bytes [offset, offset + length) with four readers
    into out or a new uint8 array, and closes it. Returns out."""
    name = utf16_path(path)
    dst, n = _destination(out, length)
    o = _range(offset, n)
    c = integer("chunk", chunk)
    if n:
        check("qel_read_direct",
              _lib.qel_read_direct(name, o, n, ctypes.c_uint8.from_buffer(dst), c))
    return dst
