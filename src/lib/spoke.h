#pragma once
// Spoke gateways on the controller: look-ups, classic spokes with HA, HS spoke
// sets (a primary and its HA gateways), single-IP SNAT and resize, with the
// commands and mementos the migration modes use.
//
// A change the controller refuses is never reported as done: after the line
// logged for it the caller gets an error, so no memento of it is recorded and
// a memento being restored stays for the next attempt.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/exitgate.h"
#include "package/controller.h"
#include "package/json.h"
#include "package/memento.h"

namespace trelmark {

using OptText = std::optional<std::string>;

// Module functions; in their own namespace because the NAT-gateway layer has
// a getSubnetWithSpokeGw of its own.
namespace spoke {

// Spoke info record (gw_private_ip, gw_name, gw_public_ip, gw_subnet_id,
// gw_subnet_cidr) of the gateway of a list_vpcs_summary entry that stands in
// `subnet_cidr` (the primary first, then its HA gateways in order), or
// {"gw_name": null}.
Json getSpokeInfo(const Json& info, const std::string& subnet_cidr);

// list_vpcs_summary through the send function; the response undecoded.
ControllerResponse list_gateway_info(const std::string& api_endpoint_url = "", const std::string& CID = "",
                                     const std::string& vpc_access_account_name = "",
                                     const std::string& acx_gw_only = "no", const OptText& gw_name = std::nullopt,
                                     const std::string& keyword_for_log = "qlv-migration-function---");

// The names list_primary_and_ha_spoke_gateways shows, in order; throws
// ControllerError when the listing fails.
std::vector<std::string> listedGatewayNames(const std::string& CID, const std::string& controller_api_url);
// The gateways of the set of `primary` (or of the HA gateway so named, where
// the listing names its primary), in listing order: the primary, the
// HA gateways its summary lists, and those the listing names under it
// (primary_gw_name, when the controller gives it: HA gateways outlive a
// primary deleted outside the tool). Never a gateway matched by its name.
// Throws ControllerError when the listing or the summary fails.
std::vector<std::string> setGatewayNames(const std::string& CID, const std::string& controller_api_url,
                                         const std::string& primary);

// [{gw_name, cidr}, ...] for the names whose get_gateway_info succeeded.
Json getSubnetWithSpokeGw(const std::string& CID, const std::string& controller_api_url,
                          const std::vector<std::string>& gw_names);

// A controller gateway of a name this VPC's run asked for stands in another
// VPC: the run must neither take it for its own nor change it.
class OtherVpcGateway : public ControllerError {
 public:
  OtherVpcGateway(const std::string& gw_name, const std::string& holder, const std::string& vpc);
  std::string gw_name, holder;  // holder: the VPC that holds it
};

// The one look-up of "this controller gateway is this VPC's". `record`
// describes the gateway: a list_vpcs_summary entry, get_gateway_info's
// results, or only {"gw_name": name}. Its vpc_id decides; a record without
// one (a summary need not carry it) is completed by get_gateway_info for its
// gw_name. Returns the VPC that holds the gateway, nothing when the
// controller has no gateway of that name; throws ControllerError when it
// cannot tell.
std::optional<std::string> vpcOfGateway(const std::string& CID, const std::string& controller_api_url,
                                        const Json& record);
// Whether that VPC is `vpc` (gatewayInVpc): false also for no gateway.
bool gatewayOfVpc(const std::string& CID, const std::string& controller_api_url, const Json& record,
                  const std::string& vpc);
// Throws OtherVpcGateway when the gateway of `record` (as above) stands in
// another VPC than `vpc`; none at all, or one in `vpc`, passes.
void refuseOtherVpcsGateway(const std::string& CID, const std::string& controller_api_url, const Json& record,
                            const std::string& vpc);

// The spoke info record of the gateway of spoke_gw_name's set (the primary or
// one of its HA gateways) that stands in subnet_cidr, or {"gw_name": null}
// when the set has none there (also when the primary is not listed at all,
// or is not `vpc`'s: the set's summary is asked for only when it exists).
// Throws when a listing fails: "none" must not be read from a reply that
// says nothing.
Json gatewayOfSetIn(const std::string& CID, const std::string& controller_api_url, const std::string& spoke_gw_name,
                    const std::string& subnet_cidr, const std::string& vpc);

void changeSpokeSize(const std::string& CID, const std::string& controller_api_url, const std::string& spoke_gw_name,
                     const OptText& spoke_gw_size);

void deployClassicSpoke(const std::string& CID, const std::string& controller_api_url, const OptText& account_name,
                        const OptText& spoke_gw_name, const OptText& spoke_gw_size, const OptText& vpc,
                        const OptText& region, const std::vector<ExitGateInfo>& exitGateInfos);
void deleteSpoke(const std::string& CID, const std::string& controller_api_url, const OptText& spoke_gw_name);

Json deployPrimaryHsSpoke(const std::string& CID, const std::string& controller_api_url, const OptText& account_name,
                          const OptText& spoke_gw_name, const OptText& gw_size, const OptText& vpc,
                          const OptText& region, const OptText& subnet_cidr, const OptText& eip = std::nullopt,
                          const OptText& tag = std::nullopt);
// The creating functions return the record of the gateway that the look-up
// finds in the subnet, of this set and in `vpc` only. A creation the
// controller refused, with no such gateway left by an earlier run, is a
// QuillvaneRollbackException that carries the controller's text.
Json deployHaHsSpoke(const std::string& CID, const std::string& controller_api_url, const OptText& spoke_gw_name,
                     const OptText& gw_size, const OptText& subnet_cidr, const OptText& eip = std::nullopt,
                     const OptText& ha_gw_name = std::nullopt, const OptText& tag = std::nullopt,
                     const OptText& vpc = std::nullopt);
void deployHsSpoke(const std::string& CID, const std::string& controller_api_url, const OptText& account_name,
                   const std::string& spoke_gw_name, const OptText& spoke_gw_size, const OptText& vpc,
                   const OptText& region, const std::vector<ExitGateInfo>& exitGateInfos, int num_of_spoke);
void deleteHsSpoke(const std::string& CID, const std::string& controller_api_url, const OptText& spoke_gw_name);
void deleteAllHsSpokes(const std::string& CID, const std::string& controller_api_url, const std::string& spoke_gw_name);

void enableSNAT(const std::string& spoke_gw_name, const std::string& controller_api_url, const std::string& CID);
void disable_snat(const std::string& CID, const std::string& controller_api_url, const std::string& spoke_gw_name);

}  // namespace spoke

// ---- HS spoke command ----

class HsSpokeCreateMemento : public Memento {
 public:
  explicit HsSpokeCreateMemento(Json spoke_info);
  static constexpr const char* KIND = "HsSpokeCreateMemento";
  std::string kind() const override { return KIND; }
  const Json& getSpokeInfo() const { return spoke_info; }
  // Deletes the gateway that the record names; a record without a name is
  // skipped with an alert.
  void restore() override;
  Json toDict() const override;  // {"spoke_info": record}
  // The subnet and the Elastic IP of the gateway: subjectOf(gw_subnet_cidr,
  // gw_public_ip).
  Json subject() const override;
  // "creating spoke gateway <name> in <cidr> (<ip>)", undoing "deleting ...".
  std::string describe(bool undoing) const override;
  // A spoke step's subject; an eip that the step leaves to the controller
  // (nullopt) is not compared.
  static Json subjectOf(const std::string& subnet_cidr, const OptText& eip);

