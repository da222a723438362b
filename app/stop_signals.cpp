/*
 * Turns the stop signals into one number for the program to poll; nothing here sets it back to 0,
 * and a later signal replaces an earlier one.
 */
#include "stop_signals.h"

#include <csignal>
#include <initializer_list>

namespace {

// Written by the handler, so only a lock-free atomic type will do.
volatile std::sig_atomic_t pending_signal = 0;

extern "C" void RecordStopSignal(int signal) {
    pending_signal = signal;
}

}  // namespace

bool InstallStopSignals() {
    struct sigaction action {};
    action.sa_handler = RecordStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    bool installed = true;
    // The call stands before `&& installed`, so a refusal of one signal does not short-circuit the
    // installation of the next.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        installed = sigaction(signal, &action, nullptr) == 0 && installed;
    return installed;
}

int PendingStopSignal() {
    return pending_signal;
}

const char* StopSignalName(int signal) {
    switch (signal) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "signal";
    }
}
