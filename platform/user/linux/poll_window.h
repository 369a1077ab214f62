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

namespace platform_user {

class poll_window {
public:
    // A kind of block that stopped polling still polls now and then, so
    // that it sees answers become quick again.
    static constexpr unsigned probe_interval = 16;

    bool worth_polling() {
        if (paid_ >= enough) return true;
        return ++skipped_ % probe_interval == 0;
    }

    // How a poll ended: what the thread waited for came while it polled, or
    // the window passed first. A probe that is answered brings polling back
    // at once; the polls after it tell whether it stays.
    void note_poll(bool answered) {
        if (answered && paid_ < enough)
            paid_ = enough;
        else
            paid_ += ((answered ? whole : 0) - paid_) / weight_of_history;
    }

private:
    // The share of recent polls that were answered, in parts of `whole`.
    // On more than one CPU a poll never delays an answer, it only costs CPU,
    // and one answered saves a wake-up on both sides: polling stays while
    // one poll in four is answered, and stops where almost none are.
    static constexpr int whole = 1 << 12;
    static constexpr int enough = whole / 4;
    static constexpr int weight_of_history = 8;

    int paid_ = whole;  // a thread starts out polling
    unsigned skipped_ = 0;
};

}  // namespace platform_user
