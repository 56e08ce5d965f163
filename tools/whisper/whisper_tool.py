#!/usr/bin/env python3
"""Test tool for the Whisper speech engine.

make-model  writes a Whisper-format ("legacy ggml") model file with random weights in any of
            the weight types the engine reads (f32, f16, q4_0, q4_1, q5_0, q5_1, q8_0).
reference   runs our own float64 reference of the front end, the encoder, the decoder and
            greedy decoding over such a file, and writes what it computed so the C++ tests
            can compare the engine with it.

Only numpy is needed (Debian's python3-numpy). Everything is written from the format notes
of this repository; the numbers it produces are ours, not another implementation's.
"""

import argparse
import json
import math
import os
import struct
import sys

import numpy as np

MAGIC = 0x67676D6C
N_FFT = 400
HOP = 160
CHUNK_SAMPLES = 480000

TYPE_CODES = {"f32": 0, "f16": 1, "q4_0": 2, "q4_1": 3, "q5_0": 6, "q5_1": 7, "q8_0": 8}
FILE_TYPES = {"f32": 0, "f16": 1, "q4_0": 2, "q4_1": 3, "q8_0": 7, "q5_0": 8, "q5_1": 9}
BLOCK_BYTES = {0: 4, 1: 2, 2: 18, 3: 20, 6: 22, 7: 24, 8: 34}

PRESETS = {
    # Small enough that a test builds and runs it in well under a second.
    "tiny-test": dict(n_vocab=51866, n_audio_ctx=1500, n_audio_state=64, n_audio_head=2,
                      n_audio_layer=2, n_text_ctx=64, n_text_state=64, n_text_head=2,
                      n_text_layer=2, n_mels=80),
    # The shapes of large-v3-turbo (only for benchmarks; ~570 MB as q5_0).
    "large-v3-turbo": dict(n_vocab=51866, n_audio_ctx=1500, n_audio_state=1280, n_audio_head=20,
                           n_audio_layer=32, n_text_ctx=448, n_text_state=1280, n_text_head=20,
                           n_text_layer=4, n_mels=128),
}


# --------------------------------------------------------------------------------------------
# Quantization (the block layouts of the format notes, §1.6)
# --------------------------------------------------------------------------------------------

def _blocks(x):
    return x.reshape(-1, 32).astype(np.float32)


def quantize(x, kind):
    """Returns the bytes of the float32 matrix x (rows contiguous) stored as `kind`."""
    if kind == "f32":
        return x.astype("<f4").tobytes()
    if kind == "f16":
        return x.astype("<f2").tobytes()
    b = _blocks(x)
    n = b.shape[0]
    if kind in ("q4_0", "q5_0"):
        levels = 8 if kind == "q4_0" else 16
        top = 15 if kind == "q4_0" else 31
        idx = np.argmax(np.abs(b), axis=1)
        v = b[np.arange(n), idx]
        d = v / -levels
        inv = np.where(d != 0, 1.0 / np.where(d != 0, d, 1), 0).astype(np.float32)
        q = np.minimum(top, np.trunc(b * inv[:, None] + (levels + 0.5))).astype(np.uint8)
        m = None
    elif kind in ("q4_1", "q5_1"):
        top = 15 if kind == "q4_1" else 31
        mn = b.min(axis=1)
        mx = b.max(axis=1)
        d = (mx - mn) / top
        inv = np.where(d != 0, 1.0 / np.where(d != 0, d, 1), 0).astype(np.float32)
        q = np.minimum(top, np.trunc((b - mn[:, None]) * inv[:, None] + 0.5)).astype(np.uint8)
        m = mn
    elif kind == "q8_0":
        amax = np.abs(b).max(axis=1)
        d = amax / 127
        inv = np.where(d != 0, 1.0 / np.where(d != 0, d, 1), 0).astype(np.float32)
        q = np.round(b * inv[:, None]).astype(np.int8)
        out = np.zeros(n, dtype=[("d", "<f2"), ("qs", "i1", 32)])
        out["d"] = d
        out["qs"] = q
        return out.tobytes()
    else:
        raise ValueError(kind)
    return _pack(kind, d, m, q)


