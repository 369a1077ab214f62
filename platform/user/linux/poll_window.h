// Whether a thread should poll before it sleeps: only where polling has
// lately paid, that is where what it waits for has often enough come
// within the polling window. Polling for something that takes longer (a disk read of a
// few hundred microseconds, the next command at depth 1) costs the whole
// window in CPU and gains nothing, and on a busy machine it takes the CPU
// from the very threads that would answer.
//
// Only polls are counted, never sleeps: how long a sleep lasted says little,
// since it includes the wake-up, which costs more than what polling saves.
#pragma once

namespace ostrel::user {

class poll_window {
public:
    // A kind of block that stopped polling still polls now and then, so
    // that it sees answers become quick again.
    static constexpr unsigned probe_interval = 16;

    // `two_cpus`: the process may run on two CPUs only, where a poll in
    // vain takes the CPU that the answering side (or the host's caller)
    // needs: there polling has to be answered one time in two to stay.
    explicit poll_window(bool two_cpus = false) : enough_(two_cpus ? whole / 2 : whole / 4) {}

    bool worth_polling() {
        if (paid_ >= enough_) return true;
        return ++skipped_ % probe_interval == 0;
    }

    // How a poll ended: what the thread waited for came while it polled, or
    // the window passed first. A probe that is answered brings polling back
    // at once; the polls after it tell whether it stays.
    void note_poll(bool answered) {
        if (answered && paid_ < enough_)
            paid_ = enough_;
        else
            paid_ += ((answered ? whole : 0) - paid_) / weight_of_history;
    }

private:
    // The share of recent polls that were answered, in parts of `whole`.
    // With CPUs to spare a poll never delays an answer, it only costs CPU,
    // and one answered saves a wake-up on both sides: polling stays while
    // one poll in four (`enough_`) is answered, and stops where almost none
    // are.
    static constexpr int whole = 1 << 12;
    static constexpr int weight_of_history = 8;

    int enough_;
    int paid_ = whole;  // a thread starts out polling
    unsigned skipped_ = 0;
};

}  // namespace ostrel::user
