"""The matrix-vector products: bf16, MXFP4 (native and ggml layout) and P12,
one matrix per call or several in one call.

Shapes come from the arrays: a weight matrix of `rows` x `cols`, inputs x of
shape (cols,) for one vector or (batch, cols) for several, outputs of shape
(rows,) or (batch, rows). The weights are read where they lie, never copied.
"""

import ctypes

import numpy as np

from . import _library
from ._checks import (F32, I32, U8, U16, array, c_float, c_int32, c_uint8, c_uint16, check,
                      output, pointer, shape, threads as _threads)

_lib = _library.lib
_P_U8 = ctypes.POINTER(ctypes.c_uint8)
_P_U16 = ctypes.POINTER(ctypes.c_uint16)
_P_F32 = ctypes.POINTER(ctypes.c_float)


def _inputs(name, x, cols):
    """Checks x, one vector (cols,) or a batch (batch, cols); returns batch."""
    array(name, x, F32, (1, 2))
    if x.shape[-1] != cols:
        raise ValueError(f"{name}: expected {cols} columns to match the weights, got shape {x.shape}")
    return 1 if x.ndim == 1 else x.shape[0]


def _out_shape(x, rows):
    return (rows,) if x.ndim == 1 else (x.shape[0], rows)


def _mxfp4_cols(name, codes_width):
    cols = codes_width * 2
    if cols % 32:
        raise ValueError(f"{name}: {codes_width} code bytes per row hold {cols} weights, "
                         "not a whole number of 32-weight blocks")
    return cols


def _ggml_shape(name, blocks):
    """(rows, cols) of a ggml block array of shape (rows, nblocks * 17) or
    (rows, nblocks, 17)."""
    if blocks.ndim == 3:
        if blocks.shape[2] != 17:
            raise ValueError(f"{name}: blocks are 17 bytes, got shape {blocks.shape}")
        return blocks.shape[0], blocks.shape[1] * 32
    if blocks.shape[1] % 17:
        raise ValueError(f"{name}: a row is a whole number of 17-byte blocks, got shape "
                         f"{blocks.shape}")
    return blocks.shape[0], blocks.shape[1] // 17 * 32


def gemv_bf16_rows(weights, x, out=None, threads=0):
    """y = W x for each vector of x. weights: uint16 bf16 words (rows, cols);
    x: float32 (cols,) or (batch, cols). Returns out, (rows,) or (batch, rows)
    float32, allocated when not given."""
    array("weights", weights, U16, (2,))
    rows, cols = weights.shape
    batch = _inputs("x", x, cols)
    y = output("out", out, F32, _out_shape(x, rows), (("weights", weights), ("x", x)))
    t = _threads(threads)
    check("qel_gemv_bf16_rows",
          _lib.qel_gemv_bf16_rows(pointer(weights, c_uint16), rows, cols, pointer(x, c_float),
                                  batch, pointer(y, c_float), t))
    return y


