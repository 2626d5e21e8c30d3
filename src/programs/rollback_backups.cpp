// The rollback's reading of the run's backups.
#include "programs/rollback_backups.h"

#include <algorithm>
#include <iostream>
#include <utility>

#include "package/console.h"
#include "package/exceptions.h"
#include "package/files.h"
#include "package/values.h"

namespace trelmark::rollback {

using direct_road::requiredList;

namespace {

// One backup per Elastic IP allocation, in the order of the listing: an
// earlier version's folder may hold the backups of two roads (a road, the
// rollback, the road again), and the newest gateway on an allocation is the
// one to bring back.
std::vector<NatBackup> newestPerAllocation(std::vector<NatBackup> backups) {
  // The first backup seen keeps its position for its allocation. A later backup on the same
  // allocation replaces it only when its CreateTime is not older.
  std::vector<NatBackup> out;
  for (auto& b : backups) {
    auto same = std::find_if(out.begin(), out.end(), [&](const NatBackup& o) { return o.allocation == b.allocation; });
    if (same == out.end()) {
      out.push_back(std::move(b));
      continue;
    }
    // Time stamps of one writer in one form: the text orders them.
    const bool newer = b.created >= same->created;
    printTimestamped("NAT gateway backups " + same->file + " and " + b.file + " both hold " + b.allocation +
                     "; using " + (newer ? b.file : same->file));
    // The ids are merged before the move empties b, and the merged list is kept whichever backup
    // wins. That way routes saved on either gateway find the re-created one.
    std::vector<std::string> ids = same->ids;
    ids.insert(ids.end(), b.ids.begin(), b.ids.end());
    if (newer) *same = std::move(b);
    same->ids = std::move(ids);
  }
  return out;
}

// A recorded run backs up each NAT gateway it deletes once, one per
// allocation: two on one allocation are no backups of one run.
std::vector<NatBackup> onePerAllocation(std::vector<NatBackup> backups) {
  // Every pair is compared; the first duplicate found stops the load, naming both files.
  for (size_t i = 0; i < backups.size(); ++i)
    for (size_t j = i + 1; j < backups.size(); ++j)
      if (backups[i].allocation == backups[j].allocation)
        throw std::runtime_error("NAT gateway backups " + backups[i].file + " and " + backups[j].file + " both hold " +
                                 backups[i].allocation +
                                 ": one run backs up one NAT gateway per Elastic IP; move the one that is not this "
                                 "run's out of the folder and run rollback again");
  return backups;
}

}  // namespace

bool endsWith(const std::string& s, const std::string& end) {
  // The match must be strictly longer: e.g. "gw-hagw.txt" ends with "-hagw.txt", but "-hagw.txt"
  // itself does not.
  return s.size() > end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

Json readRecord(const std::string& path) {
  // Malformed JSON throws from the parser. Valid JSON that is not an object, e.g. an array, throws
  // a TypeError naming the path.
  Json record = Json::parse(readFile(path));
  if (!record.is_object()) throw TypeError(path + " does not hold a record");
  return record;
}

OptText optionalText(const Json& record, const std::string& key) {
  const Json v = record.value(key, Json());
  // An empty string counts as absent, so callers using value_or("") get the same result for null,
  // missing and "".
  if (v.is_string() && !v.get<std::string>().empty()) return v.get<std::string>();
  return std::nullopt;
}

std::optional<SpokeBackup> loadSpoke(const std::string& folder, const std::vector<std::string>& files,
                                     const OptText& replaced) {
  const auto has = [&](const std::string& name) { return std::find(files.begin(), files.end(), name) != files.end(); };
  // A recorded run needs "<replaced>.txt" among its files; an unrecorded run only needs the folder
  // to exist.
  if (replaced ? !has(*replaced + ".txt") : !isDirectory(folder)) {
    printTimestamped("No spoke backups found");
    return std::nullopt;
  }
  Json gw = nullptr, hagw = nullptr;
  std::string gwFile, haFile;
  std::vector<std::string> names;
  if (replaced) {
    for (const auto& name : {*replaced + ".txt", *replaced + "-hagw.txt"})
      if (has(name)) names.push_back(name);
  } else {
    // Without a name every file is read, and a later gw or HA file overwrites an earlier one. The
    // last of each kind in `files` order wins.
    names = files;
  }
  // "-hagw.txt" files fill the HA record; every other name fills the spoke's.
  for (const auto& name : names) {
    const bool isHa = endsWith(name, "-hagw.txt");
    (isHa ? hagw : gw) = readRecord(joinPath(folder, name));
    (isHa ? haFile : gwFile) = joinPath(folder, name);
  }
  // Both records are required, so a spoke without its HA backup stops the load.
  if (gw.is_null()) throw std::runtime_error("no spoke gateway record in " + folder);
  if (hagw.is_null()) throw std::runtime_error("no HA gateway record in " + folder);
  SpokeBackup s;
  s.name = direct_road::checkedFileName(needText(gw, "gw_name", gwFile), "spoke gateway name");
  // The key must be present, but a null or empty value gives no transit gateway.
  if (!gw.contains("transit_gw_name")) throw std::runtime_error(gwFile + ": 'transit_gw_name'");
  s.transit = optionalText(gw, "transit_gw_name");
  s.domain = optionalText(gw, "domain");
  s.ip = optionalText(gw, "public_ip").value_or("");
  s.haIp = optionalText(hagw, "public_ip").value_or("");
  s.account = needText(gw, "account_name", gwFile);
  s.size = needText(gw, "vpc_size", gwFile);
  s.vpc = needText(gw, "vpc_id", gwFile);
  s.region = needText(gw, "vpc_region", gwFile);
  const bool highPerf = direct_road::isHighPerf(gw);
  s.cidr = needText(gw, "gw_subnet_cidr", gwFile);
  // A high-performance gateway's subnet carries its zone after "~~"; otherwise the subnet is the
  // CIDR alone.
  s.subnet = s.cidr + (highPerf ? "~~" + needText(gw, "gw_zone", gwFile) : "");
  s.ferox = highPerf ? "on" : "off";
  s.haSubnet = needText(hagw, "gw_subnet_cidr", haFile) +
               (direct_road::isHighPerf(hagw) ? "~~" + needText(hagw, "gw_zone", haFile) : "");
  // A record without "enable_nat" is taken as SNAT off.
  s.enableNat = gw.contains("enable_nat") ? pyStr(gw["enable_nat"]) : "no";
  if (!gw.contains("customized_cidr_list")) throw std::runtime_error(gwFile + ": 'customized_cidr_list'");
  s.cidrs = gw["customized_cidr_list"];
  return s;
}

std::vector<NatBackup> loadNatBackups(const std::string& folder, const std::vector<std::string>& files, bool recorded) {
  std::vector<NatBackup> out;
  for (const auto& name : files) {
    const std::string file = joinPath(folder, name);
    NatBackup b;
    b.file = file;
    try {
      const Json record = readRecord(file);
      // A missing or non-string CreateTime leaves `created` as "", which sorts before any stamp in
      // newestPerAllocation.
      if (record.contains("CreateTime") && record["CreateTime"].is_string()) b.created = record["CreateTime"];
      const Json& addresses = requiredList(record, "NatGatewayAddresses");
      if (addresses.empty()) throw std::runtime_error("'NatGatewayAddresses' is empty");
      // The base part, the id included, comes from backedUpNat, so b.id is set before the next
      // line adds it to `ids`.
      static_cast<kept_addresses::BackedUpNat&>(b) = kept_addresses::backedUpNat(record, file);
      b.ids.push_back(b.id);
      // The first address's public IP, when it is a string, becomes the backup's IP.
      if (addresses[0].value("PublicIp", Json()).is_string()) b.ip = addresses[0]["PublicIp"];
      b.tags = requiredList(record, "Tags");
    } catch (const std::exception& e) {
      std::cout << "Not enough NAT gateway backups found" << std::endl;
      std::cerr << "**Error** " << file << ": " << e.what() << std::endl;
      throw ProcessExit{1};
    }
    out.push_back(std::move(b));
  }
  // A recorded run rejects two backups on one allocation; a folder without a record keeps the
  // newest backup for each allocation.
  return recorded ? onePerAllocation(std::move(out)) : newestPerAllocation(std::move(out));
}

GreenfieldRecords loadGreenfieldSpokes(const std::string& folder, const std::vector<std::string>& files) {
  GreenfieldRecords out;
  for (const auto& name : files) {
    const std::string file = joinPath(folder, name);
    const Json record = readRecord(file);
    out.names.push_back(direct_road::checkedFileName(needText(record, "gw_name", file), "spoke gateway name"));
    // Empty or non-string addresses are skipped, and the set drops duplicates across records.
    for (const char* key : {"eip", "ha_eip"})
      if (record.value(key, Json()).is_string() && !record[key].get<std::string>().empty())
        out.addresses.insert(record[key].get<std::string>());
  }
  return out;
}

}  // namespace trelmark::rollback
