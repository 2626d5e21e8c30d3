#pragma once
// The layout version of a VPC backup folder that every run writes today: the
// snapshots and NAT-gateway backups sit in the folder itself, not under a
// per-VPC subfolder. Records stored without a version keep the older layout.

namespace trelmark {

inline constexpr const char* BACKUP_LAYOUT_VERSION = "v2";

}  // namespace trelmark
