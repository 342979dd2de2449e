"""Plain numpy references for the binding tests, written from the library's
documented arithmetic.

The products are exact: column k goes into lane k mod 16 by a single-precision
fused multiply-add in increasing k, and the 16 lanes are summed by the fixed
pairwise tree. numpy has no float32 fma, so fma32 computes it exactly: the
product of two float32 values is exact in float64; the float64 sum is rounded
to odd (its exact error, found by TwoSum, decides the last bit), and a value
rounded to odd at 53 bits rounds to float32 exactly as the exact sum would.

Attention and the delta step are compared with float64 computations within a
stated tolerance; the sampler's draw is recomputed in float64 and compared
where the winner leads by a clear margin.
"""

import numpy as np

F32 = np.float32
F64 = np.float64


def fma32(a, b, c):
    """round_to_float32(a * b + c) with a single rounding, elementwise."""
    p = np.asarray(a, F32).astype(F64) * np.asarray(b, F32).astype(F64)  # exact
    c = np.asarray(c, F32).astype(F64)
    s = p + c
    t = s - p
    err = (p - (s - t)) + (c - t)  # s + err == p + c exactly
    bits = s.view(np.int64)
    even = (bits & 1) == 0
    inexact = err != 0
    # Round to odd: an inexact even result moves one unit towards the exact
    # sum (up in magnitude when the error has the sign of s).
    step = np.where((err > 0) == (s > 0), 1, -1)
    bits = np.where(inexact & even, bits + step, bits)
    return bits.view(F64).astype(F32)


def tree16(lanes):
    """((l0 + l1) + (l2 + l3)) + ... over the last axis of 16, in float32."""
    v = lanes
    while v.shape[-1] > 1:
        v = v[..., 0::2] + v[..., 1::2]
    return v[..., 0]


def product(w, x):
    """y[b, n] = sum_k w[n, k] x[b, k] in the library's order. w: float32
    (rows, cols); x: float32 (batch, cols) -> (batch, rows)."""
    rows, cols = w.shape
    x2 = x.reshape(-1, cols)
    lanes = np.zeros((x2.shape[0], rows, 16), F32)
    for k0 in range(0, cols, 16):
        n = min(16, cols - k0)
        lanes[:, :, :n] = fma32(w[None, :, k0:k0 + n], x2[:, None, k0:k0 + n], lanes[:, :, :n])
    y = tree16(lanes)
    return y.reshape(x.shape[:-1] + (rows,))


def widen_bf16(w):
    return (w.astype(np.uint32) << 16).view(F32)


def random_bf16(rng, shape, scale=1.0):
    f = (rng.standard_normal(shape) * scale).astype(F32)
    return (f.view(np.uint32) >> 16).astype(np.uint16)


def random_f32(rng, shape, scale=1.0):
    return (rng.standard_normal(shape) * scale).astype(F32)


# ---- MXFP4 ---------------------------------------------------------------------

E2M1 = np.array([0.0, 0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0,
                 -0.0, -0.5, -1.0, -1.5, -2.0, -3.0, -4.0, -6.0], F32)


def e8m0(scales):
    bits = np.where(scales == 0, 0x00400000, scales.astype(np.uint32) << 23).astype(np.uint32)
    return bits.view(F32)


def mxfp4_native(codes, scales):
    """Weights (rows, cols) of the native layout: byte i of a row holds
    elements 2i (low nibble) and 2i + 1 (high nibble)."""
    rows = codes.shape[0]
    nib = np.stack([codes & 15, codes >> 4], axis=-1).reshape(rows, -1)
    s = np.repeat(e8m0(scales), 32, axis=1)
    return E2M1[nib] * s


def native_to_ggml(codes, scales):
    """The same codes and scales as ggml blocks (rows, nblocks, 17)."""
    rows = codes.shape[0]
    nib = np.stack([codes & 15, codes >> 4], axis=-1).reshape(rows, -1, 32)
    blocks = np.empty(nib.shape[:2] + (17,), np.uint8)
    blocks[..., 0] = scales
    blocks[..., 1:] = nib[..., :16] | (nib[..., 16:] << 4)
    return blocks


