#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bench/common/sweep_options.h"

namespace {

// A command line the test can hand over as argc/argv and look at after.
struct command_line {
    std::vector<std::string> words;
    std::vector<char*> argv;
    int argc = 0;

    explicit command_line(std::vector<std::string> arguments) : words(std::move(arguments)) {
        words.insert(words.begin(), "bench");
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        argc = static_cast<int>(words.size());
    }
    std::vector<std::string> left() const {
        std::vector<std::string> rest;
        for (int i = 1; i < argc; ++i) rest.emplace_back(argv[static_cast<std::size_t>(i)]);
        return rest;
    }
};

struct accepted_case {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<unsigned> disks;
    unsigned repeat;
    std::string csv;
    std::vector<std::string> left;  // what the benchmark library still gets
};

TEST(SweepOptions, TakesItsOwnOptionsAndLeavesTheRestInOrder) {
    const accepted_case cases[] = {
        {"none", {}, {}, ostrel::bench::default_repeats, "", {}},
        {"sweep", {"--disks", "1,2,4,8,16"}, {1, 2, 4, 8, 16}, ostrel::bench::default_repeats, "", {}},
        {"equals forms", {"--disks=4", "--repeat=5", "--csv=out.csv"}, {4}, 5, "out.csv", {}},
        {"mixed with the library's",
         {"--benchmark_filter=read", "--disks", "16", "--repeat", "1", "--benchmark_min_time=1", "--csv", "f.csv"},
         {16},
         1,
         "f.csv",
         {"--benchmark_filter=read", "--benchmark_min_time=1"}},
        {"order kept, repeats of a count kept", {"--disks", "4,1,4"}, {4, 1, 4}, ostrel::bench::default_repeats, "",
         {}},
        {"a later --disks replaces", {"--disks", "2", "--disks", "3"}, {3}, ostrel::bench::default_repeats, "", {}},
    };
    for (const accepted_case& each : cases) {
        SCOPED_TRACE(each.name);
        command_line line(each.arguments);
        const ostrel::bench::sweep_options options = ostrel::bench::take_sweep_options(line.argc, line.argv.data());
        EXPECT_EQ(options.error, "");
        EXPECT_EQ(options.disks, each.disks);
        EXPECT_EQ(options.repeat, each.repeat);
        EXPECT_EQ(options.csv, each.csv);
        EXPECT_EQ(line.left(), each.left);
        EXPECT_EQ(line.argv[static_cast<std::size_t>(line.argc)], nullptr);
    }
}

struct refused_case {
    std::vector<std::string> arguments;
    const char* error_mentions;
};

TEST(SweepOptions, RefusesMalformedCountsWithAReason) {
    const refused_case cases[] = {
        {{"--disks", "0"}, "\"0\""},
        {{"--disks", "17"}, "\"17\""},
        {{"--disks", "1,,2"}, "\"\""},
        {{"--disks", "1,2,"}, "\"\""},
        {{"--disks", "2x"}, "\"2x\""},
        {{"--disks", "-1"}, "\"-1\""},
        {{"--disks", ""}, "--disks"},
        {{"--disks="}, "--disks"},
        {{"--disks"}, "--disks wants a value"},
        {{"--repeat", "0"}, "--repeat"},
        {{"--repeat", "three"}, "--repeat"},
        {{"--disks", "2", "--repeat"}, "--repeat wants a value"},
    };
    for (const refused_case& each : cases) {
        SCOPED_TRACE(each.arguments.back());
        command_line line(each.arguments);
        const ostrel::bench::sweep_options options = ostrel::bench::take_sweep_options(line.argc, line.argv.data());
        EXPECT_NE(options.error.find(each.error_mentions), std::string::npos) << options.error;
        EXPECT_EQ(line.left(), std::vector<std::string>{});
    }
}

}  // namespace
