"""Attention decode, the gated delta-rule step and token sampling."""

import numpy as np

from . import _library
from ._checks import (F32, U16, U64, I32, array, c_float, c_int32, c_uint16, c_uint64, check,
                      integer, output, pointer, real, shape, threads as _threads)

_lib = _library.lib


def _cache(name, a, dtype):
    """A key or value cache of shape (n_kv_heads, n_pos, head_dim) whose
    position rows are dense; heads may lie any whole number of elements
    apart, at least one head's positions (a slice cache[:, :n_pos] of a
    larger cache qualifies). Returns the head stride in elements."""
    if not isinstance(a, np.ndarray):
        raise TypeError(f"{name}: expected a numpy.ndarray of {dtype}, got {type(a).__name__}")
    if a.dtype is not dtype and a.dtype != dtype:
        raise TypeError(f"{name}: dtype must be {dtype}, got {a.dtype}")
    if a.ndim != 3:
        raise ValueError(f"{name}: expected shape (n_kv_heads, n_pos, head_dim), got {a.shape}")
    if a.size == 0:
        raise ValueError(f"{name}: must not be empty, got shape {a.shape}")
    if not a.flags.aligned:
        raise ValueError(f"{name}: data at {a.ctypes.data:#x} is not aligned to "
                         f"{dtype.alignment} bytes")
    heads, positions, dim = a.shape
    item = dtype.itemsize
    dense = positions * dim
    if (a.strides[2] != item and dim > 1) or (a.strides[1] != dim * item and positions > 1):
        raise ValueError(f"{name}: positions must be dense rows of head_dim elements "
                         f"(strides {a.strides})")
    if heads == 1:
        return dense
    stride = a.strides[0]
    if stride % item or stride < dense * item:
        raise ValueError(f"{name}: heads must lie a whole number of elements apart, at least "
                         f"n_pos * head_dim (strides {a.strides})")
    return stride // item


def _attn(function, q, k_cache, v_cache, scale, out, threads, dtype, ctype):
    array("q", q, F32, (2,))
    n_heads, head_dim = q.shape
    k_stride = _cache("k_cache", k_cache, dtype)
    v_stride = _cache("v_cache", v_cache, dtype)
    n_kv_heads, n_pos, k_dim = k_cache.shape
    if k_dim != head_dim:
        raise ValueError(f"k_cache: head_dim {k_dim} differs from q's {head_dim}")
    if v_cache.shape != k_cache.shape:
        raise ValueError(f"v_cache: shape {v_cache.shape} differs from k_cache's {k_cache.shape}")
    s = real("scale", scale)
    y = output("out", out, F32, (n_heads, head_dim),
               (("q", q), ("k_cache", k_cache), ("v_cache", v_cache)))
    t = _threads(threads)
    # The caches may be strided views: pass their first element's address.
    k_ptr = ctype.from_address(k_cache.ctypes.data)
    v_ptr = ctype.from_address(v_cache.ctypes.data)
    check(function,
          getattr(_lib, function)(pointer(q, c_float), k_ptr, v_ptr, n_pos, n_heads, n_kv_heads,
                                  head_dim, k_stride, v_stride, s, pointer(y, c_float), t))
    return y


def attn_decode_f32(q, k_cache, v_cache, scale, out=None, threads=0):
    """Attention of one new position. q: float32 (n_heads, head_dim);
    k_cache, v_cache: float32 (n_kv_heads, n_pos, head_dim), position rows
    dense, e.g. cache[:, :n_pos] of a cache allocated for more positions.
    Query head h reads cache head h // (n_heads // n_kv_heads). Returns out,
    float32 (n_heads, head_dim)."""
    return _attn("qel_attn_decode_f32", q, k_cache, v_cache, scale, out, threads, F32, c_float)


def attn_decode_bf16(q, k_cache, v_cache, scale, out=None, threads=0):
    """attn_decode_f32 over caches of bf16 words (uint16); q and out stay
    float32."""
    return _attn("qel_attn_decode_bf16", q, k_cache, v_cache, scale, out, threads, U16,
                 c_uint16)


