// kelvad's start-up failures as a user meets them: one line after the
// banner, exit code 1, and nothing created that should not be.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/e2e/kelvad_fixture.h"

namespace ostrel::e2e::testing {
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

// The start-up failures of the platform calls, each forced in the child
// with the driver present: one line after the banner, exit code 1, nothing
// on standard error, no folder made and no disk attached.
TEST_F(startup, FailuresOfTheStartUpCallsAreReportedOnOneLine) {
    start_host();
    const std::string admin_line = "error: admin privileges are needed to use this program\n";
    const std::string no_driver_line = "error: driver not present\n";
    struct failure_case {
        const char* name;
        std::string faults;  // the injection, as the environment gives it
        std::string line;
    } cases[] = {
        {"the token cannot be opened", "OpenProcessToken=5", admin_line},
        {"the token cannot be queried", "GetTokenInformation=5", admin_line},
        // 0x13, CR_FAILURE: the Configuration Manager fails, the list is empty.
        {"the list size cannot be had", "CM_Get_Device_Interface_List_SizeW=19", no_driver_line},
        {"the list cannot be had", "CM_Get_Device_Interface_ListW=19", no_driver_line},
        // Whatever the HRESULT, the error is ERROR_PATH_NOT_FOUND.
        {"no application-data folder", "SHGetFolderPathW=5", "error 3: A folder of the path does not exist.\n"},
        {"no application-data folder, E_FAIL", "SHGetFolderPathW=0",
         "error 3: A folder of the path does not exist.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        spawn_options options = kelvad_environment();
        options.environment["OSTREL_FAULTS"] = c.faults;
        options.stderr_path = dir / "stderr";
        run_result run = run_to_end(KELVAD_PROGRAM, {}, options);
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.output, banner + c.line);
        EXPECT_EQ(run.errors, "");
        EXPECT_FALSE(exists(data_home + "/ostrel"));
    }
    EXPECT_TRUE(host->arrivals(0).empty());
}

// Windows refuses an administrator write access to a read-only file, so
// kelvad reports its image as refused, even to root, and serves nothing.
TEST_F(startup, AReadOnlyImageIsRefused) {
    start_host();
    const std::string image = dir / "read-only.img";
    std::ofstream(image) << "kept";
    ASSERT_EQ(chmod(image.c_str(), 0444), 0);
    auto kelvad = start_kelvad({image});
    if (!kelvad->wait_for_output("error")) {
        ADD_FAILURE() << "kelvad opened the read-only image and served it";
        kelvad->signal(SIGINT);
    }
    EXPECT_EQ(kelvad->wait_exit(), 1);
    EXPECT_EQ(kelvad->output(), banner + "error 5: Access was refused.\n");
    EXPECT_TRUE(read_file(image) == "kept") << "the image was changed";
    EXPECT_TRUE(host->arrivals(0).empty());
}

// Output that nobody reads changes neither what kelvad does nor its exit
// code: a failure still ends with 1, and a served disk still ends with 0
// after an orderly shutdown, rather than with SIGPIPE.
TEST_F(startup, OutputNobodyReadsChangesNeitherBehaviourNorExitCode) {
    spawn_options options = kelvad_environment();
    options.output_unread = true;
    EXPECT_EQ(run_to_end(KELVAD_PROGRAM, {}, options).code, 1) << "without a driver";

    start_host();
    auto kelvad = start_kelvad({dir / "disk.img"}, options);
    ASSERT_TRUE(host->wait_for_disk(0, 0, true));
    kelvad->signal(SIGINT);
    EXPECT_EQ(kelvad->wait_exit(), 0) << "after serving";
    EXPECT_TRUE(host->wait_for_disk(0, 0, false));
}

}  // namespace
}  // namespace ostrel::e2e::testing
