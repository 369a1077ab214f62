#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/common/figures_csv.h"
#include "bench/common/median.h"

namespace {

TEST(MedianOfRepeats, TakesTheMiddleOrTheMeanOfTheTwoMiddles) {
    const struct {
        std::vector<double> values;
        double median;
    } cases[] = {
        {{7}, 7}, {{3, 1, 2}, 2}, {{4, 1, 3, 2}, 2.5}, {{10, 1}, 5.5}, {{5, 5, 1, 9, 9}, 5},
    };
    for (const auto& each : cases) EXPECT_DOUBLE_EQ(ostrel::bench::median_of(each.values), each.median);
}

std::size_t fields(const std::string& line) { return static_cast<std::size_t>(std::count(line.begin(), line.end(), ',')) + 1; }

TEST(FigureCsv, ARowHasTheHeadersColumnsWithOrWithoutLatencies) {
    ostrel::bench::figure_row with{"e2e", "read_qd1", 4, "ours", 2, 1234.567, 300.5, 320.25, 55.126,
                                  10.0, 20.0, 30.0, 40.5};
    ostrel::bench::figure_row without{"iscsi", "write_qd32", 16, "tgtd", 0, 9000, 500, 600, 70, {}, {}, {}, {}};
    EXPECT_EQ(ostrel::bench::figure_line(with),
              "e2e,read_qd1,4,ours,2,1234.57,300.50,320.25,55.13,10.00,20.00,30.00,40.50");
    EXPECT_EQ(ostrel::bench::figure_line(without), "iscsi,write_qd32,16,tgtd,0,9000.00,500.00,600.00,70.00,,,,");
    const std::string header = ostrel::bench::figure_header;
    EXPECT_EQ(fields(ostrel::bench::figure_line(with)), fields(header));
    EXPECT_EQ(fields(ostrel::bench::figure_line(without)), fields(header));
}

TEST(FigureCsv, TheLatencyFileSitsBesideTheFigures) {
    const struct {
        const char* csv;
        const char* latency;
    } cases[] = {
        {"out.csv", "out.latency.csv"},
        {"/tmp/run.csv", "/tmp/run.latency.csv"},
        {"figures", "figures.latency.csv"},
        {"a.csv.d/x", "a.csv.d/x.latency.csv"},
        {"b.CSV", "b.CSV.latency.csv"},
    };
    for (const auto& each : cases) EXPECT_EQ(ostrel::bench::latency_file_of(each.csv), each.latency) << each.csv;
}

TEST(LatencyCdf, PointsRiseToTheLargestAndKeepTheTail) {
    std::vector<double> sorted;
    for (int i = 1; i <= 1000; ++i) sorted.push_back(i);
    const std::vector<ostrel::bench::cdf_point> cdf = ostrel::bench::cdf_of(sorted, 10);
    ASSERT_FALSE(cdf.empty());
    const auto at = [&](double fraction) {
        for (const auto& point : cdf)
            if (point.fraction == fraction) return point.latency_us;
        ADD_FAILURE() << "no point at " << fraction;
        return -1.0;
    };
    EXPECT_EQ(at(0.1), 100);
    EXPECT_EQ(at(0.5), 500);
    EXPECT_EQ(at(0.99), 990);
    EXPECT_EQ(at(0.995), 995);
    EXPECT_EQ(at(0.999), 999);
    EXPECT_EQ(cdf.back().fraction, 1.0);
    EXPECT_EQ(cdf.back().latency_us, 1000);
    for (std::size_t i = 1; i < cdf.size(); ++i) {
        EXPECT_GT(cdf[i].fraction, cdf[i - 1].fraction);
        EXPECT_GE(cdf[i].latency_us, cdf[i - 1].latency_us);
    }
}

TEST(LatencyCdf, FewLatenciesGiveNoPointBeyondThem) {
    const std::vector<double> one{42};
    for (const auto& point : ostrel::bench::cdf_of(one)) EXPECT_EQ(point.latency_us, 42);
    const std::vector<double> three{1, 2, 3};
    const auto cdf = ostrel::bench::cdf_of(three, 100);
    EXPECT_EQ(cdf.front().latency_us, 1);  // 1 % of three commands: the first
    EXPECT_EQ(cdf.back().latency_us, 3);
}

}  // namespace
