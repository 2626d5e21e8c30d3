#pragma once
// The AZ-affinity preparation mode: five resumable steps that prepare one VPC
// for zone-affine egress (record the NAT gateways, remove NAT routes other
// than the default route, give every further zone of a shared NAT-routed
// route table a table of its own, merge the NAT gateways of each zone into
// one, add virtual NAT-gateway records for the zones that have none). Each
// step keeps its records in a step folder of its own under the VPC folder, so
// a rerun resumes after the last record and a revert undoes the steps one
// folder at a time. The result is command 0 of the VPC folder's own history,
// which the AZ-affinity replace mode reads in place of its own discovery.
#include <string>

#include "aws/client.h"
#include "commands/mode_handler_base.h"
#include "core/SettingsBridge.h"
#include "package/json.h"

namespace trelmark::prepare_exitgate_az_affinity {

// Step folders under the VPC folder.
inline constexpr const char* PRE_MERGE = "1_pre_merge";
inline constexpr const char* RT_CLEANUP = "2_cleanup";
inline constexpr const char* AZ_AFFINITY = "3_az_affinity";
inline constexpr const char* MERGE = "4_merge";

class Manager : public BaseCaseHandler {
 public:
  Manager();

  // The step banner: seven lines framed by 45 "=" at info level.
  static void logOperation(const std::string& des);
  // The discovery record of the command history's current folder with the
  // ids and addresses of the NAT gateways now standing in each record's
  // subnet on its Elastic IP (virtual records unchanged); nothing is stored.
  // Throws naming the gateway when a recorded one is no longer there.
  static Json refresh_exitgate_infos(const aws::AwsClientPtr& ec2_client, const SettingsBridge& ca);
  // The same from a listing of the VPC's available NAT gateways.
  static Json refresh_exitgate_infos(const Json& gateways, const SettingsBridge& ca);

  // Step one: records the VPC's available NAT gateways once in 1_pre_merge
  // and backs up the route tables that use them.
  static void init_history(const std::string& vpc_backup_folder, const SettingsBridge& ca,
                           const aws::AwsClientPtr& ec2_client);
  // Step two: snapshot of the NAT-routed tables, then every NAT route other
  // than 0.0.0.0/0 deleted.
  static void remove_non_quad_zero_exitgate_route(const SettingsBridge& ca, const std::string& vpc_backup_folder,
                                                  const aws::AwsClientPtr& ec2_client);
  // Step three: the per-zone clone command in 3_az_affinity; the clones carry
  // the route-table tag step one put on their tables (`tag_way_book`).
  static void clone_way_book_for_az_affinity(const std::string& vpc_backup_folder, const std::string& vpc_id,
                                             const aws::AwsClientPtr& ec2_client, const Json& tag_way_book);
  // Step four: the routes of each zone's further NAT gateways moved to its
  // first one, the kept set sized and recorded in 4_merge; its last record
  // there keeps the zones' further (redundant) NAT gateways for step five.
  static void merge_exitgate_in_az(const std::string& vpc_backup_folder, const SettingsBridge& ca,
                                   const aws::AwsClientPtr& ec2_client, const aws::AwsClientPtr& cw_client);
  // Step five: virtual records for the zones without a NAT gateway, stored
  // with the merged records as the VPC folder's discovery record; each is
  // lent a redundant NAT gateway's Elastic IP from step four's last record.
  static void add_virtual_exitgate(const std::string& vpc_backup_folder, const SettingsBridge& ca,
                                   const aws::AwsClientPtr& ec2_client);

  void execute(const Json& config) override;
  void revert(const Json& config) override;
  void cleanup(const Json& config) override;

  // The revert of one step folder: its mementos restored newest first, then
  // the folder removed (a folder that cannot be removed is an alert).
  static void revert_rtb_cleanup(const std::string& vpc_backup_folder);
  static void revert_merge_exitgate(const std::string& vpc_backup_folder);
  static void revert_clone_way_book_for_az_affinity(const std::string& vpc_backup_folder);
};

}  // namespace trelmark::prepare_exitgate_az_affinity
