// Whole-image operations cut into bands of rows that run at the same time:
// the calling thread works on its own bands and a few threads of one
// process-wide pool help. The pool has one thread less than the cores (at
// most three), however many detectors use it: a band that no helper takes in
// time is done by the caller, so many cameras calling at once share the
// same helpers instead of adding threads. A call returns when all its bands
// are done; whatever a band wrote is then visible to the caller.
//
// The bands of one call must not write what another band of the same call
// reads or writes; rows are counted from 0.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace tw::motion {

// Bands of a whole-image pass thinner than this cost more to hand out than
// they save.
inline constexpr std::size_t kMinBandRows = 64;

// How many bands a call may run at once: the caller plus the helpers.
std::size_t RowBandThreads();

// The start of band `band` of `bands` over `rows` rows; band `bands` starts
// at `rows`. Bands differ in height by a row at most.
inline std::size_t BandStart(std::size_t rows, std::size_t bands, std::size_t band) {
    return rows * band / bands;
}

// Calls `work(band, begin, end)` for every band [begin, end) of `bands`
// bands over `rows` rows (one band when `bands` is below 2, and never more
// bands than rows), on the calling thread and the pool's; returns when all
// are done. `work` must not throw.
using BandWork = void (*)(void* context, std::size_t band, std::size_t begin, std::size_t end);
void RunRowBands(std::size_t rows, std::size_t bands, BandWork work, void* context);

template <class Work>
void ForEachRowBand(std::size_t rows, std::size_t bands, Work&& work) {
    using Callable = std::remove_reference_t<Work>;
    RunRowBands(
        rows, bands,
        [](void* context, std::size_t band, std::size_t begin, std::size_t end) {
            (*static_cast<Callable*>(context))(band, begin, end);
        },
        const_cast<void*>(static_cast<const void*>(std::addressof(work))));
}

// The bands an image of `rows` rows is cut into: `wanted` when it is above 0,
// else one per thread that may work at once; never thinner than `min_rows`
// and at least 1.
std::size_t BandsFor(std::size_t rows, std::size_t min_rows, std::size_t wanted);

}  // namespace tw::motion
