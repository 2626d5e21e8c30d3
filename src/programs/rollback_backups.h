#pragma once
// The rollback's reading of the run's backups: the spoke the road replaced,
// the NAT gateways it deleted and the spoke gateways a greenfield road
// recorded, read and checked before the first change.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/direct_road.h"
#include "lib/kept_addresses.h"
#include "package/json.h"

namespace trelmark::rollback {

using direct_road::OptText;

// Whether `s` ends with `end` and holds more than it.
bool endsWith(const std::string& s, const std::string& end);

// The record a backup file holds; one that holds no JSON object is an
// error naming it.
Json readRecord(const std::string& path);

// A text member of a record that may be absent, null or empty: none then.
OptText optionalText(const Json& record, const std::string& key);

// The earlier spoke gateway as its backup describes it.
struct SpokeBackup {
  std::string name, account, size, vpc, region, subnet, haSubnet, ferox, enableNat;
  std::string cidr;  // its subnet's CIDR
  std::string ip;    // the public IP the controller showed; "" when none
  std::string haIp;  // its HA gateway's, the same way
  OptText transit, domain;
  Json cidrs;
};

// The spoke the road replaced, from the run's backups `files` in `folder`:
// for a recorded run the one its record names (`replaced`), else (an earlier
// version's folder) the last by name. None when the run backed up no spoke.
std::optional<SpokeBackup> loadSpoke(const std::string& folder, const std::vector<std::string>& files,
                                     const OptText& replaced);

// One NAT gateway backup, read and checked.
struct NatBackup : kept_addresses::BackedUpNat {  // id: the gateway this file backs up
  std::string ip, created;
  std::vector<std::string> ids;                           // the gateways backed up on the allocation
  Json tags;
};

// Every NAT gateway the direct road backed up before deleting it (the run's
// backups `files` in `folder`); none when it deleted none yet.
std::vector<NatBackup> loadNatBackups(const std::string& folder, const std::vector<std::string>& files, bool recorded);

// The spoke gateways a greenfield road recorded before deploying them, and
// the Elastic IPs it recorded for them.
struct GreenfieldRecords {
  std::vector<std::string> names;
  std::set<std::string> addresses;
};

GreenfieldRecords loadGreenfieldSpokes(const std::string& folder, const std::vector<std::string>& files);

}  // namespace trelmark::rollback
