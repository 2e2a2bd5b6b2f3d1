// Process-wide state shared by every session: the last-error text and the
// boot log with its time base. Every other part of the library reaches this
// state only through setError, bootLog and resetBootLogTimeBase.
//
// Lock rules: the library itself never holds the error lock or the boot-log
// lock while taking another lock. The host's boot-log callback runs with the
// boot-log lock held and may call exports that take the error lock and the
// session locks, so the order is: boot-log lock first, then any other. The
// exports that would take the boot-log lock again or wait for a thread that
// may be logging (lirra_open, lirra_set_boot_logger, lirra_close) refuse
// when called from inside the callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace lirra {

// Replaces the last-error text with a copy of text (under the error lock).
void setError(const std::string& text);

// How many failures have been recorded so far (every setError counts).
std::uint64_t failuresRecorded();
// A failure that is found late (a device close on a thread of the library):
// recorded only if no other failure was recorded since `failuresBefore`
// (the count when its cause was handed over), so that it never replaces a
// newer one. Returns whether it was recorded.
bool setErrorUnlessNewer(const std::string& text, std::uint64_t failuresBefore);

// Delivers "[%5.2fs] text" (cut to 511 bytes) to the installed boot-log
// callback, under the boot-log lock. With no callback installed nothing is
// formatted and the clock is not read. An exception thrown by the callback
// propagates to the caller after the lock is released.
void bootLog(const std::string& text);

// True while the calling thread runs the host's boot-log callback.
bool insideBootLogCallback();

// Quiet exit. From the start of the process's exit or the library's unload
// the library calls no host callback (boot log, frames): the host's own
// static objects, which its callbacks use, are being destroyed. What the
// library still does then (waiting, bounded, for device closes) it does
// silently.
//
// silenceHostCallbacks() switches the callbacks off for good, and returns
// once no boot-log delivery runs (unless called from inside one). It runs
// as an exit handler: armQuietExit() registers it for this library (as its
// static objects' destructors are, so it runs at the unload, or at exit
// while the library is loaded), from the exports through which
// the host hands over callbacks and sessions, so that it runs before
// whatever the host built before that call is destroyed; the library's own
// exit-time objects call it first thing as well. Each call of armQuietExit
// adds one small entry to the process's exit handlers.
void armQuietExit() noexcept;
void silenceHostCallbacks() noexcept;
bool hostCallbacksSilenced() noexcept;

// Last-error text of an export refused because it was called from inside
// the boot-log callback.
inline constexpr const char* kCalledFromBootLogCallback =
    "called from the boot-log callback: not done; the boot-log callback must not open or close sessions or change the "
    "boot logger";

// Stores the current monotonic clock reading as the boot-log time base.
// Only the open sequence calls this (once per lirra_open).
void resetBootLogTimeBase();

// Monotonic clock in nanoseconds used by the boot log. Tests replace it to
// check the stamps without waiting on the real clock; nullptr restores the
// real steady clock.
using MonotonicClockFn = std::int64_t (*)();
void setBootLogClockForTesting(MonotonicClockFn clock);

// How long lirra_close keeps a camera's connection warm for a reopen: the
// environment variable LIRRA_KEEP_WARM_MS, read once when the library is
// loaded. Zero (unset, empty, not a whole number, negative) closes at once.
// Values above kMaxKeepWarm are cut to it.
constexpr std::chrono::milliseconds kMaxKeepWarm = std::chrono::hours(1);
std::chrono::milliseconds keepWarmDuration();
// The variable's text as a duration, by the rules above (nullptr = unset).
std::chrono::milliseconds parseKeepWarmMs(const char* text);
// Replaces the load-time value (tests and the benchmark, which compare
// both behaviours in one process).
void setKeepWarmForTesting(std::chrono::milliseconds duration);

}  // namespace lirra
