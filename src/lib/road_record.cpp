// The direct road's record of its run, read and written whole.
#include "lib/road_record.h"

#include <algorithm>
#include <stdexcept>

#include "package/files.h"
#include "package/json_text.h"
#include "package/values.h"

namespace trelmark {
namespace {

// True only for an array whose every element is a string; an empty array passes, since all_of over
// an empty range is true.
bool textList(const Json& v) {
  return v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_string(); });
}

// Checks that every name appears in `order` and that each comes at a strictly later index than the
// one before it. This rejects unknown names, names out of order and repeated names. With order
// [a,b,c], the names [a,c] pass, [c,a] fail at a, and [a,a] fail at the second a because index 0
// is below next 1. Empty names pass. Every element of `names` must be a string, because
// get<std::string> throws otherwise; requireShape checks that before calling.
bool inOrder(const std::vector<std::string>& order, const Json& names, std::string& why) {
  // The lowest index of `order` the next name may take.
  size_t next = 0;
  for (const auto& name : names) {
    const auto at = std::find(order.begin(), order.end(), name.get<std::string>());
    if (at == order.end()) {
      why = "an unknown phase '" + name.get<std::string>() + "'";
      return false;
    }
    const size_t index = static_cast<size_t>(at - order.begin());
    if (index < next) {
      why = "phase '" + name.get<std::string>() + "' out of the road's order";
      return false;
    }
    next = index + 1;
  }
  return true;
}

// What a reader relies on; anything else in the file is kept as it is. The
// run id names folders and the phases decide what a rerun or rollback does:
// both are what a road writes, or the record is refused.
void requireShape(const Json& data, const std::string& path) {
  // Builds the error without throwing it; each check below throws it.
  auto bad = [&](const std::string& what) { return RoadRecord::notARecord(path, what); };
  if (!data.is_object()) throw bad("not a JSON object");
  for (const char* key : {"run_id", "vpc", "road"})
    if (!data.contains(key) || !data[key].is_string()) throw bad(std::string("no text '") + key + "'");
  if (!RoadRecord::isRunId(data["run_id"].get<std::string>())) throw bad("'run_id' is not a run id the road writes");
  const std::string road = data["road"].get<std::string>();
  // An empty road is accepted along with the three named ones.
  if (road != "" && road != "greenfield" && road != "replacing" && road != "replace_nat_gw_only")
    throw bad("'road' is no road");
  if (!data.contains("planned") || !textList(data["planned"])) throw bad("no list of text 'planned'");
  if (!data.contains("plan") || !data["plan"].is_object()) throw bad("no record 'plan'");
  if (!data.contains("phases") || !data["phases"].is_array()) throw bad("no list 'phases'");
  // Collects each phase entry's name in record order, for the ordering check below.
  Json names = Json::array();
  for (const auto& p : data["phases"]) {
    // value() yields null for a missing member, so an entry without a 'phase' or 'state' member
    // fails the is_string test here.
    if (!p.is_object() || !p.value("phase", Json()).is_string() || !p.value("state", Json()).is_string())
      throw bad("a phase without a text 'phase' and 'state'");
    names.push_back(p["phase"]);
  }
  if (!data.contains("created") || !textList(data["created"])) throw bad("no list of text 'created'");
  std::string why;
  // Cannot throw: textList has already proved 'planned' holds only strings.
  const std::vector<std::string> planned = data["planned"].get<std::vector<std::string>>();
  // Two checks: 'planned' must follow phaseOrder() without repeats, and the recorded phases must
  // follow 'planned' without repeats. `why` holds the reason from whichever check fails first.
  if (!inOrder(RoadRecord::phaseOrder(), data["planned"], why) || !inOrder(planned, names, why)) throw bad(why);
  // A road begins with its first planned phase: a record whose first phases
  // are gone would pass for a road further on than it is.
  if (!names.empty() && (planned.empty() || names.front() != Json(planned.front())))
    throw bad("phase '" + names.front().get<std::string>() + "' without the road's first phase '" +
              (planned.empty() ? std::string() : planned.front()) + "' before it");
  // A road begins a phase only once the one before it finished.
  const Json& phases = data["phases"];
  // Each state must be begun or finished, and declined is allowed only for the confirmation phase.
  // Every entry but the last must be finished. So [temporaries finished, routes_moved begun]
  // passes, while [temporaries begun, routes_moved finished] is refused, naming routes_moved.
  for (size_t i = 0; i < phases.size(); ++i) {
    const std::string state = phases[i]["state"].get<std::string>();
    const bool known = state == RoadRecord::kBegun || state == RoadRecord::kDone ||
                       (state == RoadRecord::kDeclined && phases[i]["phase"] == RoadRecord::kConfirmation);
    if (!known) throw bad("phase '" + phases[i]["phase"].get<std::string>() + "' in state '" + state + "'");
    if (i + 1 < phases.size() && state != RoadRecord::kDone)
      throw bad("phase '" + phases[i + 1]["phase"].get<std::string>() + "' after the unfinished '" +
                phases[i]["phase"].get<std::string>() + "'");
  }
}

}  // namespace

