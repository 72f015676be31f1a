#pragma once

#include <optional>
#include <string>

// How many earlier logs a run keeps beside its own: "<log>.1" (the run
// before) to "<log>.5" (the oldest).
inline constexpr int KEPT_LOGS = 5;

// Makes room for a new log at `log_path`: "<log>.4" becomes "<log>.5" (the
// oldest is dropped), and so on down to "<log>" becoming "<log>.1". Only
// regular files move, and nothing moves unless "<log>" itself is one: a
// directory or a link at any of these names stays where it is. Call it only
// while the run lock is held, so two runs never rotate at once.
//
// A kept log is never written over by the one below it: when a directory
// stands at a name the shift would move a log to, nothing moves at all, and
// when a move fails the shift stops there, leaving that log and every one
// below it, "<log>" included, where they are.
//
// Returns nothing when "<log>" was moved aside or there was none to move;
// otherwise why it stays where it is (the system's words for the move that
// failed or would fail), and then the new run must append to it rather than
// empty it.
std::optional<std::string> keep_earlier_logs(const std::string& log_path);