def _pack(kind, d, m, q):
    n = q.shape[0]
    qs = (q[:, :16] & 0x0F) | ((q[:, 16:] & 0x0F) << 4)
    fields = [("d", "<f2")]
    if m is not None:
        fields.append(("m", "<f2"))
    if kind in ("q5_0", "q5_1"):
        fields.append(("qh", "<u4"))
    fields.append(("qs", "u1", 16))
    out = np.zeros(n, dtype=fields)
    out["d"] = d
    if m is not None:
        out["m"] = m
    if kind in ("q5_0", "q5_1"):
        bits = ((q >> 4) & 1).astype(np.uint64)
        out["qh"] = (bits << np.arange(32, dtype=np.uint64)).sum(axis=1).astype(np.uint32)
    out["qs"] = qs
    return out.tobytes()


def random_blocks(rows, cols, kind, scale, rng):
    """Random packed blocks without going through float weights: fast enough to build the
    large benchmark model at benchmark time. Values are uniform over the block's codes."""
    n = rows * cols // 32
    fields = [("d", "<f2")]
    if kind in ("q4_1", "q5_1"):
        fields.append(("m", "<f2"))
    if kind in ("q5_0", "q5_1"):
        fields.append(("qh", "<u4"))
    fields.append(("qs", "u1" if kind != "q8_0" else "i1", 16 if kind != "q8_0" else 32))
    out = np.zeros(n, dtype=fields)
    top = {"q4_0": 8, "q4_1": 8, "q5_0": 16, "q5_1": 16, "q8_0": 128}[kind]
    out["d"] = (rng.uniform(0.5, 1.5, n) * scale * math.sqrt(3) / top).astype(np.float16)
    if kind in ("q4_1", "q5_1"):
        out["m"] = (-scale * math.sqrt(3) * rng.uniform(0.9, 1.1, n)).astype(np.float16)
    if kind in ("q5_0", "q5_1"):
        out["qh"] = rng.integers(0, 2**32, n, dtype=np.uint64).astype(np.uint32)
    if kind == "q8_0":
        out["qs"] = rng.integers(-127, 128, (n, 32), dtype=np.int16).astype(np.int8)
    else:
        out["qs"] = rng.integers(0, 256, (n, 16), dtype=np.uint16).astype(np.uint8)
    return out.tobytes()


def dequantize(data, code, count):
    """float64 values of `count` elements stored with tensor type `code`."""
    if code == 0:
        return np.frombuffer(data, "<f4", count).astype(np.float64)
    if code == 1:
        return np.frombuffer(data, "<f2", count).astype(np.float64)
    n = count // 32
    if code == 8:
        a = np.frombuffer(data, [("d", "<f2"), ("qs", "i1", 32)], n)
        return (a["qs"].astype(np.float64) * a["d"].astype(np.float64)[:, None]).reshape(-1)
    fields = [("d", "<f2")]
    if code in (3, 7):
        fields.append(("m", "<f2"))
    if code in (6, 7):
        fields.append(("qh", "<u4"))
    fields.append(("qs", "u1", 16))
    a = np.frombuffer(data, fields, n)
    qs = a["qs"].astype(np.int64)
    q = np.concatenate([qs & 0x0F, qs >> 4], axis=1)
    if code in (6, 7):
        qh = a["qh"].astype(np.int64)
        q = q | (((qh[:, None] >> np.arange(32)) & 1) << 4)
    d = a["d"].astype(np.float64)[:, None]
    if code == 2:
        v = (q - 8) * d
    elif code == 6:
        v = (q - 16) * d
    else:
        v = q * d + a["m"].astype(np.float64)[:, None]
    return v.reshape(-1)


# --------------------------------------------------------------------------------------------
# Writing a random model
# --------------------------------------------------------------------------------------------