  Json spoke_info;
};

// The undo of a spoke creation whose result may not be recorded yet (the
// process was killed between the creation and its record): deletes the set's
// gateway that stands in the subnet, if there is one. A pending-step record,
// never one of the undo history.
class HsSpokeCreatePendingMemento : public Memento {
 public:
  // vpc_id: the VPC of the set; a record written without one finds no gateway.
  // eip: the address the step asks for, when it asks for one; a gateway of
  // the set in the subnet on another address is then not the step's.
  HsSpokeCreatePendingMemento(std::string spoke_gw_name, std::string subnet_cidr, std::string vpc_id,
                              OptText eip = std::nullopt);
  static constexpr const char* KIND = "HsSpokeCreatePendingMemento";
  std::string kind() const override { return KIND; }
  // The set's gateway in the subnet, on the step's address when it has one
  // (a spoke info record), or null.
  Json leftGateway() const;
  void restore() override;
  // {"spoke_gw_name": the primary's name, "subnet_cidr": cidr, "vpc_id": vpc (when known),
  //  "eip": address (when asked for)}
  Json toDict() const override;
  std::string describe(bool undoing) const override {
    return (undoing ? "deleting the spoke gateway of " : "creating a spoke gateway of ") + spoke_gw_name + " in " +
           subnet_cidr;
  }

