// Process-wide state shared by every session: the last-error text and the
// boot log with its time base. Every other part of the library reaches this
// state only through setError, bootLog and resetBootLogTimeBase.
//
// Lock rules: the error lock and the boot-log lock are independent; no code
// holds one while taking the other.
#pragma once

#include <cstdint>
#include <string>

namespace lirra {

// Replaces the last-error text with a copy of text (under the error lock).
void setError(const std::string& text);

// Delivers "[%5.2fs] text" (cut to 511 bytes) to the installed boot-log
// callback, under the boot-log lock. With no callback installed nothing is
// formatted and the clock is not read. An exception thrown by the callback
// propagates to the caller after the lock is released.
void bootLog(const std::string& text);

// Stores the current monotonic clock reading as the boot-log time base.
// Only the open sequence calls this (once per lirra_open).
void resetBootLogTimeBase();

// Monotonic clock in nanoseconds used by the boot log. Tests replace it to
// check the stamps without waiting on the real clock; nullptr restores the
// real steady clock.
using MonotonicClockFn = std::int64_t (*)();
void setBootLogClockForTesting(MonotonicClockFn clock);

}  // namespace lirra
