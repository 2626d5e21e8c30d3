#pragma once
// The Elastic IPs of the NAT gateways a mode's revert re-creates, checked
// before its first change: one released since the run is named and replaced
// by a new one at its re-creation; one that something the revert does not
// remove holds refuses the revert, naming the holder and the ways on, as
// does a quota that leaves no room for the new ones.
#include <string>
#include <vector>

#include "commands/mode_steps.h"
#include "lib/kept_addresses.h"

namespace trelmark {

// The NAT gateways the folder's undo re-creates and their addresses now.
struct RevertedAddresses {
  std::vector<kept_addresses::BackedUpNat> nats;
  std::vector<kept_addresses::KeptAddresses> kept;
};

// Reads the folder's undo history and pending step: every NAT gateway that
// a delete record re-creates from its backup, its addresses looked up at
// once (a line for each released one). An address held by anything but a
// NAT gateway already back on it, a spoke gateway that the revert deletes
// first (by its record, standing in this VPC) or a NAT gateway being deleted
// refuses the revert (its line, then RunRefused); so does an Elastic IP
// quota with no room for the new addresses allocated in place of released
// ones (Common::checkEipUsage's lines, then the refusal naming the ways on).
// A dry run checks the same.
RevertedAddresses checkRevertedAddresses(const VpcFolderRun& run);

// After the undo: the last line's clause naming each address released since
// the run and what stands in its place now ("; ..."); "" when none was.
std::string releasedSinceRun(const VpcFolderRun& run, const RevertedAddresses& checked);

}  // namespace trelmark
