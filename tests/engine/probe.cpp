// Test-only bindings of the level-fix engine: each function on plain Python values.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/fix_levels.hpp"
#include "kernels/histogram.hpp"
#include "kernels/histogram_steps.hpp"
#include "kernels/peak_valleys.hpp"
#include "engine/neutrality.hpp"
#include "engine/parallel.hpp"
#include "kernels/copy.hpp"
#include "kernels/copy_bytes.hpp"
#include "kernels/pool.hpp"
#include "kernels/remap.hpp"
#include "kernels/remap16.hpp"
#include "engine/peaks.hpp"
#include "engine/segments.hpp"

namespace py = pybind11;
using namespace varnelle;

namespace {

// A private copy of the bytes, as the module's call makes one.
PackedImage to_image(const py::bytes& data) {
    const std::string_view view = data;
    PackedImage image(view.size());
    // memcpy must not be given null pointers even for a length of zero, so empty input skips the
    // call.
    if (!view.empty()) {
        std::memcpy(image.data(), view.data(), view.size());
    }
    return image;
}

// Creates a Python object, so it needs the interpreter lock; the bindings that release the lock
// call it after the unlocked block has ended.
py::bytes to_bytes(const PackedImage& image) {
    return {reinterpret_cast<const char*>(image.data()), image.size()};
}

// The caller's bytes as one packed row of pixels, for the copies of the parallel engine.
StridedPixels packed_source(const py::bytes& data) {
    const std::string_view view = data;
    // The source only borrows the bytes object's storage, so data must stay alive for as long as
    // the source is read. The division by 3 rounds down, so the length is expected to be a
    // multiple of 3: 12 bytes make one row of 4 pixels.
    StridedPixels source;
    source.data = reinterpret_cast<const std::uint8_t*>(view.data());
    source.height = 1;
    source.width = view.size() / 3;
    source.contiguous = true;
    return source;
}

// The choice that `name` names; ValueError "unknown <what> <name>" for any other.
template <class Choice>
Choice named(const std::string& name, std::initializer_list<std::pair<const char*, Choice>> choices,
             const char* what) {
    // Labels are compared by content, in the order given, and the first match wins.
    for (const auto& [label, choice] : choices) {
        if (name == label) {
            return choice;
        }
    }
    throw py::value_error(std::string("unknown ") + what + " " + name);
}

}  // namespace

