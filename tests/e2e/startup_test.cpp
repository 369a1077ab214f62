// kelvad's start-up failures as a user meets them: one line after the
// banner, exit code 1, and nothing created that should not be.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/e2e/kelvad_fixture.h"

namespace e2e {
namespace {

bool exists(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

using startup = kelvad_test;

TEST_F(startup, WithoutPrivilegesItSaysSoAndCreatesNothing) {
    auto account = unprivileged_account();
    if (!account || geteuid() != 0) GTEST_SKIP() << "needs root and an unprivileged account to run kelvad as";
    start_host();  // present, but never looked for
    spawn_options options = kelvad_environment();
    options.user = account->first;
    options.group = account->second;
    run_result run = run_to_end(runnable_copy(dir, KELVAD_PROGRAM), {}, options);
    ASSERT_LT(run.code, 126) << "the unprivileged account could not start kelvad";
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.output, banner + "error: admin privileges are needed to use this program\n");
    EXPECT_FALSE(exists(data_home + "/ostrel"));
}

TEST_F(startup, WithoutAHostTheDriverIsNotPresent) {
    run_result run = run_to_end(KELVAD_PROGRAM, {}, kelvad_environment());
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.output, banner + "error: driver not present\n");
    EXPECT_FALSE(exists(data_home + "/ostrel"));
}

TEST_F(startup, APlainFileWhereTheDataFolderGoesFailsTheFolderCreation) {
    start_host();
    ASSERT_EQ(mkdir(data_home.c_str(), 0755), 0);
    std::ofstream(data_home + "/ostrel") << "not a folder";
    run_result run = run_to_end(KELVAD_PROGRAM, {}, kelvad_environment());
    EXPECT_EQ(run.code, 1);
    // ERROR_ALREADY_EXISTS (183), in its system text.
    EXPECT_EQ(run.output, banner + "error: create_directory: Something of that name exists already.: \"" + data_home +
                              "/ostrel\"\n");
    EXPECT_TRUE(host->arrivals(0).empty());
}

TEST_F(startup, WithoutAnArgumentTheDefaultImageIsCreatedInTheDataFolder) {
    start_host();
    ASSERT_EQ(mkdir(data_home.c_str(), 0755), 0);
    auto kelvad = start_kelvad();
    ASSERT_TRUE(kelvad->wait_for_output(banner));
    ASSERT_TRUE(host->wait_for_disk(0, 0, true));
    EXPECT_TRUE(exists(data_home + "/ostrel/vdisk.dat"));
    kelvad->signal(SIGINT);
    EXPECT_EQ(kelvad->wait_exit(), 0);
}

TEST_F(startup, AnImageInAFolderThatDoesNotExistIsReportedAndNoFolderIsMade) {
    start_host();
    const std::string missing = dir / "missing";
    run_result run = run_to_end(KELVAD_PROGRAM, {missing + "/disk.img"}, kelvad_environment());
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.output, banner + "error 3: A folder of the path does not exist.\n");
    EXPECT_FALSE(exists(missing));
    EXPECT_TRUE(host->arrivals(0).empty());
}

}  // namespace
}  // namespace e2e