def mel_filters(n_mels, sr=16000, n_fft=N_FFT):
    """Triangular filters on the Slaney mel scale, area-normalised (201 bins per band)."""
    def hz_to_mel(f):
        f = np.asarray(f, dtype=np.float64)
        lin = f / (200.0 / 3)
        log = 15 + np.log(np.maximum(f, 1e-10) / 1000) / (np.log(6.4) / 27)
        return np.where(f >= 1000, log, lin)

    def mel_to_hz(m):
        m = np.asarray(m, dtype=np.float64)
        lin = m * (200.0 / 3)
        log = 1000 * np.exp((np.log(6.4) / 27) * (m - 15))
        return np.where(m >= 15, log, lin)

    fft_freqs = np.linspace(0, sr / 2, n_fft // 2 + 1)
    pts = mel_to_hz(np.linspace(hz_to_mel(0), hz_to_mel(8000), n_mels + 2))
    weights = np.zeros((n_mels, n_fft // 2 + 1))
    for i in range(n_mels):
        lo, c, hi = pts[i], pts[i + 1], pts[i + 2]
        up = (fft_freqs - lo) / max(c - lo, 1e-9)
        down = (hi - fft_freqs) / max(hi - c, 1e-9)
        weights[i] = np.maximum(0, np.minimum(up, down)) * (2.0 / (hi - lo))
    return weights.astype(np.float32)


def random_vocabulary(count, rng):
    """Byte tokens 0…255 in byte order, then short letter strings, most with a leading space."""
    vocab = [bytes([i]) for i in range(256)]
    letters = np.frombuffer(b"abcdefghijklmnopqrstuvwxyz", np.uint8)
    while len(vocab) < count - 1:
        length = int(rng.integers(2, 8))
        word = bytes(letters[rng.integers(0, 26, length)])
        vocab.append((b" " if rng.random() < 0.6 else b"") + word)
    vocab.append(b"")  # the last in-file entry is empty, as in the published files
    return vocab[:count]


def tensor_specs(h):
    """(name, logical shape (outer first), is_matrix) for every tensor the engine expects."""
    S, M, V = h["n_audio_state"], h["n_mels"], h["n_vocab"]
    specs = [
        ("encoder.positional_embedding", (h["n_audio_ctx"], S), "pos"),
        ("encoder.conv1.weight", (S, M, 3), "conv"),
        ("encoder.conv1.bias", (S, 1), "convbias"),
        ("encoder.conv2.weight", (S, S, 3), "conv"),
        ("encoder.conv2.bias", (S, 1), "convbias"),
    ]

    def attn(prefix):
        return [
            (prefix + ".query.weight", (S, S), "matrix"), (prefix + ".query.bias", (S,), "bias"),
            (prefix + ".key.weight", (S, S), "matrix"),
            (prefix + ".value.weight", (S, S), "matrix"), (prefix + ".value.bias", (S,), "bias"),
            (prefix + ".out.weight", (S, S), "matrix"), (prefix + ".out.bias", (S,), "bias"),
        ]

    def mlp(prefix):
        return [
            (prefix + ".mlp.0.weight", (4 * S, S), "matrix"), (prefix + ".mlp.0.bias", (4 * S,), "bias"),
            (prefix + ".mlp.2.weight", (S, 4 * S), "matrix"), (prefix + ".mlp.2.bias", (S,), "bias"),
            (prefix + ".mlp_ln.weight", (S,), "lnw"), (prefix + ".mlp_ln.bias", (S,), "bias"),
        ]

    for e in range(h["n_audio_layer"]):
        p = "encoder.blocks.%d" % e
        specs += attn(p + ".attn")
        specs += [(p + ".attn_ln.weight", (S,), "lnw"), (p + ".attn_ln.bias", (S,), "bias")]
        specs += mlp(p)
    specs += [("encoder.ln_post.weight", (S,), "lnw"), ("encoder.ln_post.bias", (S,), "bias")]
    specs += [("decoder.positional_embedding", (h["n_text_ctx"], S), "pos"),
              ("decoder.token_embedding.weight", (V, S), "embedding")]
    for d in range(h["n_text_layer"]):
        p = "decoder.blocks.%d" % d
        specs += attn(p + ".attn")
        specs += [(p + ".attn_ln.weight", (S,), "lnw"), (p + ".attn_ln.bias", (S,), "bias")]
        specs += attn(p + ".cross_attn")
        specs += [(p + ".cross_attn_ln.weight", (S,), "lnw"), (p + ".cross_attn_ln.bias", (S,), "bias")]
        specs += mlp(p)
    specs += [("decoder.ln.weight", (S,), "lnw"), ("decoder.ln.bias", (S,), "bias")]
    return specs


def make_model(args):
    h = dict(PRESETS[args.preset])
    for key in list(h):
        value = getattr(args, key, None)
        if value is not None:
            h[key] = value
    kind = args.type
    rng = np.random.default_rng(args.seed)
    multilingual = h["n_vocab"] >= 51865
    vocab_count = 50257 if multilingual else 50256
    ftype = FILE_TYPES[kind] + (2000 if kind not in ("f32", "f16") else 0)

    with open(args.out, "wb") as f:
        f.write(struct.pack("<I", MAGIC))
        f.write(struct.pack("<11i", h["n_vocab"], h["n_audio_ctx"], h["n_audio_state"],
                            h["n_audio_head"], h["n_audio_layer"], h["n_text_ctx"],
                            h["n_text_state"], h["n_text_head"], h["n_text_layer"], h["n_mels"],
                            ftype))
        filters = mel_filters(h["n_mels"])
        f.write(struct.pack("<ii", h["n_mels"], 201))
        f.write(filters.astype("<f4").tobytes())
        vocab = random_vocabulary(vocab_count, rng)
        f.write(struct.pack("<i", len(vocab)))
        for token in vocab:
            f.write(struct.pack("<I", len(token)))
            f.write(token)
        for name, shape, role in tensor_specs(h):
            if role in ("matrix", "embedding"):
                code = TYPE_CODES[kind]
            elif role == "conv":
                code = 0 if kind == "f32" else 1
            else:
                code = 0
            fan_in = shape[1] * (shape[2] if len(shape) == 3 else 1) if len(shape) > 1 else 1
            if role == "embedding":
                scale = 1.0
            elif role in ("matrix", "conv"):
                scale = 1.0 / math.sqrt(fan_in)
            elif role == "pos":
                # Strong decoder positions make a random decoder wander between tokens
                # instead of repeating the one it was fed (the embedding is tied).
                scale = 0.5 if name.startswith("encoder") else args.text_position_scale
            elif role == "lnw":
                scale = None
            else:
                scale = 0.1
            count = int(np.prod(shape))
            if args.random_blocks and code not in (0, 1):
                data = random_blocks(shape[0], count // shape[0], kind, scale, rng)
            else:
                if scale is None:
                    values = 1.0 + 0.1 * rng.standard_normal(count, dtype=np.float32)
                else:
                    values = scale * rng.standard_normal(count, dtype=np.float32)
                if role == "embedding":
                    # Longer timestamp rows win now and then, so decoding meets the
                    # timestamp rules.
                    values = values.reshape(shape)
                    ts_begin = 50365 if h["n_vocab"] == 51866 else h["n_vocab"] - 1501
                    values[ts_begin:] *= args.timestamp_scale
                    values = values.reshape(-1)
                inv = {v: k for k, v in TYPE_CODES.items()}
                data = quantize(values, inv[code])
            dims = list(reversed(shape))
            encoded = name.encode()
            f.write(struct.pack("<iii", len(dims), len(encoded), code))
            f.write(struct.pack("<%di" % len(dims), *dims))
            f.write(encoded)
            f.write(data)


# --------------------------------------------------------------------------------------------
# Reading a model and the float64 reference
# --------------------------------------------------------------------------------------------

class Model:
    def __init__(self, path):
        raw = open(path, "rb").read()
        pos = 0

        def take(fmt):
            nonlocal pos
            values = struct.unpack_from(fmt, raw, pos)
            pos += struct.calcsize(fmt)
            return values

        assert take("<I")[0] == MAGIC
        keys = ["n_vocab", "n_audio_ctx", "n_audio_state", "n_audio_head", "n_audio_layer",
                "n_text_ctx", "n_text_state", "n_text_head", "n_text_layer", "n_mels", "ftype"]
        self.h = dict(zip(keys, take("<11i")))
        n_mel, n_bins = take("<ii")
        self.filters = np.frombuffer(raw, "<f4", n_mel * n_bins, pos).astype(np.float64).reshape(n_mel, n_bins)
        pos += 4 * n_mel * n_bins
        count = take("<i")[0]
        self.vocab = []
        for _ in range(count):
            length = take("<I")[0]
            self.vocab.append(raw[pos:pos + length])
            pos += length
        self.t = {}
        while pos < len(raw):
            n_dims, name_len, code = take("<iii")
            dims = take("<%di" % n_dims)
            name = raw[pos:pos + name_len].decode()
            pos += name_len
            count = int(np.prod(dims))
            size = count // (32 if code >= 2 else 1) * BLOCK_BYTES[code]
            values = dequantize(raw[pos:pos + size], code, count)
            pos += size
            self.t[name] = values.reshape(tuple(reversed(dims)))
        h = self.h
        self.multilingual = h["n_vocab"] >= 51865
        self.eot = 50256 + (1 if self.multilingual else 0)
        self.sot = self.eot + 1
        self.n_langs = h["n_vocab"] - 51765 - (1 if self.multilingual else 0)
        self.translate = self.sot + 1 + self.n_langs
        self.transcribe = self.translate + 1
        self.startoflm = self.translate + 2
        self.startofprev = self.translate + 3
        self.nospeech = self.translate + 4
        self.notimestamps = self.translate + 5
        self.ts_begin = self.translate + 6
        self.space = self.vocab.index(b" ") if b" " in self.vocab else 220


def log_mel(model, x):
    n = len(x)
    padded = np.zeros(n + CHUNK_SAMPLES + N_FFT, dtype=np.float64)
    padded[200:200 + n] = x
    for k in range(1, min(200, n - 1) + 1):
        padded[200 - k] = x[k]
    n_len = (len(padded) - N_FFT) // HOP
    window = 0.5 * (1 - np.cos(2 * np.pi * np.arange(N_FFT) / N_FFT))
    frames = np.lib.stride_tricks.sliding_window_view(padded, N_FFT)[::HOP][:n_len]
    spectrum = np.fft.rfft(frames * window, axis=1)
    power = spectrum.real ** 2 + spectrum.imag ** 2
    mel = model.filters @ power.T
    logs = np.log10(np.maximum(mel, 1e-10))
    logs = np.maximum(logs, logs.max() - 8.0)
    n_len_org = 1 + (n - 200) // HOP if n >= 200 else 0
    return (logs + 4.0) / 4.0, n_len, max(n_len_org, 0)


def gelu(x):
    return 0.5 * x * (1 + np.vectorize(math.erf)(x / math.sqrt(2)))


def layer_norm(x, w, b):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + 1e-5) * w + b


def attention(q, k, v, heads, mask=None):
    S = q.shape[1]
    dh = S // heads
    out = np.zeros_like(q)
    for m in range(heads):
        sl = slice(m * dh, (m + 1) * dh)
        scores = q[:, sl] @ k[:, sl].T / math.sqrt(dh)
        if mask is not None:
            scores = scores + mask
        scores = scores - scores.max(axis=1, keepdims=True)
        p = np.exp(scores)
        p /= p.sum(axis=1, keepdims=True)
        out[:, sl] = p @ v[:, sl]
    return out


def conv1d(x, w, b, stride):
    # x: in × T, w: out × in × 3, zero padding 1
    T = x.shape[1]
    xp = np.pad(x, ((0, 0), (1, 1)))
    t_out = (T + 2 - 3) // stride + 1
    cols = np.stack([xp[:, k:k + stride * (t_out - 1) + 1:stride] for k in range(3)], axis=2)
    return np.einsum("oik,itk->ot", w, cols) + b.reshape(-1, 1)


def encode(model, mel_window, ctx):
    t = model.t
    h = model.h
    x = gelu(conv1d(mel_window, t["encoder.conv1.weight"], t["encoder.conv1.bias"], 1))
    x = gelu(conv1d(x, t["encoder.conv2.weight"], t["encoder.conv2.bias"], 2))
    x = x.T + t["encoder.positional_embedding"][:ctx]
    for e in range(h["n_audio_layer"]):
        p = "encoder.blocks.%d." % e
        x = x + self_attention_block(t, p + "attn", layer_norm(x, t[p + "attn_ln.weight"], t[p + "attn_ln.bias"]), h["n_audio_head"])
        x = x + mlp_block(t, p, layer_norm(x, t[p + "mlp_ln.weight"], t[p + "mlp_ln.bias"]))
    return layer_norm(x, t["encoder.ln_post.weight"], t["encoder.ln_post.bias"])


def linear(t, name, x, bias=True):
    y = x @ t[name + ".weight"].T
    if bias:
        y = y + t[name + ".bias"]
    return y


def self_attention_block(t, p, hx, heads, mask=None):
    q = linear(t, p + ".query", hx)
    k = linear(t, p + ".key", hx, bias=False)
    v = linear(t, p + ".value", hx)
    return linear(t, p + ".out", attention(q, k, v, heads, mask))


def mlp_block(t, p, hx):
    return linear(t, p + "mlp.2", gelu(linear(t, p + "mlp.0", hx)))


def decode_logits(model, enc, tokens):
    """Logits of every position for the token sequence (no cache: recomputed from scratch)."""
    t = model.t
    h = model.h
    n = len(tokens)
    x = t["decoder.token_embedding.weight"][tokens] + t["decoder.positional_embedding"][:n]
    mask = np.triu(np.full((n, n), -np.inf), 1)
    for d in range(h["n_text_layer"]):
        p = "decoder.blocks.%d." % d
        x = x + self_attention_block(t, p + "attn", layer_norm(x, t[p + "attn_ln.weight"], t[p + "attn_ln.bias"]), h["n_text_head"], mask)
        hx = layer_norm(x, t[p + "cross_attn_ln.weight"], t[p + "cross_attn_ln.bias"])
        q = linear(t, p + "cross_attn.query", hx)
        k = linear(t, p + "cross_attn.key", enc, bias=False)
        v = linear(t, p + "cross_attn.value", enc)
        x = x + linear(t, p + "cross_attn.out", attention(q, k, v, h["n_text_head"]))
        x = x + mlp_block(t, p, layer_norm(x, t[p + "mlp_ln.weight"], t[p + "mlp_ln.bias"]))
    x = layer_norm(x, t["decoder.ln.weight"], t["decoder.ln.bias"])
    return x @ t["decoder.token_embedding.weight"].T


def log_softmax(v):
    m = np.max(v)
    return v - m - math.log(np.sum(np.exp(v - m)))


def greedy_window(model, enc, prompt, sot_sequence, seek, seek_end, ctx):
    """The engine's greedy decoding of one window with the timestamp rules."""
    m = model
    prefix = ([m.startofprev] + prompt[-(m.h["n_text_ctx"] // 2 - 1):]) if prompt else []
    inputs = prefix + sot_sequence
    sot_index = len(prefix)
    logits_all = decode_logits(m, enc, inputs)
    raw = logits_all[sot_index]
    no_speech = float(np.exp(log_softmax(raw)[m.nospeech]))
    first_logits = logits_all[-1]
    window = min(seek_end - seek, 2 * ctx)
    seek_delta = 2 * ctx
    result_len = 0
    has_ts = False
    tokens = []
    sum_logprob = 0.0
    max_tokens = min(m.h["n_text_ctx"] // 2 - 4, m.h["n_text_ctx"] - len(inputs))
    logits = first_logits
    V = m.h["n_vocab"]
    tb = m.ts_begin
    for i in range(max_tokens):
        lg = logits.copy()
        if i == 0:
            lg[m.eot] = -np.inf
            lg[m.space] = -np.inf
        lg[m.notimestamps] = -np.inf
        for tok in (m.sot, m.nospeech, m.translate, m.transcribe, m.startofprev, m.startoflm):
            lg[tok] = -np.inf
        lg[m.sot + 1:m.sot + 1 + m.n_langs] = -np.inf
        last_ts = len(tokens) >= 1 and tokens[-1] >= tb
        penult_ts = len(tokens) < 2 or tokens[-2] >= tb
        if last_ts:
            if penult_ts:
                lg[tb:] = -np.inf
            else:
                lg[:m.eot] = -np.inf
        if i == 0:
            lg[tb + 51:] = -np.inf
        later = [tok for tok in tokens if tok > tb]
        if later:
            lg[tb:later[-1]] = -np.inf
        lp = log_softmax(lg)
        ts_mass = np.logaddexp.reduce(lp[tb:])
        if ts_mass > np.max(lp[:tb]):
            lg[:tb] = -np.inf
            lp = log_softmax(lg)
        tok = int(np.argmax(lp))
        tokens.append(tok)
        sum_logprob += float(lp[tok])
        if tok > tb:
            seek_delta = 2 * (tok - tb)
            result_len = i + 1
            has_ts = True
        if tok == m.eot:
            break
        if has_ts and seek + seek_delta + 10 >= seek_end:
            break
        logits = decode_logits(m, enc, inputs + tokens)[-1]
    if not has_ts:
        result_len = len(tokens)
        seek_delta = window
    kept = tokens[:result_len]
    if len(kept) >= 2 and kept[-1] >= tb and kept[-2] < tb:
        seek_delta = window
    text = b"".join(m.vocab[tok] for tok in kept if tok < m.eot)
    return dict(tokens=tokens, kept=kept, no_speech=no_speech, first_logits=first_logits,
                avg_logprob=sum_logprob / max(1, len(tokens)), seek_delta=seek_delta, text=text)


def audio_context(model, frames):
    positions = (frames + 1) // 2
    ctx = ((positions + 16 + 15) // 16) * 16
    return min(model.h["n_audio_ctx"], ctx)


def reference(args):
    model = Model(args.model)
    x = np.fromfile(args.audio, "<f4").astype(np.float64)
    mel, n_len, n_len_org = log_mel(model, x)
    os.makedirs(args.out, exist_ok=True)
    mel.astype("<f4").tofile(os.path.join(args.out, "mel.f32"))
    ctx = args.audio_ctx or audio_context(model, n_len_org)
    window = np.zeros((model.h["n_mels"], 2 * ctx))
    take = min(2 * ctx, n_len)
    window[:, :take] = mel[:, :take]
    enc = encode(model, window, ctx)
    enc.astype("<f4").tofile(os.path.join(args.out, "encoder.f32"))
    lang_logits = decode_logits(model, enc, [model.sot])[0]
    lang_ids = lang_logits[model.sot + 1:model.sot + 1 + model.n_langs]
    language = int(np.argmax(lang_ids))
    sot_sequence = [model.sot, model.sot + 1 + language, model.transcribe] if model.multilingual else [model.sot]
    prompt = [int(v) for v in args.prompt.split(",")] if args.prompt else []
    result = greedy_window(model, enc, prompt, sot_sequence, 0, n_len_org, ctx)
    result["first_logits"].astype("<f4").tofile(os.path.join(args.out, "logits.f32"))
    meta = dict(n_len=n_len, n_len_org=n_len_org, audio_ctx=ctx, language=language,
                sot_sequence=sot_sequence, prompt=prompt, no_speech_prob=result["no_speech"],
                tokens=result["tokens"], kept=result["kept"], seek_delta=result["seek_delta"],
                avg_logprob=result["avg_logprob"], text_hex=result["text"].hex())
    with open(os.path.join(args.out, "reference.json"), "w") as f:
        json.dump(meta, f)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    sub = parser.add_subparsers(dest="command", required=True)
    mk = sub.add_parser("make-model")
    mk.add_argument("--out", required=True)
    mk.add_argument("--type", choices=sorted(TYPE_CODES), default="q5_0")
    mk.add_argument("--preset", choices=sorted(PRESETS), default="tiny-test")
    mk.add_argument("--seed", type=int, default=1)
    mk.add_argument("--text-position-scale", type=float, default=2.0)
    mk.add_argument("--timestamp-scale", type=float, default=2.0)
    mk.add_argument("--random-blocks", action="store_true",
                    help="write random packed blocks instead of quantizing random floats")
    for key in PRESETS["tiny-test"]:
        mk.add_argument("--" + key.replace("_", "-"), dest=key, type=int)
    ref = sub.add_parser("reference")
    ref.add_argument("--model", required=True)
    ref.add_argument("--audio", required=True, help="raw little-endian float32 samples, 16 kHz")
    ref.add_argument("--out", required=True)
    ref.add_argument("--prompt", default="", help="comma-separated prompt token ids")
    ref.add_argument("--audio-ctx", type=int, default=0)
    args = parser.parse_args()
    if args.command == "make-model":
        make_model(args)
    else:
        reference(args)


if __name__ == "__main__":
    sys.exit(main())
