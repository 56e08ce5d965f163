/*
 * Turns audio samples into a log-mel spectrogram stored band-major, values[band · frames + t].
 * Samples go into a padded buffer with a reflected start; each frame, kWhisperHop apart, is
 * Hann-windowed and transformed with one shared real FFTW plan, its power spectrum is weighted by
 * `bands` filters of kBins values each, and the log10 is stored. Frames are spread over the thread
 * pool, each worker with its own FFT buffers. Finally every value is clamped to 8 below the
 * overall maximum and mapped through (v + 4) / 4.
 */
#include "worker/engines/whisper_mel.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include "worker/engines/whisper_thread_pool.h"

namespace murmurel {

namespace {

// A real FFT of size N has N/2 + 1 distinct bins, from 0 through the Nyquist bin.
constexpr int kBins = kWhisperFftSize / 2 + 1;

// FFTW's planner is not thread-safe; executing a finished plan on new arrays is.
std::mutex& plannerMutex() {
  static std::mutex mutex;
  return mutex;
}

// Buffers from fftwf_malloc must go back through fftwf_free.
struct FftwFree {
  void operator()(void* p) const { fftwf_free(p); }
};

// Owns one plan made on throwaway buffers; FFTW's new-array execute then runs it on each worker's
// own fftwf_malloc buffers, which have the alignment the plan expects.
class Plan {
 public:
  Plan() {
    std::unique_ptr<float, FftwFree> in(static_cast<float*>(fftwf_malloc(sizeof(float) * kWhisperFftSize)));
    std::unique_ptr<fftwf_complex, FftwFree> out(
        static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * kBins)));
    std::lock_guard lock(plannerMutex());
    // FFTW_ESTIMATE picks a plan without timing trial runs and leaves the arrays untouched.
    plan_ = fftwf_plan_dft_r2c_1d(kWhisperFftSize, in.get(), out.get(), FFTW_ESTIMATE);
  }
  ~Plan() {
    std::lock_guard lock(plannerMutex());
    fftwf_destroy_plan(plan_);
  }
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;
  fftwf_plan get() const { return plan_; }

 private:
  fftwf_plan plan_;
};

}  // namespace

WhisperMelSpectrogram whisperLogMel(std::span<const float> samples, const std::vector<float>& filters,
                                    int bands, WhisperThreadPool& pool) {
  const auto n = static_cast<int64_t>(samples.size());
  WhisperMelSpectrogram mel;
  mel.bands = bands;
  mel.frames = (n + kWhisperChunkSamples) / kWhisperHop;
  // Zero when there are fewer than 200 samples.
  mel.framesWithAudio = n >= 200 ? 1 + (n - 200) / kWhisperHop : 0;
  // Prefilled with −10, the same floor that the 1e-10 clamp below gives log10, for frames that are
  // never computed.
  mel.values.assign(static_cast<size_t>(bands * mel.frames), -10.0f);

  // P: 200 reflected samples, the clip, then zeros to the end.
  const int64_t paddedLength = n + kWhisperChunkSamples + kWhisperFftSize;
  std::vector<float> padded(static_cast<size_t>(paddedLength), 0.0f);
  // Non-finite samples become 0 before they reach the FFT.
  auto clean = [](float v) { return std::isfinite(v) ? v : 0.0f; };
  for (int64_t i = 0; i < n; ++i) padded[static_cast<size_t>(200 + i)] = clean(samples[static_cast<size_t>(i)]);
  // Mirrors samples 1..200 around sample 0 (sample 0 itself is not repeated); a clip of 50 fills
  // only positions 150 to 199, and one of 0 or 1 sample fills none.
  for (int64_t k = 1; k <= std::min<int64_t>(200, n - 1); ++k) {
    padded[static_cast<size_t>(200 - k)] = clean(samples[static_cast<size_t>(k)]);
  }

  float window[kWhisperFftSize];
  for (int i = 0; i < kWhisperFftSize; ++i) {
    // Periodic Hann window: the cosine is divided by N, not N − 1.
    window[i] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * M_PI * i / kWhisperFftSize)));
  }

  // Frames that start past the last real sample see only zeros and keep the −10 floor.
  const int64_t lastNonZero = n > 0 ? 200 + n - 1 : -1;
  // Only frames starting at or before the last real sample are computed; with no samples none are.
  const int64_t busyFrames = std::min<int64_t>(mel.frames, lastNonZero < 0 ? 0 : lastNonZero / kWhisperHop + 1);

  const Plan plan;
  pool.parallelFor(busyFrames, 64, [&](int64_t begin, int64_t end) {
    // Each worker allocates its own input and output, so workers never share arrays while
    // executing the plan.
    std::unique_ptr<float, FftwFree> in(static_cast<float*>(fftwf_malloc(sizeof(float) * kWhisperFftSize)));
    std::unique_ptr<fftwf_complex, FftwFree> out(
        static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * kBins)));
    float power[kBins];
    for (int64_t t = begin; t < end; ++t) {
      const float* frame = padded.data() + t * kWhisperHop;
      for (int i = 0; i < kWhisperFftSize; ++i) in.get()[i] = frame[i] * window[i];
      fftwf_execute_dft_r2c(plan.get(), in.get(), out.get());
      for (int k = 0; k < kBins; ++k) {
        power[k] = out.get()[k][0] * out.get()[k][0] + out.get()[k][1] * out.get()[k][1];
      }
      for (int j = 0; j < bands; ++j) {
        const float* filter = filters.data() + static_cast<size_t>(j) * kBins;
        double sum = 0.0;
        // Summed in double; the 1e-10 floor keeps silent frames at −10 instead of −infinity.
        for (int k = 0; k < kBins; ++k) sum += static_cast<double>(filter[k]) * power[k];
        mel.values[static_cast<size_t>(j * mel.frames + t)] =
            static_cast<float>(std::log10(std::max(sum, 1e-10)));
      }
    }
  });

  // The maximum includes the −10 fill, so an empty clip maps every value to (−10 + 4) / 4 = −1.5.
  float top = -std::numeric_limits<float>::infinity();
  for (float v : mel.values) top = std::max(top, v);
  const float floor = top - 8.0f;
  // With a top of 2, the floor is −6, and values land in [−0.5, 1.5].
  for (float& v : mel.values) v = (std::max(v, floor) + 4.0f) / 4.0f;
  return mel;
}

}  // namespace murmurel
