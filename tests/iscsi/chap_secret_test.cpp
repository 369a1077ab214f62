// Where the CHAP secret may come from: a file only its owner (and at most
// its group, for reading) can get at, or an environment variable; never a
// secret too short to survive a recorded exchange.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "iscsi/chap.h"

namespace ostrel::iscsi::testing {

namespace {

using ostrel::iscsi::read_chap_secret_environment;
using ostrel::iscsi::read_chap_secret_file;

class secret_file {
public:
    secret_file(const std::string& text, mode_t mode) {
        char name[] = "/tmp/ostrel-chap-secret-XXXXXX";
        int fd = ::mkstemp(name);
        EXPECT_GE(fd, 0);
        ::close(fd);
        path_ = name;
        std::ofstream(path_) << text;
        EXPECT_EQ(::chmod(path_.c_str(), mode), 0);
    }
    ~secret_file() { ::unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

constexpr const char* twelve = "twelve-bytes";  // exactly the shortest allowed

struct file_case {
    const char* name;
    const char* text;
    mode_t mode;
    bool taken;
};

class chap_secret_files : public ::testing::TestWithParam<file_case> {};

TEST_P(chap_secret_files, are_taken_only_when_private_and_long_enough) {
    const file_case& c = GetParam();
    secret_file file(c.text, c.mode);
    if (c.taken) {
        EXPECT_EQ(read_chap_secret_file(file.path()), std::string(c.text).substr(0, std::string(c.text).find('\n')));
        return;
    }
    try {
        read_chap_secret_file(file.path());
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(file.path()), std::string::npos) << what;  // names the source
        EXPECT_EQ(what.find("bytes-secret"), std::string::npos) << what;  // never the secret
    }
}

INSTANTIATE_TEST_SUITE_P(
    by_mode_and_length, chap_secret_files,
    ::testing::Values(file_case{"owner_only", "a-sixteen-bytes-secret\n", 0600, true},
                    file_case{"owner_read_only", "a-sixteen-bytes-secret\n", 0400, true},
                    file_case{"group_may_read", "a-sixteen-bytes-secret\n", 0640, true},
                    file_case{"twelve_bytes_is_enough", twelve, 0600, true},
                    file_case{"first_line_only", "a-sixteen-bytes-secret\nrest\n", 0600, true},
                    file_case{"others_may_read", "a-sixteen-bytes-secret\n", 0644, false},
                    file_case{"others_may_write", "a-sixteen-bytes-secret\n", 0602, false},
                    file_case{"group_may_write", "a-sixteen-bytes-secret\n", 0660, false},
                    file_case{"eleven_bytes", "elevenbytes\n", 0600, false},
                    file_case{"empty", "\n", 0600, false}),
    [](const ::testing::TestParamInfo<file_case>& info) { return info.param.name; });

TEST(chap_secret_environment, takes_a_long_enough_secret_and_refuses_a_short_one) {
    ::setenv("OSTREL_CHAP_SECRET_TEST", twelve, 1);
    EXPECT_EQ(read_chap_secret_environment("OSTREL_CHAP_SECRET_TEST"), twelve);
    ::setenv("OSTREL_CHAP_SECRET_TEST", "short-bytes", 1);
    try {
        read_chap_secret_environment("OSTREL_CHAP_SECRET_TEST");
        ADD_FAILURE() << "an 11-byte secret was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).find("short-bytes"), std::string::npos) << e.what();
    }
    ::unsetenv("OSTREL_CHAP_SECRET_TEST");
}

}  // namespace

}  // namespace ostrel::iscsi::testing