  std::string spoke_gw_name, subnet_cidr, vpc_id;
  OptText eip;
};

class HsSpokeCmd {
 public:
  HsSpokeCmd(OptText account_name = std::nullopt, OptText spoke_gw_name = std::nullopt,
             OptText spoke_gw_size = std::nullopt, OptText vpc_id = std::nullopt, OptText region = std::nullopt,
             bool primary = true);
  // Throws QuillvaneRollbackException when, outside dry run, no gateway results.
  std::shared_ptr<HsSpokeCreateMemento> create(const OptText& subnet_cidr, const OptText& eip, const OptText& gw_size,
                                               const OptText& ha_gw_name = std::nullopt,
                                               const OptText& tag = std::nullopt);
  void delete_(const OptText& spoke_gw_name = std::nullopt);
  std::shared_ptr<HsSpokeCreateMemento> _saveMememto(const Json& spoke_info) const;

  OptText account_name, spoke_gw_name, spoke_gw_size, vpc_id, region;
  bool primary;
};

// ---- HS spoke set and classic spoke commands (no memento) ----

class DeployHsSpokeGwCmd : public AbstractCommand {
 public:
  DeployHsSpokeGwCmd(OptText account_name = std::nullopt, OptText spoke_gw_name = std::nullopt,
                     OptText spoke_gw_size = std::nullopt, OptText vpc_id = std::nullopt, OptText region = std::nullopt,
                     std::vector<ExitGateInfo> exitGateInfos = {}, std::optional<int> num_of_spoke = std::nullopt);
  void execute() override;
  void undo() override;
  void save_backup() {}

  OptText account_name, spoke_gw_name, spoke_gw_size, vpc_id, region;
  std::vector<ExitGateInfo> exitGateInfos;
  std::optional<int> num_of_spoke;
};

class DeployClassicSpokeGwCmd : public AbstractCommand {
 public:
  DeployClassicSpokeGwCmd(OptText account_name = std::nullopt, OptText spoke_gw_name = std::nullopt,
                          OptText spoke_gw_size = std::nullopt, OptText vpc_id = std::nullopt,
                          OptText region = std::nullopt, std::vector<ExitGateInfo> exitGateInfos = {});
  void execute() override;
  void undo() override;

  OptText account_name, spoke_gw_name, spoke_gw_size, vpc_id, region;
  std::vector<ExitGateInfo> exitGateInfos;
};

// ---- SNAT ----

class SnatEnableMemento : public Memento {
 public:
  explicit SnatEnableMemento(std::string spoke_gw_name);
  static constexpr const char* KIND = "SnatEnableMemento";
  std::string kind() const override { return KIND; }
  void restore() override;       // SNAT off again
  Json toDict() const override;  // {"spoke_gw_name": name}
  std::string describe(bool undoing) const override {
    return (undoing ? "disabling SNAT on " : "enabling SNAT on ") + spoke_gw_name;
  }
  // The gateway it switches SNAT on: subjectOf(spoke_gw_name).
  Json subject() const override { return subjectOf(spoke_gw_name); }
  static Json subjectOf(const std::string& spoke_gw_name) { return Json{{"spoke_gw_name", spoke_gw_name}}; }

  std::string spoke_gw_name;
};

// The undo of a SNAT enable whose result may not be recorded yet: the
// request may never have reached the controller, so SNAT may be off. A
// controller that refuses to switch off SNAT that is off must not make every
// later revert fail: its refusal is an alert. A pending-step record, never
// one of the undo history.
class SnatEnablePendingMemento : public Memento {
 public:
  explicit SnatEnablePendingMemento(std::string spoke_gw_name);
  static constexpr const char* KIND = "SnatEnablePendingMemento";
  std::string kind() const override { return KIND; }
  void restore() override;
  Json toDict() const override;  // {"spoke_gw_name": name}
  std::string describe(bool undoing) const override {
    return (undoing ? "disabling SNAT on " : "enabling SNAT on ") + spoke_gw_name;
  }

