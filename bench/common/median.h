// The middle of a set of figures (the repeats of one configuration): the
// mean of the two middle ones when their count is even.
#pragma once

#include <algorithm>
#include <vector>

namespace ostrel::bench {

// Of a non-empty set.
inline double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace ostrel::bench
