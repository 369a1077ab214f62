// The front end against libiscsi's command-line tools, as a user would run
// them: each gets the portal of the test's own port explicitly.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

#include "tests/iscsi/front_end_fixture.h"

namespace ostrel::iscsi::testing {
namespace {

bool tool_exists(const std::string& name) {
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"})
        if (::access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
    return false;
}

struct tool_result {
    int exit_code = -1;
    std::string output;
};

tool_result run(const std::string& command) {
    tool_result r;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buffer;
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), p)) r.output.append(buffer.data(), n);
    int status = ::pclose(p);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

class ToolsTest : public front_end_test {
protected:
    void SetUp() override {
        for (const char* tool : {"iscsi-inq", "iscsi-readcapacity16", "iscsi-ls"})
            if (!tool_exists(tool)) GTEST_SKIP() << tool << " is missing: install libiscsi-bin";
        front_end_test::SetUp();
    }
    std::string url(disk_address d) const { return "iscsi://" + portal() + "/" + name_of(d) + "/0"; }
};

TEST_F(ToolsTest, InquiryShowsTheDisk) {
    auto r = run("iscsi-inq " + url(first_disk));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("OSTREL"), std::string::npos) << r.output;
}

TEST_F(ToolsTest, ReadCapacity16ShowsSizeAndBlockLength) {
    auto r = run("iscsi-readcapacity16 " + url(first_disk));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("RETURNED LOGICAL BLOCK ADDRESS:65535"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("LOGICAL BLOCK LENGTH IN BYTES:4096"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Total size:268435456"), std::string::npos) << r.output;
}

TEST_F(ToolsTest, ListingFollowsTheDisks) {
    backend.add_disk({0, 5});
    auto r = run("iscsi-ls iscsi://" + portal());
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find(name_of(first_disk)), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(name_of({0, 5})), std::string::npos) << r.output;

    backend.remove_disk({0, 5});
    r = run("iscsi-ls iscsi://" + portal());
    EXPECT_EQ(r.output.find(name_of({0, 5})), std::string::npos) << r.output;
}

// libiscsi's own conformance test of DataSN: Data-Out numbered 0,0; 27;
// -1; and 1,0 must each end the write unwritten (it writes at LBA 100).
TEST_F(ToolsTest, LibiscsiDataSnConformance) {
    if (!tool_exists("iscsi-test-cu")) GTEST_SKIP() << "iscsi-test-cu is missing: install libiscsi-bin";
    auto r = run("iscsi-test-cu --dataloss -t iSCSI.iSCSIdatasn " + url(first_disk));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("asserts      4      4      4      0"), std::string::npos) << r.output;
}

TEST_F(ToolsTest, AbsentTargetFails) {
    auto r = run("iscsi-inq " + url({0, 12}));
    EXPECT_NE(r.exit_code, 0) << r.output;
}

}  // namespace
}  // namespace ostrel::iscsi::testing
