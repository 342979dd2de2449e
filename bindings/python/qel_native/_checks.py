"""Argument checks made before any call into the library.

Every failure names the argument: TypeError for a wrong Python or numpy
type, ValueError for a wrong shape, layout, alignment or range. Arrays are
never converted or copied: an array the library cannot read in place is
refused, so the library always works on the caller's own memory.
"""

import ctypes
import operator

import numpy as np

F32 = np.dtype(np.float32)
U8 = np.dtype(np.uint8)
U16 = np.dtype(np.uint16)
I32 = np.dtype(np.int32)
U64 = np.dtype(np.uint64)

_UINT64_MAX = (1 << 64) - 1


def array(name, a, dtype, ndims, writable=False, empty=False, aligned=True):
    """a as the library will read (or write) it: an ndarray of exactly dtype,
    with one of the dimension counts in ndims, C-contiguous, aligned to its
    element size (unless the export needs no alignment) and, unless empty
    is allowed, not empty."""
    if not isinstance(a, np.ndarray):
        raise TypeError(f"{name}: expected a numpy.ndarray of {dtype}, got {type(a).__name__}")
    if a.dtype is not dtype and a.dtype != dtype:
        raise TypeError(f"{name}: dtype must be {dtype}, got {a.dtype}")
    if a.ndim not in ndims:
        want = " or ".join(str(n) for n in ndims)
        raise ValueError(f"{name}: expected {want} dimensions, got shape {a.shape}")
    flags = a.flags
    if not flags.c_contiguous:
        raise ValueError(f"{name}: must be C-contiguous (the library reads it in place, "
                         "never a copy)")
    if aligned and not flags.aligned:
        raise ValueError(f"{name}: data at {a.ctypes.data:#x} is not aligned to "
                         f"{dtype.alignment} bytes")
    if writable and not flags.writeable:
        raise ValueError(f"{name}: must be writable (the library writes into it)")
    if a.size == 0 and not empty:
        raise ValueError(f"{name}: must not be empty, got shape {a.shape}")
    return a


def pointer(a, ctype):
    """A ctypes object at a's first element, without a copy: the exported
    buffer for writable arrays, the data address for read-only ones."""
    try:
        return ctype.from_buffer(a)
    except TypeError:  # read-only
        return ctype.from_address(a.ctypes.data)


def shape(name, a, want):
    if a.shape != want:
        raise ValueError(f"{name}: expected shape {want}, got {a.shape}")


def output(name, out, dtype, want, inputs=()):
    """The caller's output array checked against the shape it must have, or
    a new one."""
    if out is None:
        return np.empty(want, dtype)
    array(name, out, dtype, (len(want),), writable=True)
    shape(name, out, want)
    for other_name, other in inputs:
        if other is not None and np.may_share_memory(out, other):
            raise ValueError(f"{name}: overlaps {other_name}")
    return out


def integer(name, value, low=0, high=_UINT64_MAX):
    if type(value) is int and low <= value <= high:
        return value
    try:
        v = operator.index(value)
    except TypeError:
        raise TypeError(f"{name}: expected an integer, got {type(value).__name__}") from None
    if not low <= v <= high:
        raise ValueError(f"{name}: {v} is outside [{low}, {high}]")
    return v


def real(name, value):
    """value as a float for a c_float argument; whether it is finite is the
    library's to say."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.number)) \
            or isinstance(value, (complex, np.complexfloating)):
        raise TypeError(f"{name}: expected a real number, got {type(value).__name__}")
    return float(value)


def threads(value):
    return integer("threads", value)


def check(function, status):
    if status != 0:
        from ._library import QelError
        raise QelError(function, status)


# ctypes element types, by numpy dtype, for the pointers above.
c_float = ctypes.c_float
c_uint8 = ctypes.c_uint8
c_uint16 = ctypes.c_uint16
c_int32 = ctypes.c_int32
c_uint64 = ctypes.c_uint64
