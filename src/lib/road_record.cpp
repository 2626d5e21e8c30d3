// The direct road's record of its run, read and written whole.
#include "lib/road_record.h"

#include <algorithm>
#include <stdexcept>

#include "package/files.h"
#include "package/json_text.h"
#include "package/values.h"

namespace trelmark {
namespace {

bool textList(const Json& v) {
  return v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_string(); });
}

// A record that cannot be read: its backups still can, and only rollback
// undoes the road from them; a rerun cannot go on without knowing where the
// road stopped.
std::runtime_error unreadable(const std::string& path, const std::string& folder, const std::string& what) {
  return std::runtime_error(path + " is not a record of the direct road (" + what + "); the backups in " + folder +
                            " are intact: run rollback to undo the road from them (move the record aside first: "
                            "rollback then reads the folder by its backups); rerunning the road does not go on "
                            "without the record");
}

// What a reader relies on; anything else in the file is kept as it is.
void requireShape(const Json& data, const std::string& path, const std::string& folder) {
  auto bad = [&](const std::string& what) { return unreadable(path, folder, what); };
  if (!data.is_object()) throw bad("not a JSON object");
  for (const char* key : {"run_id", "vpc", "road"})
    if (!data.contains(key) || !data[key].is_string()) throw bad(std::string("no text '") + key + "'");
  if (!data.contains("planned") || !textList(data["planned"])) throw bad("no list of text 'planned'");
  if (!data.contains("plan") || !data["plan"].is_object()) throw bad("no record 'plan'");
  if (!data.contains("phases") || !data["phases"].is_array()) throw bad("no list 'phases'");
  for (const auto& p : data["phases"])
    if (!p.is_object() || !p.value("phase", Json()).is_string() || !p.value("state", Json()).is_string())
      throw bad("a phase without a text 'phase' and 'state'");
  if (!data.contains("created") || !textList(data["created"])) throw bad("no list of text 'created'");
}

}  // namespace

std::optional<RoadRecord> RoadRecord::load(const std::string& folder) {
  const std::string path = joinPath(folder, kFileName);
  if (!pathExists(path)) return std::nullopt;
  Json data;
  try {
    data = Json::parse(readFile(path));
  } catch (const Json::parse_error& e) {
    throw unreadable(path, folder, "not JSON: " + std::string(e.what()));
  }
  requireShape(data, path, folder);
  return RoadRecord(path, std::move(data));
}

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

RoadRecord::RoadRecord(std::string path, Json data) : path_(std::move(path)), data_(std::move(data)) {}

const std::string& RoadRecord::vpc() const { return data_["vpc"].get_ref<const std::string&>(); }
const std::string& RoadRecord::runId() const { return data_["run_id"].get_ref<const std::string&>(); }
const std::string& RoadRecord::road() const { return data_["road"].get_ref<const std::string&>(); }

std::vector<std::string> RoadRecord::planned() const { return data_["planned"].get<std::vector<std::string>>(); }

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

void RoadRecord::begin(const std::string& phase, const Json& detail) {
  Json* entry = phaseEntry(phase);
  if (!entry) {
    data_["phases"].push_back(Json{{"phase", phase}, {"state", kBegun}});
    entry = &data_["phases"].back();
  }
  (*entry)["state"] = kBegun;
  for (const auto& [k, v] : detail.items())
    if (k != "phase" && k != "state") (*entry)[k] = v;
  save();
}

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

std::string RoadRecord::state(const std::string& phase) const {
  const Json* entry = phaseEntry(phase);
  return entry ? (*entry)["state"].get<std::string>() : "";
}

Json RoadRecord::detail(const std::string& phase) const {
  Json out = Json::object();
  if (const Json* entry = phaseEntry(phase))
    for (const auto& [k, v] : entry->items())
      if (k != "phase" && k != "state") out[k] = v;
  return out;
}

std::vector<std::string> RoadRecord::notDone() const {
  std::vector<std::string> out;
  for (const auto& phase : planned())
    if (!done(phase)) out.push_back(phase);
  return out;
}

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

void RoadRecord::setRolledBack(const std::string& state) {
  data_["rolled_back"] = state;
  save();
}

std::string RoadRecord::rolledBack() const {
  const Json v = data_.value("rolled_back", Json());
  return v.is_string() ? v.get<std::string>() : "";
}

void RoadRecord::set(const std::string& key, const Json& value) {
  data_[key] = value;
  save();
}

Json RoadRecord::get(const std::string& key) const { return data_.value(key, Json()); }

void RoadRecord::save() const { writeFileAtomic(path_, dumpJson(data_)); }

}  // namespace trelmark
