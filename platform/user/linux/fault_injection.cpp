#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "platform/user/linux/fault_point.h"

namespace ostrel::user {
namespace {

constexpr std::size_t call_count = static_cast<std::size_t>(ostrel::user::fault::call::IoRing) + 1;

// The names OSTREL_FAULTS uses, in the order of fault::call.
constexpr std::array<std::string_view, call_count> call_names = {
    "CreateFileW",
    "CloseHandle",
    "CreateEventW",
    "DeviceIoControl",
    "SetFilePointerEx",
    "SetEndOfFile",
    "SetThreadPriority",
    "ReadFileEx",
    "WriteFileEx",
    "ReadCompletion",
    "WriteCompletion",
    "DirectIo",
    "SHGetFolderPathW",
    "OpenProcessToken",
    "GetTokenInformation",
    "FormatMessageA",
    "CreateDirectoryW",
    "CM_Get_Device_Interface_List_SizeW",
    "CM_Get_Device_Interface_ListW",
    "IoRing",
};

struct injection {
    bool armed = false;
    DWORD error = 0;
    unsigned times = 0;
    unsigned skip = 0;
    unsigned fired = 0;
};

struct registry {
    std::mutex lock;
    std::array<injection, call_count> table;
    // Number of armed injections: lets every call skip the lock while none is.
    std::atomic<unsigned> armed{0};

    void arm(ostrel::user::fault::call which, DWORD error, unsigned times, unsigned skip) {
        std::lock_guard guard(lock);
        injection& slot = table[static_cast<std::size_t>(which)];
        if (!slot.armed) armed.fetch_add(1, std::memory_order_relaxed);
        slot = {true, error, times, skip, 0};
    }

    void disarm(injection& slot) {
        if (slot.armed) armed.fetch_sub(1, std::memory_order_relaxed);
        slot.armed = false;
    }
};

bool parse_unsigned(std::string_view text, unsigned& value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// OSTREL_FAULTS: name=error[:times[:skip]], separated by commas. A malformed
// entry is a test bug: it is reported and ends the process.
void arm_from_environment(registry& faults) {
    const char* armed_faults = std::getenv("OSTREL_FAULTS");
    if (armed_faults == nullptr) return;
    std::string_view rest = armed_faults;
    while (!rest.empty()) {
        std::string_view entry = rest.substr(0, rest.find(','));
        rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
        if (entry.empty()) continue;
        auto equals = entry.find('=');
        std::string_view name = entry.substr(0, equals);
        std::string_view numbers = equals == std::string_view::npos ? "" : entry.substr(equals + 1);
        unsigned values[3] = {0, 1, 0};  // error, times, skip
        bool ok = equals != std::string_view::npos;
        for (int i = 0; ok && i < 3 && !numbers.empty(); ++i) {
            std::string_view number = numbers.substr(0, numbers.find(':'));
            numbers.remove_prefix(std::min(numbers.size(), number.size() + 1));
            ok = parse_unsigned(number, values[i]);
        }
        std::size_t index = 0;
        while (index < call_count && call_names[index] != name) ++index;
        if (!ok || index == call_count) {
            std::fprintf(stderr, "OSTREL_FAULTS: cannot parse \"%.*s\"\n", static_cast<int>(entry.size()),
                         entry.data());
            std::abort();
        }
        faults.arm(static_cast<ostrel::user::fault::call>(index), values[0], values[1] == 0 ? ostrel::user::fault::always : values[1], values[2]);
    }
}

registry& faults() {
    static registry* instance = [] {
        auto* created = new registry;  // never destroyed: calls may come during exit
        arm_from_environment(*created);
        return created;
    }();
    return *instance;
}

}  // namespace

std::optional<DWORD> injected_fault(ostrel::user::fault::call which) noexcept {
    registry& all = faults();
    if (all.armed.load(std::memory_order_relaxed) == 0) return std::nullopt;
    std::lock_guard guard(all.lock);
    injection& slot = all.table[static_cast<std::size_t>(which)];
    if (!slot.armed) return std::nullopt;
    if (slot.skip > 0) {
        --slot.skip;
        return std::nullopt;
    }
    DWORD error = slot.error;
    ++slot.fired;
    if (slot.times != ostrel::user::fault::always && --slot.times == 0) all.disarm(slot);
    return error;
}

}  // namespace ostrel::user

namespace ostrel::user::fault {

bool supported() noexcept {
    return true;
}

bool inject(call which, DWORD error, unsigned times, unsigned skip) noexcept {
    if (times == 0) {
        clear(which);
        return true;
    }
    ostrel::user::faults().arm(which, error, times, skip);
    return true;
}

void clear(call which) noexcept {
    auto& all = ostrel::user::faults();
    std::lock_guard guard(all.lock);
    all.disarm(all.table[static_cast<std::size_t>(which)]);
}

void clear_all() noexcept {
    auto& all = ostrel::user::faults();
    std::lock_guard guard(all.lock);
    for (auto& slot : all.table) all.disarm(slot);
}

unsigned fired(call which) noexcept {
    auto& all = ostrel::user::faults();
    std::lock_guard guard(all.lock);
    return all.table[static_cast<std::size_t>(which)].fired;
}

}  // namespace ostrel::user::fault
