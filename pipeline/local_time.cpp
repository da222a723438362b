#include "local_time.h"

#include <cmath>
#include <stdexcept>

namespace tw {

std::tm LocalTime(double seconds) {
    // The range test keeps the conversion to time_t defined (and rejects NaN).
    constexpr double kTimeLimit = 9.2e18;
    if (!(std::fabs(seconds) < kTimeLimit)) throw std::runtime_error("time_t value out of range");
    const auto whole = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (localtime_r(&whole, &local) == nullptr)
        throw std::runtime_error("time_t value out of range");
    return local;
}

}  // namespace tw
