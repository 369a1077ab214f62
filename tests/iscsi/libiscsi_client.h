// A real initiator for the tests: libiscsi's C API with owners for its
// contexts and tasks, a login with chosen session settings, SendTargets
// discovery, its event loop run until a condition holds, and block reads and
// writes of 4096-byte blocks.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

namespace ostrel::iscsi::testing {

inline constexpr const char* initiator_name = "iqn.2026-12.local.test:libiscsi";
inline constexpr std::uint32_t initiator_block = 4096;

struct context_closer {
    void operator()(iscsi_context* c) const {
        if (iscsi_is_logged_in(c)) iscsi_logout_sync(c);
        iscsi_destroy_context(c);
    }
};
using context = std::unique_ptr<iscsi_context, context_closer>;

struct task_freer {
    void operator()(scsi_task* t) const { scsi_free_scsi_task(t); }
};
using task_ptr = std::unique_ptr<scsi_task, task_freer>;

struct session_settings {
    iscsi_immediate_data immediate = ISCSI_IMMEDIATE_DATA_YES;
    iscsi_initial_r2t initial_r2t = ISCSI_INITIAL_R2T_NO;
    iscsi_header_digest digest = ISCSI_HEADER_DIGEST_NONE;
    const char* user = nullptr;
    const char* secret = nullptr;
};

// A transfer mode of the data tests: the session settings it logs in with.
struct transfer_mode {
    const char* name;
    session_settings settings;
};
inline void PrintTo(const transfer_mode& m, std::ostream* os) { *os << m.name; }

// What the asynchronous reads of a test came back with, in order.
struct read_outcome {
    int done = 0;
    std::vector<int> statuses;
    std::vector<std::size_t> sizes;
    std::vector<std::vector<std::uint8_t>> data;
};

// libiscsi's callback for a read task started with a read_outcome.
inline void on_read(iscsi_context*, int status, void* task, void* outcome) {
    auto* o = static_cast<read_outcome*>(outcome);
    auto* t = static_cast<scsi_task*>(task);
    ++o->done;
    o->statuses.push_back(status);
    o->sizes.push_back(static_cast<std::size_t>(t->datain.size));
    o->data.emplace_back(t->datain.data, t->datain.data + t->datain.size);
    scsi_free_scsi_task(t);
}

// The answer to a task-management request.
struct tmf_outcome {
    bool done = false;
    int status = -1;
    std::uint32_t response = 0xdead;  // the iSCSI response, when status is GOOD
};

inline void on_tmf(iscsi_context*, int status, void* data, void* outcome) {
    auto* o = static_cast<tmf_outcome*>(outcome);
    o->done = true;
    o->status = status;
    if (status == SCSI_STATUS_GOOD && data) o->response = *static_cast<std::uint32_t*>(data);
}

// Bytes that differ from block to block and from seed to seed.
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return v;
}

inline context new_context(const std::string& target, const session_settings& s = {}) {
    context c(iscsi_create_context(initiator_name));
    EXPECT_TRUE(c);
    iscsi_set_targetname(c.get(), target.c_str());
    iscsi_set_session_type(c.get(), ISCSI_SESSION_NORMAL);
    iscsi_set_header_digest(c.get(), s.digest);
    iscsi_set_immediate_data(c.get(), s.immediate);
    iscsi_set_initial_r2t(c.get(), s.initial_r2t);
    iscsi_set_timeout(c.get(), 30);  // a hang fails the test instead of stopping it
    iscsi_set_noautoreconnect(c.get(), 1);
    if (s.user) iscsi_set_initiator_username_pwd(c.get(), s.user, s.secret);
    return c;
}

// A session in full feature phase, or null (and a failure).
inline context connect(const std::string& portal, const std::string& target, const session_settings& s = {}) {
    auto c = new_context(target, s);
    int rc = iscsi_full_connect_sync(c.get(), portal.c_str(), 0);
    EXPECT_EQ(rc, 0) << iscsi_get_error(c.get());
    return rc == 0 ? std::move(c) : nullptr;
}

// The target names that SendTargets lists; each must name this portal.
inline std::vector<std::string> discover(const std::string& portal) {
    context c(iscsi_create_context(initiator_name));
    iscsi_set_session_type(c.get(), ISCSI_SESSION_DISCOVERY);
    std::vector<std::string> names;
    if (iscsi_connect_sync(c.get(), portal.c_str()) != 0 || iscsi_login_sync(c.get()) != 0) {
        ADD_FAILURE() << "discovery login: " << iscsi_get_error(c.get());
        return names;
    }
    iscsi_discovery_address* list = iscsi_discovery_sync(c.get());
    for (auto* a = list; a; a = a->next) {
        names.emplace_back(a->target_name);
        EXPECT_TRUE(a->portals) << a->target_name;
        if (a->portals) {
            EXPECT_EQ(std::string(a->portals->portal), portal + ",1");
        }
    }
    if (list) iscsi_free_discovery_data(c.get(), list);
    return names;
}

// Runs libiscsi's event loop until done() or the limit.
inline bool pump(iscsi_context* c, const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        pollfd pfd{iscsi_get_fd(c), static_cast<short>(iscsi_which_events(c)), 0};
        if (pfd.fd < 0) return done();
        if (::poll(&pfd, 1, 100) < 0) return false;
        if (iscsi_service(c, pfd.revents) < 0) return done();
    }
    return true;
}

// True when the target ends the connection within the limit.
inline bool wait_closed(iscsi_context* c, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{iscsi_get_fd(c), static_cast<short>(iscsi_which_events(c) | POLLIN), 0};
        if (pfd.fd < 0) return true;
        if (::poll(&pfd, 1, 100) < 0) return false;
        if ((pfd.revents & (POLLHUP | POLLERR)) || iscsi_service(c, pfd.revents) < 0) return true;
    }
    return false;
}

inline void write_blocks(iscsi_context* c, std::uint64_t lba, const std::vector<std::uint8_t>& data) {
    task_ptr t(iscsi_write16_sync(c, 0, lba, const_cast<std::uint8_t*>(data.data()),
                                  static_cast<std::uint32_t>(data.size()), initiator_block, 0, 0, 0, 0, 0));
    ASSERT_TRUE(t) << iscsi_get_error(c);
    EXPECT_EQ(t->status, SCSI_STATUS_GOOD) << "write at " << lba;
}

inline std::vector<std::uint8_t> read_blocks(iscsi_context* c, std::uint64_t lba, std::uint32_t blocks) {
    task_ptr t(iscsi_read16_sync(c, 0, lba, blocks * initiator_block, initiator_block, 0, 0, 0, 0, 0));
    if (!t) {
        ADD_FAILURE() << iscsi_get_error(c);
        return {};
    }
    EXPECT_EQ(t->status, SCSI_STATUS_GOOD) << "read at " << lba;
    return {t->datain.data, t->datain.data + t->datain.size};
}

}  // namespace ostrel::iscsi::testing