def gemv_mxfp4_rows(codes, scales, x, out=None, threads=0):
    """The product with MXFP4 weights in the native layout. codes: uint8
    (rows, cols / 2), two 4-bit codes a byte; scales: uint8 (rows, cols / 32),
    one E8M0 scale per 32 weights; x, out as for gemv_bf16_rows."""
    array("codes", codes, U8, (2,))
    rows = codes.shape[0]
    cols = _mxfp4_cols("codes", codes.shape[1])
    array("scales", scales, U8, (2,))
    shape("scales", scales, (rows, cols // 32))
    batch = _inputs("x", x, cols)
    y = output("out", out, F32, _out_shape(x, rows),
               (("codes", codes), ("scales", scales), ("x", x)))
    t = _threads(threads)
    check("qel_gemv_mxfp4_rows",
          _lib.qel_gemv_mxfp4_rows(pointer(codes, c_uint8), pointer(scales, c_uint8), rows, cols,
                                   pointer(x, c_float), batch, pointer(y, c_float), t))
    return y


def gemv_mxfp4_ggml_rows(blocks, x, out=None, threads=0):
    """The product with MXFP4 weights in the ggml layout. blocks: uint8
    (rows, nblocks * 17) or (rows, nblocks, 17), each block its scale byte
    and 16 code bytes; cols = 32 * nblocks."""
    array("blocks", blocks, U8, (2, 3))
    rows, cols = _ggml_shape("blocks", blocks)
    batch = _inputs("x", x, cols)
    y = output("out", out, F32, _out_shape(x, rows), (("blocks", blocks), ("x", x)))
    t = _threads(threads)
    check("qel_gemv_mxfp4_ggml_rows",
          _lib.qel_gemv_mxfp4_ggml_rows(pointer(blocks, c_uint8), rows, cols,
                                        pointer(x, c_float), batch, pointer(y, c_float), t))
    return y


def gemv_p12_rows(low_bytes, codes, high_table, exc_pos, exc_high, x, out=None, threads=0):
    """The product with P12 weights. low_bytes: uint8 (rows, cols); codes:
    uint8 (ceil(rows * cols / 2),), the code of flat position p in the low
    nibble of codes[p // 2] for even p, the high one for odd p; high_table:
    uint8 (16,); exc_pos: int32 (n_exc,) strictly increasing flat positions
    and exc_high: uint8 (n_exc,) their high bytes, or both None."""
    array("low_bytes", low_bytes, U8, (2,))
    rows, cols = low_bytes.shape
    array("codes", codes, U8, (1,))
    shape("codes", codes, ((rows * cols + 1) // 2,))
    array("high_table", high_table, U8, (1,))
    shape("high_table", high_table, (16,))
    if (exc_pos is None) != (exc_high is None):
        raise ValueError("exc_pos, exc_high: give both or neither")
    n_exc = 0
    if exc_pos is not None:
        array("exc_pos", exc_pos, I32, (1,), empty=True)
        n_exc = exc_pos.shape[0]
        array("exc_high", exc_high, U8, (1,), empty=True)
        shape("exc_high", exc_high, (n_exc,))
    batch = _inputs("x", x, cols)
    y = output("out", out, F32, _out_shape(x, rows),
               (("low_bytes", low_bytes), ("codes", codes), ("x", x)))
    t = _threads(threads)
    pos = pointer(exc_pos, c_int32) if n_exc else None
    high = pointer(exc_high, c_uint8) if n_exc else None
    check("qel_gemv_p12_rows",
          _lib.qel_gemv_p12_rows(pointer(low_bytes, c_uint8), pointer(codes, c_uint8),
                                 pointer(high_table, c_uint8), pos, high, n_exc, rows, cols,
                                 pointer(x, c_float), batch, pointer(y, c_float), t))
    return y


# ---- grouped products ---------------------------------------------------------

def _group(function, products, threads, weight_names, weight_check):
    """Checks every product, then makes one call. products: a sequence of
    tuples (weights..., x) or (weights..., x, out). weight_check(j, arrays)
    checks product j's weight arrays and returns (rows, cols). An output
    given by the caller may overlap no input and no other output."""
    try:
        items = list(products)
    except TypeError:
        raise TypeError(f"products: expected a sequence of tuples, got "
                        f"{type(products).__name__}") from None
    if not items:
        raise ValueError("products: must not be empty")
    n_w = len(weight_names)
    inputs, given, outs, rows, cols, batch = [], [], [], [], [], []
    for j, item in enumerate(items):
        if not isinstance(item, tuple) or len(item) not in (n_w + 1, n_w + 2):
            names = ", ".join(weight_names)
            raise TypeError(f"products[{j}]: expected a tuple ({names}, x[, out])")
        r, c = weight_check(j, item[:n_w])
        x = item[n_w]
        b = _inputs(f"products[{j}] x", x, c)
        inputs += [(f"products[{j}] {n}", w) for n, w in zip(weight_names, item[:n_w])]
        inputs.append((f"products[{j}] x", x))
        out = item[n_w + 1] if len(item) == n_w + 2 else None
        outs.append(output(f"products[{j}] out", out, F32, _out_shape(x, r)))
        if out is not None:
            given.append(j)
        rows.append(r)
        cols.append(c)
        batch.append(b)
    for j in given:
        for other_name, other in inputs + [(f"products[{k}] out", outs[k])
                                           for k in range(len(outs)) if k != j]:
            if np.may_share_memory(outs[j], other):
                raise ValueError(f"products[{j}] out: overlaps {other_name}")
    t = _threads(threads)
    n = len(items)
    u64s = ctypes.c_uint64 * n
    args = [n]
    for i in range(n_w):
        ws = [item[i] for item in items]
        if ws[0].dtype == U16:
            args.append((_P_U16 * n)(*(ctypes.pointer(pointer(w, c_uint16)) for w in ws)))
        else:
            args.append((_P_U8 * n)(*(ctypes.pointer(pointer(w, c_uint8)) for w in ws)))
    args += [u64s(*rows), u64s(*cols),
             (_P_F32 * n)(*(ctypes.pointer(pointer(item[n_w], c_float)) for item in items)),
             u64s(*batch), (_P_F32 * n)(*(ctypes.pointer(pointer(y, c_float)) for y in outs)), t]
    check(function, getattr(_lib, function)(*args))
    return outs


def gemv_bf16_group(products, threads=0):
    """Several bf16 products in one call. products: tuples (weights, x) or
    (weights, x, out) as for gemv_bf16_rows. Every product is checked before
    any is computed. Returns the list of outputs."""
    def weights_of(j, ws):
        w = array(f"products[{j}] weights", ws[0], U16, (2,))
        return w.shape
    return _group("qel_gemv_bf16_group", products, threads, ("weights",), weights_of)


def gemv_mxfp4_group(products, threads=0):
    """Several native-layout MXFP4 products in one call. products: tuples
    (codes, scales, x) or (codes, scales, x, out)."""
    def weights_of(j, ws):
        codes = array(f"products[{j}] codes", ws[0], U8, (2,))
        rows = codes.shape[0]
        cols = _mxfp4_cols(f"products[{j}] codes", codes.shape[1])
        array(f"products[{j}] scales", ws[1], U8, (2,))
        shape(f"products[{j}] scales", ws[1], (rows, cols // 32))
        return rows, cols
    return _group("qel_gemv_mxfp4_group", products, threads, ("codes", "scales"), weights_of)


def gemv_mxfp4_ggml_group(products, threads=0):
    """Several ggml-layout MXFP4 products in one call. products: tuples
    (blocks, x) or (blocks, x, out)."""
    def weights_of(j, ws):
        blocks = array(f"products[{j}] blocks", ws[0], U8, (2, 3))
        return _ggml_shape(f"products[{j}] blocks", blocks)
    return _group("qel_gemv_mxfp4_ggml_group", products, threads, ("blocks",), weights_of)