  std::string spoke_gw_name;
};

class SnatCmd {
 public:
  explicit SnatCmd(std::string spoke_gw_name);
  std::shared_ptr<SnatEnableMemento> _saveMemento() const;
  // The pending-step record of enable.
  std::shared_ptr<SnatEnablePendingMemento> pendingMemento() const;
  std::shared_ptr<SnatEnableMemento> enable();
  void disable();

  std::string spoke_gw_name;
};

// ---- resize ----

class ResizeSpokeGatewayMemento : public Memento {
 public:
  ResizeSpokeGatewayMemento(std::string spoke_gw_name, OptText from_gw_size, OptText to_gw_size);
  static constexpr const char* KIND = "ResizeSpokeGatewayMemento";
  std::string kind() const override { return KIND; }
  void restore() override;  // back to from_gw_size
  Json toDict() const override;
  std::string describe(bool undoing) const override {
    return "resizing spoke gateway " + spoke_gw_name +
           (undoing ? " back to " + from_gw_size.value_or("None")
                    : " from " + from_gw_size.value_or("None") + " to " + to_gw_size.value_or("None"));
  }
  // The gateway it resizes: subjectOf(spoke_gw_name).
  Json subject() const override { return subjectOf(spoke_gw_name); }
  static Json subjectOf(const std::string& spoke_gw_name) { return Json{{"spoke_gw_name", spoke_gw_name}}; }

  std::string spoke_gw_name;
  OptText from_gw_size, to_gw_size;
};

class ResizeSpokeGatewayCmd {
 public:
  ResizeSpokeGatewayCmd(std::string spoke_gw_name, OptText from_gw_size, OptText to_gw_size);
  std::shared_ptr<ResizeSpokeGatewayMemento> execute();
  std::shared_ptr<ResizeSpokeGatewayMemento> _saveMemento() const;

  std::string spoke_gw_name;
  OptText from_gw_size, to_gw_size;
};

// refuseOtherVpcsGateway for each name, with the controller session and
// endpoint of Globals (as the commands): a run or a revert asks it before
// its first change.
void refuseOtherVpcsGateways(const std::vector<std::string>& names, const std::string& vpc);
// The same look-up, also telling which of the names stand in `vpc` (in the
// order given): OtherVpcGateway for one in another VPC, ControllerError when
// the controller cannot tell.
std::vector<std::string> gatewaysOfVpc(const std::vector<std::string>& names, const std::string& vpc);
// The gateways of the set of `spoke_gw_name` (spoke::setGatewayNames) that
// stand in `vpc`; another VPC's are not counted.
std::vector<std::string> setGatewaysStandingIn(const std::string& spoke_gw_name, const std::string& vpc);
// The spoke info record of the gateway of that set in `subnet_cidr` in `vpc`
// (spoke::gatewayOfSetIn), with the controller session and endpoint of Globals.
Json setGatewayIn(const std::string& spoke_gw_name, const std::string& subnet_cidr, const std::string& vpc);

// The controller's gateways that stand in `vpc` with SNAT on (get_gateway_info's
// enable_nat "yes", or snat_enabled true), in listing order: what carries the
// VPC's egress once its NAT gateways are gone. With the controller session and
// endpoint of Globals. Throws ControllerError when the listing or a gateway's
// details fail: "none" must not be read from a reply that says nothing.
std::vector<std::string> snatGatewaysOfVpc(const std::string& vpc);
// The same gateways, each with its details (get_gateway_info's results:
// public_ip, private_ip ...).
std::vector<std::pair<std::string, Json>> snatGatewayDetailsOfVpc(const std::string& vpc);
// A gateway's details as get_gateway_info gives them (public_ip, private_ip
// ...), with the controller session and endpoint of Globals; ControllerError
// when the reply says nothing of it.
Json spokeGatewayDetails(const std::string& name);
// SNAT as a gateway's details show it (enable_nat "yes"/"no", or
// snat_enabled); nothing where they show neither.
std::optional<bool> snatShown(const Json& info);

// The controller gateway that the undo of a spoke memento changes (the
// gateway it deletes, switches SNAT off on or resizes; the set of a pending
// creation), or nothing for a memento of another kind.
OptText spokeGatewayOf(const Memento& memento);

// Registers HsSpokeCreateMemento, HsSpokeCreatePendingMemento, SnatEnableMemento,
// SnatEnablePendingMemento and ResizeSpokeGatewayMemento.
void registerSpokeMementos();

}  // namespace trelmark