def random_mxfp4(rng, rows, cols):
    codes = rng.integers(0, 256, (rows, cols // 2), dtype=np.uint8)
    scales = rng.integers(118, 130, (rows, cols // 32), dtype=np.uint8)
    return codes, scales


# ---- P12 -----------------------------------------------------------------------

def p12_pack(w, used=16):
    """Packs bf16 words (rows, cols): the `used` most common high bytes fill
    the table (the other entries hold bytes no weight has), every other
    weight is an exception."""
    flat = w.reshape(-1)
    low = (flat & 0xFF).astype(np.uint8).reshape(w.shape)
    high = (flat >> 8).astype(np.uint8)
    counts = np.bincount(high, minlength=256)
    order = np.argsort(-counts, kind="stable")
    table = np.concatenate([order[:used], order[::-1][:16 - used]]).astype(np.uint8)
    code_of = np.zeros(256, np.uint8)
    code_of[table] = np.arange(16, dtype=np.uint8)
    in_table = np.isin(high, table[:used])
    code = np.where(in_table, code_of[high], 0).astype(np.uint8)
    if code.size % 2:
        code = np.append(code, 0)
    codes = (code[0::2] | (code[1::2] << 4)).astype(np.uint8)
    exc_pos = np.nonzero(~in_table)[0].astype(np.int32)
    exc_high = high[exc_pos].astype(np.uint8)
    return low, codes, table, exc_pos, exc_high


def p12_unpack(low, codes, table, exc_pos, exc_high):
    rows, cols = low.shape
    p = np.arange(rows * cols)
    code = (codes[p // 2] >> ((p & 1) * 4).astype(np.uint8)) & 15
    high = table[code].astype(np.uint16)
    if exc_pos is not None and len(exc_pos):
        high[exc_pos] = exc_high
    return ((high << 8) | low.reshape(-1)).reshape(rows, cols).astype(np.uint16)


# ---- attention -----------------------------------------------------------------

def attention(q, k, v, scale):
    """float64 softmax attention; k, v: (n_kv_heads, n_pos, head_dim)."""
    n_heads = q.shape[0]
    group = n_heads // k.shape[0]
    out = np.empty(q.shape, F64)
    for h in range(n_heads):
        g = h // group
        s = k[g].astype(F64) @ q[h].astype(F64) * float(scale)
        e = np.exp(s - s.max())
        out[h] = (e / e.sum()) @ v[g].astype(F64)
    return out


# ---- delta-rule step -----------------------------------------------------------

def delta_layer(rng, k_heads, v_heads, key_dim, value_dim, kernel):
    conv_dim = 2 * k_heads * key_dim + v_heads * value_dim
    r = lambda *shape, s=1.0: random_f32(rng, shape, s)  # noqa: E731
    return dict(
        qkv=r(conv_dim), conv_state=r(conv_dim, kernel), conv_weight=r(conv_dim, kernel, s=0.5),
        conv_bias=r(conv_dim, s=0.1), gate=r(v_heads, value_dim),
        dt=r(v_heads, s=0.5), beta_logit=r(v_heads), a_log=r(v_heads, s=0.3),
        dt_bias=r(v_heads, s=0.1), state=r(v_heads, key_dim, value_dim, s=0.2),
        norm_weight=(1 + r(value_dim, s=0.1)).astype(F32), eps=1e-6, k_heads=k_heads)


def delta_step(layer):
    """float64 step; returns (qkv, conv_state, state, out) as updated."""
    d = {k: (np.asarray(v, F64) if isinstance(v, np.ndarray) else v) for k, v in layer.items()}
    k_heads = d["k_heads"]
    v_heads, value_dim = d["gate"].shape
    key_dim = d["state"].shape[1]
    silu = lambda y: y / (1 + np.exp(-y))  # noqa: E731
    window = np.concatenate([d["conv_state"][:, 1:], d["qkv"][:, None]], axis=1)
    qkv = silu(d["conv_bias"] + (d["conv_weight"] * window).sum(axis=1))
    kd = k_heads * key_dim
    state = d["state"].copy()
    out = np.empty((v_heads, value_dim))
    group = v_heads // k_heads
    for h in range(v_heads):
        i = h // group
        q = qkv[i * key_dim:(i + 1) * key_dim]
        k = qkv[kd + i * key_dim:kd + (i + 1) * key_dim]
        v = qkv[2 * kd + h * value_dim:2 * kd + (h + 1) * value_dim]
        qn = q / np.sqrt((q * q).sum() + 1e-6) / np.sqrt(key_dim)
        kn = k / np.sqrt((k * k).sum() + 1e-6)
        beta = 1 / (1 + np.exp(-d["beta_logit"][h]))
        s = d["dt"][h] + d["dt_bias"][h]
        softplus = s if s > 20 else np.log1p(np.exp(s))
        decay = np.exp(-np.exp(d["a_log"][h]) * softplus)
        S = state[h] * decay
        delta = (v - kn @ S) * beta
        S = S + np.outer(kn, delta)
        state[h] = S
        o = qn @ S
        inv = 1 / np.sqrt((o * o).mean() + d["eps"])
        out[h] = o * inv * d["norm_weight"] * silu(d["gate"][h])
    return qkv, window, state, out


# ---- sampling ------------------------------------------------------------------

_M = (1 << 64) - 1


def gumbel_noise(seed, vocab):
    """g[i] = ln(-ln(U)) of the library's per-entry hash of (seed, i)."""
    i = np.arange(vocab, dtype=np.uint64)
    with np.errstate(over="ignore"):
        z = np.uint64(seed) ^ (i * np.uint64(0x9E3779B97F4A7C15))
        z = (z ^ (z >> np.uint64(32))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(29))) * np.uint64(0x94D049BB133111EB)
    u = (z >> np.uint64(41)).astype(F64)
    return np.log(-np.log((u + 0.5) * 2.0 ** -23))


def sample_draw(logits, seed, temperature, top_k):
    """(token, margin) of a temperature and top-k draw without a nucleus cut:
    margin is how far the winner's noisy value leads the runner-up."""
    inv = F32(1) / F32(temperature)
    v = (logits * inv).astype(F32)
    m = v.max()
    keep = (v - m) >= F32(-21)
    if 0 < top_k < len(v):
        keep &= v >= np.sort(v)[-top_k]
    y = np.where(keep, v.astype(F64) - gumbel_noise(seed, len(v)), -np.inf)
    order = np.argsort(-y, kind="stable")
    return int(order[0]), float(y[order[0]] - y[order[1]])
