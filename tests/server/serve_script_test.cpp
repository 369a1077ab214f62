// tools/serve as a new user meets it before anything is built: --help,
// bad arguments, and an image of another size refused (kelvad would resize
// it, and a larger one would lose its end).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/e2e/child_process.h"

namespace ostrel::server::testing {

namespace e2e = ostrel::e2e::testing;

namespace {

const std::string serve_script = std::string(OSTREL_SOURCE_DIR) + "/tools/serve";

e2e::run_result serve(const e2e::temp_dir& dir, const std::vector<std::string>& arguments) {
    std::vector<std::string> line{serve_script};
    line.insert(line.end(), arguments.begin(), arguments.end());
    e2e::spawn_options options;
    options.stderr_path = dir / "serve.err";
    // Its default image lives under XDG_DATA_HOME: keep it in the test's folder.
    options.environment = {{"XDG_DATA_HOME", dir / "data"}};
    return e2e::run_to_end("/bin/bash", line, options);
}

void make_sparse(const std::string& path, std::uintmax_t size) {
    { std::ofstream(path, std::ios::binary); }
    std::filesystem::resize_file(path, size);
}

TEST(ServeScript, HelpAndMisuse) {
    e2e::temp_dir dir;
    e2e::run_result help = serve(dir, {"--help"});
    EXPECT_EQ(help.code, 0);
    for (const char* named : {"usage: tools/serve", "--image PATH", "--resize", "--no-iscsi", "OSTREL_JOBS"})
        EXPECT_NE(help.output.find(named), std::string::npos) << named;

    struct row {
        std::vector<std::string> arguments;
        const char* says;
    } rows[] = {
        {{"--frobnicate"}, "unknown argument --frobnicate"},
        {{"--image"}, "--image needs a path"},
    };
    for (const auto& r : rows) {
        e2e::run_result run = serve(dir, r.arguments);
        EXPECT_EQ(run.code, 2) << ::testing::PrintToString(r.arguments);
        EXPECT_NE(run.errors.find(r.says), std::string::npos) << run.errors;
        EXPECT_NE(run.errors.find("usage: tools/serve"), std::string::npos) << run.errors;
    }
}

TEST(ServeScript, AnImageOfAnotherSizeIsRefusedAndLeftAlone) {
    e2e::temp_dir dir;
    struct row {
        const char* what;
        std::string path;
        std::uintmax_t size;
        std::vector<std::string> arguments;
    } rows[] = {
        {"1 GiB, given", dir / "big.img", std::uintmax_t{1} << 30, {"--image", dir / "big.img"}},
        {"one block, given", dir / "small.img", 4096, {"--image", dir / "small.img", "--no-iscsi"}},
        {"kelvad's default, too large", dir / "data/ostrel/vdisk.dat", 268435456 + 4096, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::filesystem::create_directories(std::filesystem::path(r.path).parent_path());
        make_sparse(r.path, r.size);
        e2e::run_result run = serve(dir, r.arguments);
        EXPECT_EQ(run.code, 1);
        EXPECT_NE(run.errors.find("refusing " + r.path + ": it is " + std::to_string(r.size) + " bytes"),
                  std::string::npos)
            << run.errors;
        EXPECT_NE(run.errors.find("--resize"), std::string::npos) << run.errors;
        EXPECT_EQ(run.output.find("building"), std::string::npos) << "refused before building: " << run.output;
        EXPECT_EQ(std::filesystem::file_size(r.path), r.size);
    }
}

}  // namespace

}  // namespace ostrel::server::testing