std::runtime_error RoadRecord::notARecord(const std::string& path, const std::string& what) {
  // The folder is everything before the last '/', so "b/vpc-1/road.json" gives "b/vpc-1"; a path
  // without '/' gives an empty folder.
  const std::string folder = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
  // Its backups can still be read, and only rollback undoes the road from
  // them; a rerun cannot go on without knowing where the road stopped.
  return std::runtime_error(path + " is not a record of the direct road (" + what + "); the backups in " + folder +
                            " are intact: run rollback to undo the road from them (move the record aside first: "
                            "rollback then reads the folder by its backups); rerunning the road does not go on "
                            "without the record");
}

// Built once on first call. requireShape checks every loaded 'planned' list against this order, so
// a new phase must be placed here in road order or records using it are refused.
const std::vector<std::string>& RoadRecord::phaseOrder() {
  static const std::vector<std::string> order{
      kTemporaries,    kRoutesMoved,     kNatGatewaysDeleted, kOldSpokeDetached,
      kOldSpokeHaOff,  kOldSpokeDeleted, kSpokeCreated,       kHaCreated,
      kSnatOn,         kFqdnOn,          kConfirmation,       kRfc1918RoutesDeleted,
      kPropagationOff, kTransitAttached, kDomainAttached,     kFinished};
  return order;
}

