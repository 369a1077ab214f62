#include "tests/server/iscsi_front_end/ram_disk_program.h"

#include <stdexcept>

namespace ostrel::iscsi::testing {

namespace protocol = ostrel_protocol;

ram_disk_program::ram_disk_program(ostrel::port::port_host& host, ostrel::port::adapter_id adapter)
    : channel_(host, adapter) {
    attach_status_ = channel_.attach();
    if (attach_status_ == STATUS_SUCCESS) server_ = std::thread([this] { serve(); });
}

ram_disk_program::~ram_disk_program() {
    if (!detached_) detach();
    channel_.close();
}

void ram_disk_program::stop_serving() {
    // A fetch the driver fails (the client has ended) ends the serving loop.
    if (server_.joinable()) server_.join();
}

void ram_disk_program::detach() {
    detached_ = true;
    channel_.detach();
    stop_serving();
}

void ram_disk_program::close() {
    detached_ = true;
    channel_.close();
    stop_serving();
}

void ram_disk_program::serve() {
    try {
        serve_commands();
    } catch (const std::invalid_argument&) {
        // The handle was closed under the loop: the program has ended.
    }
}

void ram_disk_program::serve_commands() {
    for (;;) {
        // No time limit: the fetch waits until a command comes or the
        // client ends, as kelvad's does.
        ostrel::port::service_ticket reply = channel_.start_fetch(max_cdb);
        ostrel::driver::testing::fetched fetched = ostrel::driver::testing::parse_fetch(reply.wait());
        if (fetched.status != STATUS_SUCCESS) return;
        program_command command{fetched.header, fetched.cdb, {}};
        if (command.header.data_out_length) {
            auto data = channel_.read_data(command.header.tag, static_cast<ULONG>(command.header.data_out_length));
            if (data.status != STATUS_SUCCESS) continue;  // the command was ended meanwhile
            command.data_out = std::move(data.output);
        }
        bool hold;
        {
            std::lock_guard lock(mutex_);
            seen_.push_back(command);
            hold = hold_;
            if (hold) held_.push_back(command);
        }
        changed_.notify_all();
        if (!hold) answer(command);
    }
}

void ram_disk_program::answer(const program_command& command) {
    answer_rule rule;
    {
        std::lock_guard lock(mutex_);
        rule = rule_;
    }
    std::optional<ostrel::driver::testing::completion> ruled = rule ? rule(command) : std::nullopt;
    ostrel::driver::testing::completion reply;
    if (ruled) {
        reply = std::move(*ruled);
    } else {
        scsi_result r;
        {
            std::lock_guard lock(disk_mutex_);
            r = run_ram_disk_command(command.cdb, command.data_out,
                                     static_cast<std::uint32_t>(command.header.data_in_length), disk_.bytes());
        }
        reply.scsi_status = r.scsi_status;
        reply.data_in = std::move(r.data_in);
        reply.sense = std::move(r.sense);
        // A write's residual is what the disk did not take.
        reply.data_out_length = command.data_out.size() - (command.data_out.empty() ? 0 : r.residual);
    }
    reply.tag = command.header.tag;
    // STATUS_NOT_FOUND when the driver has ended the command already; the
    // port throws once the handle is closed.
    try {
        channel_.complete(reply);
    } catch (const std::invalid_argument&) {
    }
}

void ram_disk_program::set_rule(answer_rule rule) {
    std::lock_guard lock(mutex_);
    rule_ = std::move(rule);
}

void ram_disk_program::hold_commands(bool on) {
    std::lock_guard lock(mutex_);
    hold_ = on;
}

bool ram_disk_program::wait_for_held(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return held_.size() >= n; });
}

std::size_t ram_disk_program::held_count() {
    std::lock_guard lock(mutex_);
    return held_.size();
}

void ram_disk_program::release_held() {
    std::vector<program_command> held;
    {
        std::lock_guard lock(mutex_);
        held.swap(held_);
    }
    for (const auto& command : held) answer(command);
}

std::vector<program_command> ram_disk_program::commands_seen() {
    std::lock_guard lock(mutex_);
    return seen_;
}

std::vector<std::uint8_t> ram_disk_program::read_back(std::uint64_t lba, std::uint32_t blocks) const {
    std::lock_guard lock(disk_mutex_);
    const std::uint8_t* at = disk_.bytes() + lba * ram_disk_block_size;
    return {at, at + std::size_t{blocks} * ram_disk_block_size};
}

}  // namespace ostrel::iscsi::testing
