// The iSCSI options of ostrel-host and where the CHAP secret comes from (the
// command line as a whole: tests/server/command_line_test.cpp).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "server/front_ends.h"
#include "server/iscsi_front_end/iscsi_options.h"

namespace ostrel::server::testing {
namespace {

// The options end in the iSCSI library's target options.
using namespace ostrel::iscsi;

using ostrel::server::option_taken;
using ostrel::server::iscsi_front_end::iscsi_option_table;
using ostrel::server::iscsi_front_end::iscsi_settings;
using ostrel::server::iscsi_front_end::iscsi_settings_problem;
using ostrel::server::iscsi_front_end::to_target_options;

option_taken take_iscsi_option(std::string_view option, std::optional<std::string_view> value,
                               iscsi_settings& settings) {
    return ostrel::server::take_option(iscsi_option_table(settings), option, value);
}

TEST(CommandLine, TakesItsOwnOptions) {
    struct row {
        const char* option;
        std::optional<std::string_view> value;
        option_taken::use_kind use;
        bool value_used;
    } rows[] = {
        {"--iscsi", "127.0.0.2:3261", option_taken::taken, true},
        {"--iscsi", "any:3260", option_taken::invalid, false},
        {"--iscsi", std::nullopt, option_taken::invalid, false},
        {"--no-iscsi", "next-argument", option_taken::taken, false},
        {"--iscsi-base", "iqn.2027-01.example:disks", option_taken::taken, true},
        {"--iscsi-chap-user", "", option_taken::invalid, false},
        {"--iscsi-chap-secret", "plain", option_taken::not_mine, false},  // no such option: secrets stay off the command line
        {"--adapters", "2", option_taken::not_mine, false},
    };
    for (const auto& r : rows) {
        iscsi_settings s;
        auto out = take_iscsi_option(r.option, r.value, s);
        EXPECT_EQ(out.use, r.use) << r.option;
        EXPECT_EQ(out.value_used, r.value_used) << r.option;
        EXPECT_EQ(out.error.empty(), r.use != option_taken::invalid) << r.option;
    }
}

TEST(CommandLine, DefaultsToLoopbackAndIsSwitchedByTheOptions) {
    iscsi_settings s;
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.portal.to_string(), "127.0.0.1:3260");
    take_iscsi_option("--no-iscsi", std::nullopt, s);
    EXPECT_FALSE(s.enabled);
    take_iscsi_option("--iscsi", "[::1]:3262", s);
    EXPECT_TRUE(s.enabled);
    auto o = to_target_options(s);
    EXPECT_EQ(o.portal.to_string(), "[::1]:3262");
    EXPECT_EQ(o.base_name, "iqn.2026-12.local.ostrel");
    EXPECT_FALSE(o.chap);
}

// A portal beyond loopback without CHAP is a misuse unless unauthenticated
// logins are allowed explicitly; the front end refuses such settings too.
TEST(CommandLine, APortalBeyondLoopbackNeedsChapOrAnExplicitAllowance) {
    ::setenv("OSTREL_TEST_CL_SECRET", "a-secret-of-twelve+", 1);
    struct row {
        const char* what;
        const char* portal;
        bool chap;
        bool allowed;
        bool refused;
    } rows[] = {
        {"loopback", "127.0.0.1:3260", false, false, false},
        {"another loopback address", "127.0.0.9:3260", false, false, false},
        {"IPv6 loopback", "[::1]:3260", false, false, false},
        {"every address", "0.0.0.0:3260", false, false, true},
        {"every IPv6 address", "[::]:3260", false, false, true},
        {"every address, allowed", "0.0.0.0:3260", false, true, false},
        {"every address with CHAP", "0.0.0.0:3260", true, false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        iscsi_settings s;
        ASSERT_EQ(take_iscsi_option("--iscsi", r.portal, s).use, option_taken::taken);
        if (r.chap) {
            take_iscsi_option("--iscsi-chap-user", "alice", s);
            take_iscsi_option("--iscsi-chap-secret-env", "OSTREL_TEST_CL_SECRET", s);
        }
        if (r.allowed) {
            auto taken = take_iscsi_option("--iscsi-allow-unauthenticated", "next-argument", s);
            EXPECT_EQ(taken.use, option_taken::taken);
            EXPECT_FALSE(taken.value_used);
        }
        const std::string problem = iscsi_settings_problem(s);
        EXPECT_EQ(!problem.empty(), r.refused) << problem;
        if (r.refused) {
            EXPECT_NE(problem.find("--iscsi-allow-unauthenticated"), std::string::npos) << problem;
            EXPECT_THROW(to_target_options(s), std::runtime_error);
        } else {
            EXPECT_NO_THROW(to_target_options(s));
        }
    }
    // Off, nothing is served: nothing to refuse.
    iscsi_settings off;
    take_iscsi_option("--iscsi", "0.0.0.0:3260", off);
    take_iscsi_option("--no-iscsi", std::nullopt, off);
    EXPECT_EQ(iscsi_settings_problem(off), "");
    ::unsetenv("OSTREL_TEST_CL_SECRET");
}

TEST(CommandLine, ChapSecretFromAFileOrTheEnvironment) {
    char path[] = "/tmp/ostrel-chap-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::ofstream(path) << "file-secret-value\nsecond line is not the secret\n";
    ::setenv("OSTREL_CHAP_TEST_SECRET", "env-secret-value", 1);

    iscsi_settings from_file;
    take_iscsi_option("--iscsi-chap-user", "alice", from_file);
    take_iscsi_option("--iscsi-chap-secret-file", path, from_file);
    auto a = to_target_options(from_file);
    ASSERT_TRUE(a.chap);
    EXPECT_EQ(a.chap->user, "alice");
    EXPECT_EQ(a.chap->secret, "file-secret-value");

    iscsi_settings from_env;
    take_iscsi_option("--iscsi-chap-user", "bob", from_env);
    take_iscsi_option("--iscsi-chap-secret-env", "OSTREL_CHAP_TEST_SECRET", from_env);
    EXPECT_EQ(to_target_options(from_env).chap->secret, "env-secret-value");

    struct row {
        const char* what;
        iscsi_settings settings;
    } bad[] = {
        {"user without a secret", [] { iscsi_settings s; s.chap_user = "alice"; return s; }()},
        {"secret without a user", [&] { iscsi_settings s; s.chap_secret_file = path; return s; }()},
        {"missing file", [] { iscsi_settings s; s.chap_user = "a"; s.chap_secret_file = "/nonexistent/secret"; return s; }()},
        {"unset variable", [] { iscsi_settings s; s.chap_user = "a"; s.chap_secret_variable = "OSTREL_NO_SUCH_VARIABLE"; return s; }()},
    };
    for (auto& r : bad) {
        try {
            to_target_options(r.settings);
            ADD_FAILURE() << r.what << ": accepted";
        } catch (const std::runtime_error& e) {
            // The message names the source, never a secret.
            EXPECT_EQ(std::string(e.what()).find("secret-value"), std::string::npos) << r.what;
        }
    }
    ::unlink(path);
}

}  // namespace
}  // namespace ostrel::server::testing