def delta_step(qkv, conv_state, conv_weight, conv_bias, gate, dt, beta_logit, a_log, dt_bias,
               state, norm_weight, eps, out=None, threads=0):
    """One token of a gated delta-rule layer. Updates in place: qkv (its
    channels are OVERWRITTEN with the convolved, activated values),
    conv_state and state; writes out.

    qkv: float32 (conv_dim,), queries, keys, then values, head-major, with
    conv_dim = 2 * k_heads * key_dim + v_heads * value_dim; conv_state,
    conv_weight: (conv_dim, kernel), slot kernel - 1 the newest; conv_bias:
    (conv_dim,) or None; gate: (v_heads, value_dim); dt, beta_logit, a_log,
    dt_bias: (v_heads,); state: (v_heads, key_dim, value_dim); norm_weight:
    (value_dim,). k_heads follows from conv_dim. Returns out, float32
    (v_heads, value_dim)."""
    array("qkv", qkv, F32, (1,), writable=True)
    conv_dim = qkv.shape[0]
    array("conv_state", conv_state, F32, (2,), writable=True)
    if conv_state.shape[0] != conv_dim:
        raise ValueError(f"conv_state: expected {conv_dim} rows to match qkv, got shape "
                         f"{conv_state.shape}")
    kernel = conv_state.shape[1]
    array("conv_weight", conv_weight, F32, (2,))
    shape("conv_weight", conv_weight, (conv_dim, kernel))
    if conv_bias is not None:
        array("conv_bias", conv_bias, F32, (1,))
        shape("conv_bias", conv_bias, (conv_dim,))
    array("gate", gate, F32, (2,))
    v_heads, value_dim = gate.shape
    for name, a in (("dt", dt), ("beta_logit", beta_logit), ("a_log", a_log),
                    ("dt_bias", dt_bias)):
        array(name, a, F32, (1,))
        shape(name, a, (v_heads,))
    array("state", state, F32, (3,), writable=True)
    if state.shape[0] != v_heads or state.shape[2] != value_dim:
        raise ValueError(f"state: expected shape ({v_heads}, key_dim, {value_dim}), got "
                         f"{state.shape}")
    key_dim = state.shape[1]
    array("norm_weight", norm_weight, F32, (1,))
    shape("norm_weight", norm_weight, (value_dim,))
    keys = conv_dim - v_heads * value_dim
    if keys <= 0 or keys % (2 * key_dim):
        raise ValueError(f"qkv: {conv_dim} channels are not 2 * k_heads * {key_dim} + "
                         f"{v_heads} * {value_dim} for any k_heads")
    k_heads = keys // (2 * key_dim)
    e = real("eps", eps)
    y = output("out", out, F32, (v_heads, value_dim),
               tuple((n, a) for n, a in (("qkv", qkv), ("conv_state", conv_state),
                                         ("state", state), ("gate", gate))))
    t = _threads(threads)
    f = lambda a: pointer(a, c_float)  # noqa: E731
    check("qel_delta_step",
          _lib.qel_delta_step(f(qkv), f(conv_state), f(conv_weight),
                              f(conv_bias) if conv_bias is not None else None, conv_dim, kernel,
                              f(gate), f(dt), f(beta_logit), f(a_log), f(dt_bias), f(state),
                              k_heads, v_heads, key_dim, value_dim, f(norm_weight), e, f(y), t))
    return y


def sample_pick(logits, seeds, temperature, top_k=0, top_p=1.0, out=None, threads=0):
    """One token per row of logits. logits: float32 (vocab,) or (rows, vocab);
    seeds: uint64 (rows,), or an int for a single row. temperature <= 0 is
    greedy; top_k 0 (or >= vocab) and top_p >= 1 keep everything. Returns
    out, int32 (rows,), or an int for a single row of logits."""
    array("logits", logits, F32, (1, 2), aligned=False)
    single = logits.ndim == 1
    rows = 1 if single else logits.shape[0]
    vocab = logits.shape[-1]
    if isinstance(seeds, np.ndarray):
        array("seeds", seeds, U64, (1,), aligned=False)
        shape("seeds", seeds, (rows,))
    elif single:
        seeds = np.array([integer("seeds", seeds)], dtype=U64)
    else:
        raise TypeError(f"seeds: expected a numpy.ndarray of uint64 with {rows} seeds, got "
                        f"{type(seeds).__name__}")
    temp = real("temperature", temperature)
    # The library reads top_k as unsigned 32 bits; a negative value stands
    # for its 32-bit pattern, as in C.
    k = integer("top_k", top_k, -(1 << 31), (1 << 32) - 1)
    if k >= 1 << 31:
        k -= 1 << 32
    p = real("top_p", top_p)
    if out is None:
        tokens = np.empty(rows, I32)
    else:
        tokens = array("out", out, I32, (1,), writable=True, aligned=False)
        shape("out", out, (rows,))
        if np.may_share_memory(out, logits) or np.may_share_memory(out, seeds):
            raise ValueError("out: overlaps logits or seeds")
    t = _threads(threads)
    check("qel_sample_pick",
          _lib.qel_sample_pick(pointer(logits, c_float), rows, vocab, pointer(seeds, c_uint64),
                               temp, k, p, pointer(tokens, c_int32), t))
    return int(tokens[0]) if single and out is None else tokens
