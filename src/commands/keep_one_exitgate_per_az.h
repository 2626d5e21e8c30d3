#pragma once
// The keep-one-per-AZ mode: in every availability zone of a VPC that has
// several NAT gateways, the routes of the zone's further NAT gateways move to
// the zone's first one; no NAT gateway is deleted. The merged set, sized with
// the traffic of every NAT gateway merged into each survivor, becomes the
// discovery record of the VPC folder, so that the modes run after it see one
// NAT gateway per zone. The NAT gateways as first found, the route-table
// backups and the undo records of the moves live in the folder's pre_merge
// step folder: a stopped run resumes, and a revert moves every route back and
// removes the merged record (only a record this mode wrote).
#include <optional>
#include <string>

#include "aws/client.h"
#include "commands/mode_handler_base.h"
#include "commands/mode_steps.h"
#include "core/SettingsBridge.h"
#include "package/json.h"

namespace trelmark::keep_one_exitgate_per_az {

class Manager : public BaseCaseHandler {
 public:
  Manager();

  // The open command history's discovery record with each nat_gw_id brought
  // up to date from the NAT gateway in its subnet, the one on the record's
  // address first (two NAT gateways of one zone may share a subnet); the file
  // is not rewritten.
  static Json refresh_exitgate_infos(const aws::AwsClientPtr& ec2_client, const SettingsBridge& ca);
  // Discovers into pre_merge (once), moves each zone's routes to its first
  // NAT gateway step by step, sizes the merged set and stores it as the VPC
  // folder's command 0. Refuses the run before any change (its last line,
  // status 1) when fewer than two NAT gateways or zones are found, or when
  // the VPC folder's command 0 names no mode (the start-up has refused
  // another mode's steps and records).
  // Runs in `run` (its folder is the VPC folder), which it finishes.
  static void merge_exitgate_deduce_gw_size(const VpcFolderRun& run, const SettingsBridge& ca,
                                            const aws::AwsClientPtr& ec2_client, const aws::AwsClientPtr& cw_client);
  // Undoes the step in progress and every recorded step of pre_merge,
  // newest first.
  static void revert_merge_exitgate(const std::string& vpc_backup_folder);

  void execute(const Json& config) override;
  void revert(const Json& config) override;
  // Deletes every available NAT gateway of the VPC (nothing in a dry run).
  void cleanup(const Json& config) override;
};

// The step folder of the merge inside the VPC folder.
inline constexpr const char* PRE_MERGE_FOLDER = "pre_merge";

}  // namespace trelmark::keep_one_exitgate_per_az