// The length must be exactly 36, with dashes at indexes 8, 13, 18 and 23 and a lowercase hex digit
// everywhere else; uppercase hex is refused.
bool RoadRecord::isRunId(const std::string& text) {
  // 8-4-4-4-12 lowercase hex digits.
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A missing file gives nullopt. A read failure, a parse failure and a wrong shape all throw the
// notARecord error, so a caller never receives a record that failed requireShape.
std::optional<RoadRecord> RoadRecord::load(const std::string& folder) {
  const std::string path = joinPath(folder, kFileName);
  if (!pathExists(path)) return std::nullopt;
  std::string text;
  try {
    text = readFile(path);
  } catch (const std::exception& e) {
    // A folder, a link, a file without read rights: unreadable, as a
    // record that is no JSON is.
    throw notARecord(path, "cannot be read: " + std::string(e.what()));
  }
  Json data;
  try {
    data = Json::parse(text);
  } catch (const Json::parse_error& e) {
    throw notARecord(path, "not JSON: " + std::string(e.what()));
  }
  requireShape(data, path);
  return RoadRecord(path, std::move(data));
}

// Nothing is written here; the file first appears at the first call that saves, such as begin,
// finish or set. The phase and created lists start empty.
RoadRecord::RoadRecord(std::string folder, std::string vpc, std::string runId, std::string road,
                       std::vector<std::string> planned, Json plan)
    : path_(joinPath(folder, kFileName)) {
  data_ = Json::object();
  data_["run_id"] = std::move(runId);
  data_["vpc"] = std::move(vpc);
  data_["road"] = std::move(road);
  data_["planned"] = std::move(planned);
  data_["plan"] = std::move(plan);
  data_["phases"] = Json::array();
  data_["created"] = Json::array();
}

// Used only by load, with data that has already passed requireShape.
RoadRecord::RoadRecord(std::string path, Json data) : path_(std::move(path)), data_(std::move(data)) {}

// get_ref throws unless the member is a string; loaded records are checked for that, and the
// public constructor stores strings.
const std::string& RoadRecord::vpc() const { return data_["vpc"].get_ref<const std::string&>(); }
const std::string& RoadRecord::runId() const { return data_["run_id"].get_ref<const std::string&>(); }
const std::string& RoadRecord::road() const { return data_["road"].get_ref<const std::string&>(); }

std::vector<std::string> RoadRecord::planned() const { return data_["planned"].get<std::vector<std::string>>(); }

// Returns the first entry with this phase name. begin, finish and decline reuse an existing entry
// rather than append a second one, and requireShape refuses repeated names, so there is at most
// one.
Json* RoadRecord::phaseEntry(const std::string& phase) {
  for (auto& p : data_["phases"])
    if (p["phase"] == Json(phase)) return &p;
  return nullptr;
}

const Json* RoadRecord::phaseEntry(const std::string& phase) const {
  for (const auto& p : data_["phases"])
    if (p["phase"] == Json(phase)) return &p;
  return nullptr;
}

// A phase begun again, as on a rerun, keeps its entry and goes back to begun. The members of
// `detail` overwrite same-named members, and earlier members absent from `detail` stay. The file
// is saved before returning.
void RoadRecord::begin(const std::string& phase, const Json& detail) {
  Json* entry = phaseEntry(phase);
  if (!entry) {
    data_["phases"].push_back(Json{{"phase", phase}, {"state", kBegun}});
    // The pointer stays valid until the next push_back on the phase list, which does not happen
    // before save().
    entry = &data_["phases"].back();
  }
  (*entry)["state"] = kBegun;
  for (const auto& [k, v] : detail.items())
    if (k != "phase" && k != "state") (*entry)[k] = v;
  save();
}

// A phase finished without a begin gets a new entry that is already finished and carries no
// detail.
void RoadRecord::finish(const std::string& phase) {
  Json* entry = phaseEntry(phase);
  if (!entry) {
    data_["phases"].push_back(Json{{"phase", phase}, {"state", kDone}});
  } else {
    (*entry)["state"] = kDone;
  }
  save();
}

void RoadRecord::decline(const std::string& phase) {
  Json* entry = phaseEntry(phase);
  if (!entry) {
    data_["phases"].push_back(Json{{"phase", phase}});
    entry = &data_["phases"].back();
  }
  (*entry)["state"] = kDeclined;
  save();
}

// Returns "" for a phase with no entry.
std::string RoadRecord::state(const std::string& phase) const {
  const Json* entry = phaseEntry(phase);
  return entry ? (*entry)["state"].get<std::string>() : "";
}

// A copy of the entry without 'phase' and 'state', so changing it leaves the record alone.
Json RoadRecord::detail(const std::string& phase) const {
  Json out = Json::object();
  if (const Json* entry = phaseEntry(phase))
    for (const auto& [k, v] : entry->items())
      if (k != "phase" && k != "state") out[k] = v;
  return out;
}

// Throws unless the NAT gateway phase has an entry. An 'asked' member that is missing or not an
// array is replaced by an empty one. Each call appends one pair and saves at once.
void RoadRecord::askedDeletion(const std::string& natGateway, const std::string& publicIp) {
  Json* entry = phaseEntry(kNatGatewaysDeleted);
  if (!entry) throw std::logic_error("a NAT gateway's deletion asked for outside its phase");
  if (!entry->value("asked", Json()).is_array()) (*entry)["asked"] = Json::array();
  (*entry)["asked"].push_back(Json{{"NatGatewayId", natGateway}, {"PublicIp", publicIp}});
  save();
}

// Returns none unless the phase stands begun (a finished phase also gives none), 'nat_gateways' is
// a non-empty array and 'asked' is an array. For each named id it takes the first asked entry with
// that id and a string PublicIp. With named [n1,n2] and asked [{n2,ip2}] the result is none; once
// n1 is asked as well, it is [(n1,ip1),(n2,ip2)], in the named order.
std::optional<std::vector<std::pair<std::string, std::string>>> RoadRecord::allDeletionsAsked() const {
  if (state(kNatGatewaysDeleted) != kBegun) return std::nullopt;
  const Json named = detail(kNatGatewaysDeleted).value("nat_gateways", Json());
  const Json asked = detail(kNatGatewaysDeleted).value("asked", Json());
  if (!named.is_array() || named.empty() || !asked.is_array()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& id : named) {
    const auto it = std::find_if(asked.begin(), asked.end(), [&](const Json& a) {
      return a.is_object() && a.value("NatGatewayId", Json()) == id && a.value("PublicIp", Json()).is_string();
    });
    if (!id.is_string() || it == asked.end()) return std::nullopt;
    out.emplace_back(id.get<std::string>(), (*it)["PublicIp"].get<std::string>());
  }
  return out;
}

// Begun and declined phases count as not done, as do phases never begun.
std::vector<std::string> RoadRecord::notDone() const {
  std::vector<std::string> out;
  for (const auto& phase : planned())
    if (!done(phase)) out.push_back(phase);
  return out;
}

// Adding a name twice is a no-op, and the file is written only when the name is new.
void RoadRecord::markCreated(const std::string& gateway) {
  if (created(gateway)) return;
  data_["created"].push_back(gateway);
  save();
}

bool RoadRecord::created(const std::string& gateway) const {
  for (const auto& g : data_["created"])
    if (g == Json(gateway)) return true;
  return false;
}

std::vector<std::string> RoadRecord::createdGateways() const {
  return data_["created"].get<std::vector<std::string>>();
}

// Stores whatever string it is given and saves.
void RoadRecord::setRolledBack(const std::string& state) {
  data_["rolled_back"] = state;
  save();
}

std::string RoadRecord::rolledBack() const {
  // A missing member or a non-string value reads as "".
  const Json v = data_.value("rolled_back", Json());
  return v.is_string() ? v.get<std::string>() : "";
}

// A missing 'changed' member reads as true, and any value other than the literal false counts as
// changed.
bool RoadRecord::changed() const { return data_.value("changed", Json(true)) != Json(false); }

// Writes only when changing from unchanged to changed, so repeated calls cost no disk write.
void RoadRecord::markChanging() {
  if (changed()) return;
  data_["changed"] = true;
  save();
}

// Clears every phase entry but keeps created gateways and the other members.
void RoadRecord::markUnchanged() {
  data_["changed"] = false;
  data_["phases"] = Json::array();
  save();
}

// True only when 'format' is exactly 2; a missing member compares as 0 and gives false.
bool RoadRecord::namesBackupsFirst() const { return data_.value("format", Json(0)) == Json(2); }

// Clears the phases, so state() returns "" for every phase until it is begun again. Nothing is
// saved here; the next saving call writes the new plan.
void RoadRecord::replan(std::vector<std::string> planned, Json plan) {
  data_["planned"] = std::move(planned);
  data_["plan"] = std::move(plan);
  data_["phases"] = Json::array();
}

void RoadRecord::set(const std::string& key, const Json& value) {
  data_[key] = value;
  save();
}

void RoadRecord::stage(const std::string& key, const Json& value) { data_[key] = value; }

// A missing key gives a null Json.
Json RoadRecord::get(const std::string& key) const { return data_.value(key, Json()); }

// Rewrites the whole document on every call. Every changing method except replan and stage calls
// it.
void RoadRecord::save() const { writeFileAtomic(path_, dumpJson(data_)); }

}  // namespace trelmark
