// The spoke commands and their mementos, built on the module functions of spoke.cpp.
#include <algorithm>
#include <optional>

#include "lib/sharedkit.h"
#include "lib/spoke.h"
#include "lib/spoke_util.h"
#include "package/Globals.h"
#include "package/controller.h"
#include "package/exceptions.h"
#include "package/logging.h"
#include "package/record_members.h"
#include "package/values.h"

namespace trelmark {

using namespace spoke_util;

// ====================================================================== HS spoke command

HsSpokeCreateMemento::HsSpokeCreateMemento(Json spoke_info_) : spoke_info(std::move(spoke_info_)) {}

// Undoes a create by deleting the gateway named in the kept record. The fresh HsSpokeCmd has no
// name of its own, so delete_ takes the one passed here. A dry-run create may keep a record naming
// no gateway, and that case only logs an alert instead of throwing.
void HsSpokeCreateMemento::restore() {
  if (!hasName(spoke_info)) {
    log().warning("  **Alert** the spoke gateway record " + replyText(spoke_info) +
                  " names no gateway; nothing to delete");
    return;
  }
  HsSpokeCmd().delete_(spoke_info["gw_name"].get<std::string>());
}

// registerSpokeMementos reads the record back from the same "spoke_info" key.
Json HsSpokeCreateMemento::toDict() const { return Json{{"spoke_info", spoke_info}}; }

// Renames gw_subnet_cidr and gw_public_ip to the keys that subjectOf builds from a step's
// arguments, copying only the members present. A record that is not an object gives null.
Json HsSpokeCreateMemento::subject() const {
  if (!spoke_info.is_object()) return nullptr;
  Json found = Json::object();
  if (spoke_info.contains("gw_subnet_cidr")) found["subnet_cidr"] = spoke_info["gw_subnet_cidr"];
  if (spoke_info.contains("gw_public_ip")) found["eip"] = spoke_info["gw_public_ip"];
  return found;
}

std::string HsSpokeCreateMemento::describe(bool undoing) const {
  const auto text = [this](const char* key) {
    const auto it = spoke_info.find(key);
    return it != spoke_info.end() && !it->is_null() ? textForm(*it) : std::string();
  };
  const std::string name = text("gw_name"), cidr = text("gw_subnet_cidr"), ip = text("gw_public_ip");
  if (undoing) return "deleting spoke gateway " + (name.empty() ? "(unnamed)" : name);
  return "creating spoke gateway " + name + (cidr.empty() ? "" : " in " + cidr) + (ip.empty() ? "" : " (" + ip + ")");
}

// The eip key is added only when an address is given, matching subject() on a record without
// gw_public_ip.
Json HsSpokeCreateMemento::subjectOf(const std::string& subnet_cidr, const OptText& eip) {
  Json subject{{"subnet_cidr", subnet_cidr}};
  if (eip) subject["eip"] = *eip;
  return subject;
}

HsSpokeCreatePendingMemento::HsSpokeCreatePendingMemento(std::string spoke_gw_name_, std::string subnet_cidr_,
                                                         std::string vpc_id_, OptText eip_)
    : spoke_gw_name(std::move(spoke_gw_name_)),
      subnet_cidr(std::move(subnet_cidr_)),
      vpc_id(std::move(vpc_id_)),
      eip(std::move(eip_)) {}

// Finds the set's gateway standing in the step's subnet and VPC. Returns null when none is named,
// or when the step asked for an address and the gateway's gw_public_ip differs from it. A missing
// gw_public_ip reads as null, so it never equals the requested address. Without a requested
// address, any gateway found there counts as left.
Json HsSpokeCreatePendingMemento::leftGateway() const {
  Json found = setGatewayIn(spoke_gw_name, subnet_cidr, vpc_id);
  if (!hasName(found)) return nullptr;
  // The step asked for its address: a gateway on another one was made by someone else.
  if (eip && found.value("gw_public_ip", Json()) != Json(*eip)) {
    log().info("  spoke gateway " + found["gw_name"].get<std::string>() + " in " + subnet_cidr + " stands on " +
               textForm(found.value("gw_public_ip", Json())) + ", not on " + *eip +
               ": not left by an interrupted step");
    return nullptr;
  }
  log().info("  spoke gateway " + found["gw_name"].get<std::string>() + " in " + subnet_cidr +
             " was left by an interrupted step");
  return found;
}

// Deletes by the found gateway's own gw_name rather than spoke_gw_name, since the lookup is by
// set, subnet and VPC, not by this exact name.
void HsSpokeCreatePendingMemento::restore() {
  const Json found = leftGateway();
  if (found.is_null()) {
    log().info("  no spoke gateway of " + spoke_gw_name + " in " + subnet_cidr + ": nothing to delete");
    return;
  }
  HsSpokeCmd().delete_(found["gw_name"].get<std::string>());
}

// Empty vpc_id and unset eip are left out; the loader in registerSpokeMementos reads their absence
// back as empty text and no address.
Json HsSpokeCreatePendingMemento::toDict() const {
  Json out{{"spoke_gw_name", spoke_gw_name}, {"subnet_cidr", subnet_cidr}};
  if (!vpc_id.empty()) out["vpc_id"] = vpc_id;
  if (eip) out["eip"] = *eip;
  return out;
}

HsSpokeCmd::HsSpokeCmd(OptText account_name_, OptText spoke_gw_name_, OptText spoke_gw_size_, OptText vpc_id_,
                       OptText region_, bool primary_)
    : account_name(std::move(account_name_)),
      spoke_gw_name(std::move(spoke_gw_name_)),
      spoke_gw_size(std::move(spoke_gw_size_)),
      vpc_id(std::move(vpc_id_)),
      region(std::move(region_)),
      primary(primary_) {}

// The primary flag picks the deploy call, and the HA call is given neither the account nor the
// region. Outside a dry run, a result that is not an object with a non-null gw_name throws the
// rollback exception, so no memento exists for a failed create. In a dry run, whatever comes back,
// even null, becomes the memento.
std::shared_ptr<HsSpokeCreateMemento> HsSpokeCmd::create(const OptText& subnet_cidr, const OptText& eip,
                                                         const OptText& gw_size, const OptText& ha_gw_name,
                                                         const OptText& tag) {
  Common::logOperation("HsSpokeCmd");
  std::string CID = Globals::CID;
  std::string url = v2Url();
  // The command's own size wins over the argument; both may be unset.
  OptText size = spoke_gw_size ? spoke_gw_size : gw_size;
  Json record = primary
                    ? spoke::deployPrimaryHsSpoke(CID, url, account_name, spoke_gw_name, size, vpc_id, region,
                                                  subnet_cidr, eip, tag)
                    : spoke::deployHaHsSpoke(CID, url, spoke_gw_name, size, subnet_cidr, eip, ha_gw_name, tag, vpc_id);
  if (!Globals::dry_run &&
      (record.is_null() || !record.is_object() || !record.contains("gw_name") || record["gw_name"].is_null())) {
    throw QuillvaneRollbackException("Spoke gateway " + txt(spoke_gw_name) + " creation failure");
  }
  return _saveMememto(record);
}

// The argument wins over the command's name, and with neither set it throws before any controller
// call.
void HsSpokeCmd::delete_(const OptText& name) {
  Common::logOperation("HsSpokeCmd");
  std::string CID = Globals::CID;
  std::string url = v2Url();
  OptText target = name ? name : spoke_gw_name;
  if (!target) throw std::invalid_argument("HsSpokeCmd: no spoke gateway name to delete");
  log().info("- Delete HS spoke gateway " + txt(target) + Globals::dryRunMark());
  spoke::deleteHsSpoke(CID, url, target);
}

std::shared_ptr<HsSpokeCreateMemento> HsSpokeCmd::_saveMememto(const Json& spoke_info) const {
  return std::make_shared<HsSpokeCreateMemento>(spoke_info);
}

// ====================================================================== set and classic commands

DeployHsSpokeGwCmd::DeployHsSpokeGwCmd(OptText account_name_, OptText spoke_gw_name_, OptText spoke_gw_size_,
                                       OptText vpc_id_, OptText region_, std::vector<ExitGateInfo> exitGateInfos_,
                                       std::optional<int> num_of_spoke_)
    : account_name(std::move(account_name_)),
      spoke_gw_name(std::move(spoke_gw_name_)),
      spoke_gw_size(std::move(spoke_gw_size_)),
      vpc_id(std::move(vpc_id_)),
      region(std::move(region_)),
      exitGateInfos(std::move(exitGateInfos_)),
      num_of_spoke(num_of_spoke_) {}

// The name is checked before any call, and an unset spoke count is passed as 0.
void DeployHsSpokeGwCmd::execute() {
  Common::logOperation("DeployHsSpokeGwCmd");
  if (!spoke_gw_name) throw std::invalid_argument("DeployHsSpokeGwCmd needs a spoke gateway name");
  spoke::deployHsSpoke(Globals::CID, v2Url(), account_name, *spoke_gw_name, spoke_gw_size, vpc_id, region,
                       exitGateInfos, num_of_spoke.value_or(0));
}

// Undo deletes every HS spoke of the set name, not only those this execute made.
void DeployHsSpokeGwCmd::undo() {
  Common::logOperation("DeployHsSpokeGwCmd");
  if (!spoke_gw_name) throw std::invalid_argument("DeployHsSpokeGwCmd needs a spoke gateway name");
  spoke::deleteAllHsSpokes(Globals::CID, v2Url(), *spoke_gw_name);
}

DeployClassicSpokeGwCmd::DeployClassicSpokeGwCmd(OptText account_name_, OptText spoke_gw_name_, OptText spoke_gw_size_,
                                                 OptText vpc_id_, OptText region_,
                                                 std::vector<ExitGateInfo> exitGateInfos_)
    : account_name(std::move(account_name_)),
      spoke_gw_name(std::move(spoke_gw_name_)),
      spoke_gw_size(std::move(spoke_gw_size_)),
      vpc_id(std::move(vpc_id_)),
      region(std::move(region_)),
      exitGateInfos(std::move(exitGateInfos_)) {}

// The classic commands use the v1 endpoint, and the name is passed on unchecked even when unset.
void DeployClassicSpokeGwCmd::execute() {
  Common::logOperation("DeployClassicSpokeGwCmd");
  spoke::deployClassicSpoke(Globals::CID, v1Url(), account_name, spoke_gw_name, spoke_gw_size, vpc_id, region,
                            exitGateInfos);
}

void DeployClassicSpokeGwCmd::undo() {
  Common::logOperation("DeployClassicSpokeGwCmd");
  spoke::deleteSpoke(Globals::CID, v1Url(), spoke_gw_name);
}

// ====================================================================== SNAT

SnatEnableMemento::SnatEnableMemento(std::string name) : spoke_gw_name(std::move(name)) {}
// Undoing an enable that is known to have succeeded simply disables SNAT.
void SnatEnableMemento::restore() { SnatCmd(spoke_gw_name).disable(); }
Json SnatEnableMemento::toDict() const { return Json{{"spoke_gw_name", spoke_gw_name}}; }

SnatEnablePendingMemento::SnatEnablePendingMemento(std::string name) : spoke_gw_name(std::move(name)) {}

// Handlers are tried in the order written, so transport and reply errors still propagate and the
// undo step fails. Any other ControllerError is only logged, because an interrupted enable may
// never have reached the gateway.
void SnatEnablePendingMemento::restore() {
  try {
    SnatCmd(spoke_gw_name).disable();
  } catch (const ControllerTransportError&) {
    throw;
  } catch (const ControllerReplyError&) {
    throw;
  } catch (const ControllerError& e) {
    log().warning("  **Alert** " + std::string(e.what()) + "; its SNAT may never have been switched on");
  }
}

Json SnatEnablePendingMemento::toDict() const { return Json{{"spoke_gw_name", spoke_gw_name}}; }

SnatCmd::SnatCmd(std::string name) : spoke_gw_name(std::move(name)) {}

std::shared_ptr<SnatEnableMemento> SnatCmd::_saveMemento() const {
  return std::make_shared<SnatEnableMemento>(spoke_gw_name);
}

std::shared_ptr<SnatEnablePendingMemento> SnatCmd::pendingMemento() const {
  return std::make_shared<SnatEnablePendingMemento>(spoke_gw_name);
}

// Throws ControllerError when handleControllerApiFailure rejects the reply or the reply has no
// "results" object, and otherwise returns that object.
Json spokeGatewayDetails(const std::string& name) {
  const Json reply = gatewayInfoReply(Globals::CID, v2Url(), name);
  if (!handleControllerApiFailure(reply) || !reply.contains("results") || !reply["results"].is_object())
    throw ControllerError("cannot read the details of spoke gateway " + name);
  return reply["results"];
}

// Three states: true when enable_nat is "yes" or snat_enabled is true, false when either field is
// present with its type but not that value, and nullopt when neither tells. For example,
// enable_nat "no" gives false, but enable_nat "no" with snat_enabled true gives true, since the
// first check wins.
std::optional<bool> snatShown(const Json& info) {
  if (info.value("enable_nat", Json()) == Json("yes") || info.value("snat_enabled", Json()) == Json(true)) return true;
  if (info.value("enable_nat", Json()).is_string() || info.value("snat_enabled", Json()).is_boolean()) return false;
  return std::nullopt;
}

std::shared_ptr<SnatEnableMemento> SnatCmd::enable() {
  Common::logOperation("SnatCmd");
  spoke::enableSNAT(spoke_gw_name, v2Url(), Globals::CID);
  // A success that left SNAT off would leave the VPC's egress on NAT
  // gateways that a clean-up takes for replaced: read it back once.
  if (!Globals::dry_run) {
    const std::optional<bool> on = snatShown(spokeGatewayDetails(spoke_gw_name));
    // Comparing the optional with false holds only for a read-back false; an unknown state falls
    // to the warning below.
    if (on == false)
      throw ControllerError("SNAT is still off on spoke gateway " + spoke_gw_name +
                            " after the controller answered enable_snat with success");
    // At this point only the unknown state remains, since false has already thrown.
    if (!on)
      logging::getLogger("trelmark.lib.spoke")
          .warning("**Warning** the details of spoke gateway " + spoke_gw_name +
                   " do not show whether SNAT is on; taken as on, as the controller answered");
  }
  // The memento is made only after the read-back passed or was skipped in a dry run.
  return _saveMemento();
}

void SnatCmd::disable() {
  Common::logOperation("SnatCmd");
  spoke::disable_snat(Globals::CID, v2Url(), spoke_gw_name);
}

// ====================================================================== resize

ResizeSpokeGatewayMemento::ResizeSpokeGatewayMemento(std::string name, OptText from, OptText to)
    : spoke_gw_name(std::move(name)), from_gw_size(std::move(from)), to_gw_size(std::move(to)) {}

// Undo runs a resize with the two sizes swapped. For example, a memento from A to B runs a command
// from B to A, and that command's own memento is discarded.
void ResizeSpokeGatewayMemento::restore() { ResizeSpokeGatewayCmd(spoke_gw_name, to_gw_size, from_gw_size).execute(); }

Json ResizeSpokeGatewayMemento::toDict() const {
  // Unset sizes are written as null; the loader needs both keys present but accepts null for
  // either.
  return Json{{"spoke_gw_name", spoke_gw_name}, {"from_gw_size", opt(from_gw_size)}, {"to_gw_size", opt(to_gw_size)}};
}

ResizeSpokeGatewayCmd::ResizeSpokeGatewayCmd(std::string name, OptText from, OptText to)
    : spoke_gw_name(std::move(name)), from_gw_size(std::move(from)), to_gw_size(std::move(to)) {}

// Only to_gw_size is sent to the controller; from_gw_size is kept only so the memento can size
// back.
std::shared_ptr<ResizeSpokeGatewayMemento> ResizeSpokeGatewayCmd::execute() {
  Common::logOperation("ResizeSpokeGatewayCmd");
  spoke::changeSpokeSize(Globals::CID, v2Url(), spoke_gw_name, to_gw_size);
  return _saveMemento();
}

std::shared_ptr<ResizeSpokeGatewayMemento> ResizeSpokeGatewayCmd::_saveMemento() const {
  return std::make_shared<ResizeSpokeGatewayMemento>(spoke_gw_name, from_gw_size, to_gw_size);
}

// ====================================================================== registry

void refuseOtherVpcsGateways(const std::vector<std::string>& names, const std::string& vpc) {
  (void)gatewaysOfVpc(names, vpc);
}

// Asks the controller which VPC holds each name. A name with no VPC found is skipped, neither kept
// nor refused. The first name held by another VPC throws OtherVpcGateway, and the rest keep their
// input order. refuseOtherVpcsGateways relies on this throw alone.
std::vector<std::string> gatewaysOfVpc(const std::vector<std::string>& names, const std::string& vpc) {
  std::vector<std::string> here;
  for (const auto& name : names) {
    const auto holder = spoke::vpcOfGateway(Globals::CID, v2Url(), Json{{"gw_name", name}});
    if (!holder) continue;
    if (!gatewayInVpc(Json{{"vpc_id", *holder}}, vpc)) throw spoke::OtherVpcGateway(name, *holder, vpc);
    here.push_back(name);
  }
  return here;
}

// Keeps the set's gateway names that gatewayOfVpc places in the given VPC, in the order
// setGatewayNames gives them.
std::vector<std::string> setGatewaysStandingIn(const std::string& spoke_gw_name, const std::string& vpc) {
  std::vector<std::string> here;
  for (const auto& name : spoke::setGatewayNames(Globals::CID, v2Url(), spoke_gw_name))
    if (spoke::gatewayOfVpc(Globals::CID, v2Url(), Json{{"gw_name", name}}, vpc)) here.push_back(name);
  return here;
}

Json setGatewayIn(const std::string& spoke_gw_name, const std::string& subnet_cidr, const std::string& vpc) {
  return spoke::gatewayOfSetIn(Globals::CID, v2Url(), spoke_gw_name, subnet_cidr, vpc);
}

// Makes one details request per listed gateway, and any unreadable gateway throws from
// spokeGatewayDetails, ending the whole scan. Only gateways in the VPC whose SNAT shows as true
// are kept; an unknown state is left out.
std::vector<std::pair<std::string, Json>> snatGatewayDetailsOfVpc(const std::string& vpc) {
  std::vector<std::pair<std::string, Json>> out;
  for (const auto& name : spoke::listedGatewayNames(Globals::CID, v2Url())) {
    Json info = spokeGatewayDetails(name);
    if (gatewayInVpc(info, vpc) && snatShown(info) == true) out.emplace_back(name, std::move(info));
  }
  return out;
}

// Same order as snatGatewayDetailsOfVpc, names only.
std::vector<std::string> snatGatewaysOfVpc(const std::string& vpc) {
  std::vector<std::string> out;
  for (const auto& [name, info] : snatGatewayDetailsOfVpc(vpc)) out.push_back(name);
  return out;
}

// Casts through the spoke memento kinds in turn. A create memento whose record names no gateway,
// and any other kind of memento, give nullopt.
OptText spokeGatewayOf(const Memento& memento) {
  if (const auto* m = dynamic_cast<const HsSpokeCreateMemento*>(&memento))
    return hasName(m->spoke_info) ? OptText(m->spoke_info["gw_name"].get<std::string>()) : std::nullopt;
  if (const auto* m = dynamic_cast<const HsSpokeCreatePendingMemento*>(&memento)) return m->spoke_gw_name;
  if (const auto* m = dynamic_cast<const SnatEnableMemento*>(&memento)) return m->spoke_gw_name;
  if (const auto* m = dynamic_cast<const SnatEnablePendingMemento*>(&memento)) return m->spoke_gw_name;
  if (const auto* m = dynamic_cast<const ResizeSpokeGatewayMemento*>(&memento)) return m->spoke_gw_name;
  return std::nullopt;
}

// Each loader reads the keys that the matching toDict writes, under the kind's KIND text.
void registerSpokeMementos() {
  registerMementoKind(HsSpokeCreateMemento::KIND, [](const Json& a) -> MementoPtr {
    // A missing or non-object record throws KeyError, naming the key.
    if (!a.is_object() || !a.contains("spoke_info")) throw KeyError("spoke_info");
    return std::make_shared<HsSpokeCreateMemento>(a["spoke_info"]);
  });
  registerMementoKind(HsSpokeCreatePendingMemento::KIND, [](const Json& a) -> MementoPtr {
    // A record written before the set's VPC, or the step's address, was kept names none.
    const bool object = a.is_object();
    return std::make_shared<HsSpokeCreatePendingMemento>(
        needText(a, "spoke_gw_name"), needText(a, "subnet_cidr"),
        object && a.contains("vpc_id") ? needText(a, "vpc_id") : std::string(),
        object && a.contains("eip") ? OptText(needText(a, "eip")) : std::nullopt);
  });
  registerMementoKind(SnatEnableMemento::KIND, [](const Json& a) -> MementoPtr {
    return std::make_shared<SnatEnableMemento>(needText(a, "spoke_gw_name"));
  });
  registerMementoKind(SnatEnablePendingMemento::KIND, [](const Json& a) -> MementoPtr {
    return std::make_shared<SnatEnablePendingMemento>(needText(a, "spoke_gw_name"));
  });
  registerMementoKind(ResizeSpokeGatewayMemento::KIND, [](const Json& a) -> MementoPtr {
    // Both size keys must be present, and nullableText turns a null into an unset size.
    return std::make_shared<ResizeSpokeGatewayMemento>(needText(a, "spoke_gw_name"),
                                                       nullableText(need(a, "from_gw_size"), "from_gw_size"),
                                                       nullableText(need(a, "to_gw_size"), "to_gw_size"));
  });
}

}  // namespace trelmark
