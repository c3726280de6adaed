#pragma once
// The hidden files of saves that a kill or a power cut stopped before their last part, named at
// the next start.
#include <string>
#include <vector>

namespace tressidor {

// Names the hidden files that saves cut off by a kill or a power cut left in the download
// folder: only regular files of the user's own named ".<save name>.<32 hex digits>.part", and
// only those no running copy of the program holds (its lock on them); where the file system
// has no locks, every one. Each is cut back to what a power cut left whole: the NUL bytes some
// file systems leave at its end go, and a CSV table loses a last row cut off half-way (a text
// or JSON file may well end without a line end, so it keeps its last line). It is then flushed
// and given its save name (the next free one); one left empty is removed. The paths named.
std::vector<std::string> name_left_saves();

}  // namespace tressidor
