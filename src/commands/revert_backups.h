#pragma once
// The backups a revert re-creates NAT gateways from, checked before its first
// change: a revert that would stop on a missing one part-way is refused
// before it changes anything.
#include "commands/mode_steps.h"

namespace trelmark {

// Every NAT gateway deletion that the folder's undo history records, and the
// one its pending step names, against the backups in the folder. A record
// that names the discovery record's NAT gateway while the step backed up and
// deleted another one in its place (same subnet and address, a newer id: a
// run stopped in its deletion wait recorded it so) is put right to name the
// one deleted, and said. A recorded deletion with no backup at all gets one
// made as the step makes it (AWS's description, else its discovery record
// and the address's allocation), said; where its address is released and
// AWS no longer lists it, or no discovery record names it, the revert is
// refused (its line, then RunRefused), naming the way on. A pending one
// without a backup deleted nothing.
void requireDeletionBackups(const VpcFolderRun& run);

}  // namespace trelmark