// The bindings take plain Python values, which pybind11 converts to C++ ones and back; stl.h must
// be included for the vectors and optionals among them. A C++ exception thrown in a binding
// reaches Python as an exception, so argument checks here simply throw.
PYBIND11_MODULE(_engine_probe, m) {
    m.doc() = "Test-only access to the level-fix engine.";
    // Gives the engine's own exception a Python class on this module, so that tests can tell it
    // from the ValueErrors raised by the argument checks.
    py::register_exception<InternalFault>(m, "InternalFault");

    m.def("count_channels", [](const py::bytes& data) {
        const ChannelCounts counts = count_channels(to_image(data));
        return std::make_pair(counts.histograms, counts.pixels);
    });
    // The straightforward counting and remap stay available as oracles of the fast ones.
    m.def("count_channels_reference", [](const py::bytes& data) {
        // Reads the bytes in place, without the private copy that count_channels makes; the
        // argument keeps them alive during the call.
        const std::string_view view = data;
        const ChannelCounts counts =
            count_channels_reference(reinterpret_cast<const std::uint8_t*>(view.data()), view.size());
        return std::make_pair(counts.histograms, counts.pixels);
    });
    m.def("count_channels_with", [](const std::string& method, const py::bytes& data, std::size_t block_runs) {
        // The name is resolved before the data is copied, so an unknown method fails without
        // allocating an image.
        const CountMethod how = named<CountMethod>(method,
                                                   {{"reference", CountMethod::reference},
                                                    {"sub_histograms", CountMethod::sub_histograms},
                                                    {"pair_table", CountMethod::pair_table}},
                                                   "method");
        const PackedImage image = to_image(data);
        const ChannelCounts counts = count_channels_with(how, image.data(), image.size(), block_runs);
        return std::make_pair(counts.histograms, counts.pixels);
    }, py::arg("method"), py::arg("data"), py::arg("block_runs") = kDefaultBlockRuns);
    // The same constant is the default of block_runs above, so a test that reads it here follows
    // the engine when it changes.
    m.attr("default_block_runs") = kDefaultBlockRuns;
    // None when the kernel cannot run here (an instruction set this processor lacks).
    // With own_span, the kernel is told the red and green values the data holds.
    m.def("remap_with", [](const std::string& kernel, const py::bytes& data, const ChannelPoints& black,
                           const ChannelPoints& white, bool own_span) -> py::object {
        const RemapKernel k = named<RemapKernel>(
            kernel,
            {{"reference", RemapKernel::reference}, {"portable", RemapKernel::portable}, {"avx2", RemapKernel::avx2}},
            "kernel");
        PackedImage image = to_image(data);
        // The span has to be taken before the remap, which overwrites the pixels it describes. It
        // is computed in either case, but the kernel gets it only with own_span and a null pointer
        // otherwise.
        const RedGreenSpan span = red_green_span(count_channels_reference(image.data(), image.size()).histograms);
        if (!remap_to_grey_with(k, image.data(), image.size(), black, white, own_span ? &span : nullptr)) {
            return py::none();
        }
        return to_bytes(image);
    }, py::arg("kernel"), py::arg("data"), py::arg("black"), py::arg("white"), py::arg("own_span") = false);
    m.def("red_green_span", [](const py::bytes& data) {
        const PackedImage image = to_image(data);
        const RedGreenSpan s = red_green_span(count_channels_reference(image.data(), image.size()).histograms);
        return py::make_tuple(s.red_low, s.red_high, s.green_low, s.green_high);
    });
    // The 16-bit remap on an (H, W, 3) uint16 array, in place; "default" is the dispatch of
    // the extension. False when the kernel cannot run here (the array is then untouched).
    m.def("remap16_inplace", [](const std::string& kernel, py::array_t<std::uint16_t, 0> img,
                                const ChannelPoints& black, const ChannelPoints& white) {
        // The number of dimensions is tested first because shape(2) throws an index error on an
        // array with fewer than three; the short circuit turns that case into the ValueError
        // below.
        if (img.ndim() != 3 || img.shape(2) != 3 || (img.flags() & py::array::c_style) == 0 || !img.writeable()) {
            throw py::value_error("img must be a writeable C-contiguous (H, W, 3) uint16 array");
        }
        // "default" picks nothing here: it is the extension's own dispatch, below.
        const Remap16Kernel k = kernel == "default" ? Remap16Kernel::reference
                                                    : named<Remap16Kernel>(kernel,
                                                                           {{"reference", Remap16Kernel::reference},
                                                                            {"tables", Remap16Kernel::tables},
                                                                            {"avx2", Remap16Kernel::avx2}},
                                                                           "kernel");
        // Pointer and size are read from the array object while the lock is still held. The img
        // parameter holds a reference, so the buffer stays alive during the unlocked work.
        std::uint16_t* data = img.mutable_data();
        // size() counts elements, not bytes: a 2 by 4 image has 2 * 4 * 3 = 24 samples.
        const auto samples = static_cast<std::size_t>(img.size());
        // Stays true on the default path; only a named kernel can set it to false.
        bool ran = true;
        {
            // The block ends before the return, so the lock is held again when the result becomes
            // a Python object. If the remap throws, the guard takes the lock back during
            // unwinding, before the exception is translated.
            py::gil_scoped_release unlocked;
            if (kernel == "default") {
                remap16_to_grey(data, samples, black, white);
            } else {
                ran = remap16_to_grey_with(k, data, samples, black, white);
            }
        }
        return ran;
    });
    // The division-free v / 65535 of the 16-bit kernels against the division, for every v:
    // the values where the two differ.
    m.def("remap16_scaled_mismatches", [] {
        std::vector<std::uint32_t> out;
        // The counter is 32 bits wide because a 16-bit one would wrap from 65535 to 0 and never
        // end the loop.
        for (std::uint32_t v = 0; v < 65536; ++v) {
            const auto u = static_cast<std::uint16_t>(v);
            // Compares bit patterns rather than values, so a result that is off in the last bit
            // counts as a mismatch, and so would a zero of the other sign, which == would accept.
            if (std::bit_cast<std::uint32_t>(detail::scaled16(u)) !=
                std::bit_cast<std::uint32_t>(static_cast<float>(u) / detail::kScale16)) {
                out.push_back(v);
            }
        }
        return out;
    });
    // The one-addition rounding of the 16-bit kernels against std::round, for every float in
    // [0, 65536]: how many differ, and the first few of them.
    m.def("remap16_rounding_mismatches", [] {
        std::size_t count = 0;
        std::vector<float> first;
        {
            py::gil_scoped_release unlocked;
            // Non-negative floats sort in the same order as their bit patterns, so counting
            // integers from 0 to the pattern of 65536.0f (0x47800000) visits every float in the
            // range, subnormals included. That is about 1.2 billion steps, hence the released
            // lock.
            const std::uint32_t end = std::bit_cast<std::uint32_t>(65536.0f);
            for (std::uint32_t bits = 0; bits <= end; ++bits) {
                const float z = std::bit_cast<float>(bits);
                // std::round takes halves away from zero, so 2.5 gives 3. The float just below 0.5
                // is a telling input: its sum with 0.5 rounds up to 1.0 in float arithmetic, while
                // std::round gives 0.
                if (detail::round_half_away16(z) != static_cast<std::int32_t>(std::round(z))) {
                    ++count;
                    // Only the first eight are kept, so a badly wrong rounding cannot fill memory;
                    // the count still covers them all.
                    if (first.size() < 8) {
                        first.push_back(z);
                    }
                }
            }
        }
        return std::make_pair(count, first);
    });
    // The 8-bit remap in place too, so that a benchmark times the kernels alone.
    m.def("remap_inplace", [](py::array_t<std::uint8_t, 0> img, const ChannelPoints& black, const ChannelPoints& white) {
        if (img.ndim() != 3 || img.shape(2) != 3 || (img.flags() & py::array::c_style) == 0 || !img.writeable()) {
            throw py::value_error("img must be a writeable C-contiguous (H, W, 3) uint8 array");
        }
        std::uint8_t* data = img.mutable_data();
        // With one byte per sample, the element count is also the byte count.
        const auto size = static_cast<std::size_t>(img.size());
        // No inner block is needed here, as nothing is returned. The guard is a local, so it is
        // destroyed before the img parameter, and the lock is held again when that reference is
        // dropped.
        py::gil_scoped_release unlocked;
        remap_to_grey(data, size, black, white);
    });
    m.def("smooth_histogram", [](ChannelHistogram hist, std::uint64_t passes) {
        // Each pass smooths the result of the one before, and 0 passes return the input unchanged.
        // hist is a by-value copy, so the caller's object is not altered.
        for (std::uint64_t i = 0; i < passes; ++i) {
            smooth_histogram(hist);
        }
        return hist;
    }, py::arg("hist"), py::arg("passes") = 1);
    // The passes on narrowed copies; `highest` (a bound of the bins) as the engine passes it.
    m.def("smooth_histogram_passes", [](ChannelHistogram hist, std::uint64_t passes, std::optional<std::uint64_t> highest) {
        // Tests whether a bound was given, not its value: a highest of 0 is still passed on, and
        // only None selects the call without a bound.
        if (highest) {
            smooth_histogram_passes(hist, passes, *highest);
        } else {
            smooth_histogram_passes(hist, passes);
        }
        return hist;
    }, py::arg("hist"), py::arg("passes"), py::arg("highest") = std::nullopt);
    // The same with a named kernel; None when it cannot run here or on bins this wide.
    m.def("smooth_histogram_passes_with", [](const std::string& kernel, ChannelHistogram hist, std::uint64_t passes,
                                             std::uint64_t highest) -> py::object {
        const SmoothKernel k =
            named<SmoothKernel>(kernel, {{"portable", SmoothKernel::portable}, {"avx2", SmoothKernel::avx2}}, "kernel");
        if (!smooth_histogram_passes_with(k, hist, passes, highest)) {
            return py::none();
        }
        // The explicit cast is needed because the lambda returns either None or a histogram, so
        // its return type is a plain Python object.
        return py::cast(hist);
    });
    // (rises, falls, level) as lists of bins; None when the kernel cannot run here.
    m.def("histogram_steps_with", [](const std::string& kernel, const ChannelHistogram& hist) -> py::object {
        const StepsKernel k = named<StepsKernel>(
            kernel, {{"portable", StepsKernel::portable}, {"avx2", StepsKernel::avx2}}, "kernel");
        HistogramSteps steps{};
        if (!histogram_steps_with(k, hist, steps)) {
            return py::none();
        }
        const auto bins = [](const BinMask& mask) {
            std::vector<int> out;
            for (int b = 0; b < 256; ++b) {
                // Bin b is bit b % 64 of word b / 64: bin 130 is bit 2 of word 2. The shift binds
                // tighter than the &, so the word is shifted first and then its lowest bit is
                // tested.
                if ((mask[static_cast<std::size_t>(b / 64)] >> (b % 64) & 1) != 0) {
                    out.push_back(b);
                }
            }
            return out;
        };
        return py::make_tuple(bins(steps.rises), bins(steps.falls), bins(steps.level));
    });
    // (left, right) valleys of bin p; None when the kernel cannot run here.
    m.def("peak_valleys_with", [](const std::string& kernel, const ChannelHistogram& hist, std::size_t p) -> py::object {
        const ValleysKernel k = named<ValleysKernel>(
            kernel, {{"portable", ValleysKernel::portable}, {"avx2", ValleysKernel::avx2}}, "kernel");
        // Makes 256 and above a ValueError instead of handing the kernel a bin outside the
        // histogram. A negative p does not get this far, since pybind11 refuses to convert it to
        // an unsigned type.
        if (p > 255) {
            throw py::value_error("p must be a bin, 0..255");
        }
        Valleys v{};
        if (!peak_valleys_with(k, hist, p, v)) {
            return py::none();
        }
        return py::make_tuple(v.left, v.right);
    });
    // Bound directly, without a lambda; the vector of positions arrives in Python as a list of
    // ints, not as bytes.
    m.def("detect", &peaks::detect, py::arg("hist"), py::arg("window_radius"), py::arg("threshold"),
          py::arg("min_distance"));
    m.def("peak_segments", [](const std::vector<std::uint8_t>& positions, const ChannelHistogram& hist) {
        std::vector<std::pair<std::uint64_t, std::uint8_t>> out;
        // PeakSegment has no Python class here, so each segment is flattened to a (mass, position)
        // pair. Positions out of order surface as the InternalFault registered above.
        for (const PeakSegment& s : peak_segments(positions, hist)) {
            out.emplace_back(s.mass, s.position);
        }
        return out;
    });
    m.def("saturate_to_u64", &saturate_to_u64);
    m.def("prominence_threshold", &prominence_threshold);
    m.def("is_neutral", &is_neutral);
    m.def("remap_to_grey", [](const py::bytes& data, const ChannelPoints& black, const ChannelPoints& white) {
        PackedImage image = to_image(data);
        remap_to_grey(image, black, white);
        return to_bytes(image);
    });
    // copy_bytes from `in_offset` to `in_offset + distance` of one page-aligned buffer filled
    // with 0xEE, so that the destination's place modulo a page is chosen; returns the
    // destination with 64 bytes either side.
    m.def("copy_bytes", [](const py::bytes& data, std::size_t in_offset, std::size_t distance) {
        const std::string_view view = data;
        constexpr std::size_t kMargin = 64;
        // Room for everything up to the end of the copy plus the trailing margin. With in_offset
        // 0, distance 128 and 100 bytes of data this is 292: the destination is 128 to 228, and
        // the bytes from 64 to 292 are returned.
        const std::size_t length = in_offset + distance + view.size() + kMargin;
        // aligned_alloc wants a size that is a multiple of the alignment, so the length is rounded
        // up to whole pages: 292 becomes 4096. Its memory must be given back with free, which the
        // deleter does on every way out.
        const std::unique_ptr<std::uint8_t, decltype(&std::free)> buffer(
            static_cast<std::uint8_t*>(std::aligned_alloc(4096, (length + 4095) / 4096 * 4096)), &std::free);
        if (!buffer) {
            throw std::bad_alloc();
        }
        // The fill comes before the data is placed, so the margins hold 0xEE unless the copy under
        // test writes outside its destination.
        std::memset(buffer.get(), 0xEE, length);
        std::uint8_t* in = buffer.get() + in_offset;
        if (!view.empty()) {
            std::memcpy(in, view.data(), view.size());
        }
        copy_bytes(in + distance, in, view.size());
        // The leading margin lies inside the buffer only when in_offset + distance is at least 64.
        const std::uint8_t* around = in + distance - kMargin;
        return py::bytes(reinterpret_cast<const char*>(around), view.size() + 2 * kMargin);
    }, py::arg("data"), py::arg("in_offset"), py::arg("distance"));
    // The parallel engine with chosen piece sizes, on a pool of this module's own.
    m.def("copy_packed_range", [](const py::bytes& data, std::size_t height, std::size_t width,
                                  std::array<std::ptrdiff_t, 3> strides, std::size_t offset, std::size_t begin,
                                  std::size_t end) {
        const std::string_view view = data;
        StridedPixels source;
        // The offset leads to the first pixel, which is not the first byte when a stride is
        // negative. Two rows of 2 packed pixels read bottom up have strides (-6, 3, 1) and offset
        // 6.
        source.data = reinterpret_cast<const std::uint8_t*>(view.data()) + offset;
        source.height = height;
        source.width = width;
        source.strides[0] = strides[0];
        source.strides[1] = strides[1];
        source.strides[2] = strides[2];
        // True only when samples, pixels and rows all follow each other without gaps: a width of 4
        // needs strides (12, 3, 1). The cast keeps the comparison signed, since strides may be
        // negative.
        source.contiguous = strides[2] == 1 && strides[1] == 3 && strides[0] == static_cast<std::ptrdiff_t>(width * 3);
        // The output has the size of the whole image and starts as zeros, so whatever the chosen
        // range leaves unwritten reads back as zero.
        std::string out(height * width * 3, '\0');
        copy_packed_range(source, reinterpret_cast<std::uint8_t*>(out.data()), begin, end);
        return py::bytes(out);
    });
    m.def("copy_and_count", [](const py::bytes& data, unsigned threads, std::size_t piece_bytes) {
        const StridedPixels source = packed_source(data);
        PackedImage image(std::string_view(data).size());
        // Declared outside the unlocked block so that the counts outlive it and are converted with
        // the lock held.
        ChannelCounts counts;
        {
            py::gil_scoped_release unlocked;
            // The calling thread works too, so 4 threads ask the pool for 3 workers. threads must
            // be at least 1, because the subtraction is unsigned.
            counts = copy_and_count(image, source, WorkerPool::process_pool(threads - 1), threads, piece_bytes);
        }
        return std::make_tuple(counts.histograms, counts.pixels, to_bytes(image));
    });
    m.def("fix_levels_parallel", [](const py::bytes& data, unsigned threads, std::size_t copy_piece_bytes,
                                    std::size_t remap_piece_pixels, std::uint64_t blur_n, std::uint64_t window_radius,
                                    double min_prominence, std::uint64_t min_distance, double percentage) {
        // The engine reads the caller's bytes directly while the lock is released; a bytes object
        // is immutable, and the argument keeps it alive until the call returns.
        const StridedPixels source = packed_source(data);
        PackedImage image(std::string_view(data).size());
        {
            py::gil_scoped_release unlocked;
            // The parameters are filled by position. Three of them are integers of the same type,
            // so swapping window_radius and min_distance, for example, would still compile.
            fix_levels_parallel(image, source,
                                LevelFixParams{blur_n, window_radius, min_prominence, min_distance, percentage},
                                WorkerPool::process_pool(threads - 1), threads, copy_piece_bytes, remap_piece_pixels);
        }
        return to_bytes(image);
    }, py::arg("data"), py::arg("threads"), py::arg("copy_piece_bytes"), py::arg("remap_piece_pixels"),
       py::arg("blur_n") = 3, py::arg("window_radius") = 3, py::arg("min_prominence") = 0.5,
       py::arg("min_distance") = 10, py::arg("percentage") = 0.22);
    // `callers` threads that each hand `rounds` jobs of `pieces` pieces to a pool of its own
    // with `workers` workers, pausing `pause_us` between jobs (long enough, and the workers
    // fall asleep). Returns the jobs run, the pieces not done exactly once, and the jobs in
    // which fewer than all participants ran.
    m.def("pool_rounds", [](unsigned workers, unsigned callers, unsigned rounds, std::size_t pieces,
                            unsigned pause_us) {
        std::size_t jobs = 0;
        std::size_t wrong = 0;
        std::size_t short_handed = 0;
        {
            // Released for the whole block, so other Python threads can run while this one waits
            // in the joins and while the pool is destroyed at the end of the block.
            const py::gil_scoped_release unlocked;
            WorkerPool pool(workers);
            std::atomic<std::size_t> jobs_run{0};
            std::atomic<std::size_t> wrong_pieces{0};
            std::atomic<std::size_t> fewer{0};
            auto caller = [&] {
                // Sized once and never grown, since atomics can be neither copied nor moved. Each
                // caller has its own vector, so callers share only the pool and the three totals.
                std::vector<std::atomic<unsigned>> done(pieces);
                for (unsigned r = 0; r < rounds; ++r) {
                    for (auto& d : done) {
                        d.store(0);
                    }
                    // Fresh counters for each job, living on this thread's stack and captured by
                    // reference. The job therefore relies on run returning only when no worker
                    // still uses them.
                    std::atomic<std::size_t> next{0};
                    std::atomic<unsigned> ran{0};
                    auto work = [&](unsigned) noexcept {
                        // Counts a participant even if it finds no piece left to do.
                        ran.fetch_add(1);
                        // fetch_add returns the old value, so no two participants get the same
                        // index. Each one stops at its first index past the end, so with 5 pieces
                        // and 3 participants next finishes at 8.
                        for (std::size_t k; (k = next.fetch_add(1)) < pieces;) {
                            done[k].fetch_add(1);
                        }
                    };
                    pool.run(workers, work);
                    for (auto& d : done) {
                        // Catches both a piece that was skipped (0) and one that was done twice
                        // (2).
                        wrong_pieces += d.load() != 1 ? 1 : 0;
                    }
                    // A full crew is the workers plus the caller: with 3 workers, fewer than 4
                    // participants counts as short-handed.
                    fewer += ran.load() < workers + 1 ? 1 : 0;
                    ++jobs_run;
                    std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
                }
            };
            std::vector<std::thread> threads;
            for (unsigned c = 0; c < callers; ++c) {
                // The thread gets a copy of the lambda, but its captures are references, so all
                // callers use the same pool and totals.
                threads.emplace_back(caller);
            }
            // All callers must be joined before the totals are read and before the pool and
            // counters they refer to go out of scope.
            for (std::thread& t : threads) {
                t.join();
            }
            jobs = jobs_run.load();
            wrong = wrong_pieces.load();
            short_handed = fewer.load();
        }
        return py::make_tuple(jobs, wrong, short_handed);
    });
    m.def("parse_thread_setting", [](std::optional<std::string> num_threads, std::optional<std::string> from,
                                     unsigned cpus) {
        // None becomes a null pointer, which keeps an absent setting distinct from an empty
        // string. The strings are parameters of the lambda, so the pointers stay valid while the
        // result is converted.
        const ThreadSetting s = parse_thread_setting(num_threads ? num_threads->c_str() : nullptr,
                                                     from ? from->c_str() : nullptr, cpus);
        return std::make_tuple(s.enabled, s.threads, s.parallel_from, s.error);
    });
    m.def("available_cpus", &available_cpus);
    m.def("fix_levels", [](const py::bytes& data, std::uint64_t blur_n, std::uint64_t window_radius,
                           double min_prominence, std::uint64_t min_distance, double percentage) {
        // Works in place on a private copy, whereas fix_levels_parallel fills its image from the
        // source itself. Both have the same parameter defaults, so their results can be compared
        // without spelling the parameters out.
        PackedImage image = to_image(data);
        {
            py::gil_scoped_release unlocked;
            fix_levels(image, LevelFixParams{blur_n, window_radius, min_prominence, min_distance, percentage});
        }
        return to_bytes(image);
    }, py::arg("data"), py::arg("blur_n") = 3, py::arg("window_radius") = 3, py::arg("min_prominence") = 0.5,
       py::arg("min_distance") = 10, py::arg("percentage") = 0.22);
}
