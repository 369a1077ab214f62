// The error report of the entry point: whatever exception ends the program
// becomes one line on the output and exit status 1.
#pragma once

#include <exception>
#include <ostream>

#include "shell/win.h"

namespace error_report {

// The three lines, one per handler.
void write_line(std::wostream& out, const win::windows_error& error);  // "error {code}: message\n"
void write_line(std::wostream& out, const std::exception& error);      // "error: message\n"
void write_unknown_line(std::wostream& out);                           // "error occurred\n"

// Runs the program's steps and returns its exit status: 0 when they return,
// 1 after writing the line for the exception that left them. The handlers'
// order matters: a windows_error is also a standard exception and must show
// its code; every other standard exception, standard system errors included,
// shows none.
template <class Steps>
int run_reported(std::wostream& out, Steps&& steps) {
    try {
        steps();
        return 0;
    } catch (const win::windows_error& error) {
        write_line(out, error);
    } catch (const std::exception& error) {
        write_line(out, error);
    } catch (...) {
        write_unknown_line(out);
    }
    return 1;
}

}  // namespace error_report
