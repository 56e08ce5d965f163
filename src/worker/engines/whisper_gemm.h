#pragma once

#include <cstdint>

#include "worker/engines/whisper_model.h"

namespace murmurel {

// The matrix products of the encoder on the widest vector unit the processor has,
// whatever the BLAS was told to pick: a packed f32 kernel of our own for AVX-512.
// Elsewhere the caller keeps using the BLAS.
bool whisperHasWideGemm();

// y[i·ldy + r] = Σ_k x[i·ldx + k] · W[r][k] (+ bias[r]) for rows r in [rowBegin, rowEnd)
// of `w` and inputs i in [0, n): one thread's share of y = x · Wᵀ + bias. Weight rows
// are expanded to f32 a block of columns at a time, into a buffer kept per thread.
// Needs whisperHasWideGemm().
void whisperGemmRows(const WhisperMatrix& w, int64_t rowBegin, int64_t rowEnd, const float* bias, const float* x,
                     int64_t ldx, int64_t n, float* y, int64_t ldy);

// The f32 multiply-add rate one thread reaches with independent FMAs of 8 (AVX2) or 16
// (AVX-512) lanes, in GFLOP/s (2 per lane); 0 when the processor lacks the unit.
double whisperMeasureFmaPeak(int lanes, double seconds);

}  // namespace murmurel
