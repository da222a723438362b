// The stop signals of a station left alone: SIGTERM (a system shutdown, a
// service manager), SIGINT (Ctrl+C in the terminal that started it) and
// SIGHUP (that terminal closed). Each leads to the same orderly shutdown as
// closing the window: the handler only records the signal, and the render
// loop, which looks at least every 30 ms, closes the window.
//
// Threading: InstallStopSignals once, on the main thread, before other
// threads start; the handler may run on any thread; PendingStopSignal
// anywhere.
#pragma once

// Installs the handler for the three signals (restarting interrupted system
// calls). False when the system refused one; the others are installed.
bool InstallStopSignals();

// The last stop signal received, or 0.
int PendingStopSignal();

// "SIGTERM", "SIGINT", "SIGHUP", or "signal" for any other number.
const char* StopSignalName(int signal);
