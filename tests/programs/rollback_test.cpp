// The rollback program after the trelmark program's direct road, run as
// users run it against moto and the test controller.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>
#include <regex>
#include <optional>

#include "lib/road_record.h"
#include "modes/interruption.h"
#include "package/folder_lock.h"
#include "programs/direct_road_scene.h"

namespace trelmark {
namespace {

using testing::DirectRoadScene;
using testing::kGreenfield;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ProgramRun;

// A rollback's output with each temporary's Elastic IP left out (and with
// NAT-gateway ids as nat-ID).
std::string withoutTemporaryAddresses(const std::string& out) {
  return std::regex_replace(out, std::regex(" on Elastic IP [0-9.]+ \\(eipalloc-[0-9a-f]+\\)"), "");
}
// The "Left in place" line of a rollback whose two temporaries no route uses,
// as shapeOf shows it.
const std::string kBothTemporariesLeft =
    " Left in place: the temporary NAT gateway temp-gw1 (nat-ID): no route uses it; the temporary NAT gateway "
    "temp-gw2 (nat-ID): no route uses it";
// The clauses of a re-created spoke's gateways back on other addresses, set
// aside where a test looks at the rest of the line.
std::string withoutSpokeReaddressed(const std::string& out) {
  return std::regex_replace(out,
                            std::regex("; spoke gateway [^ ]+ is back on [0-9.]+, not on [0-9.]+ as before the road: "
                                       "allowlists that name [0-9.]+ must change to [0-9.]+"),
                            "");
}
std::string shapeOf(const std::string& out) {
  return std::regex_replace(withoutTemporaryAddresses(withoutSpokeReaddressed(out)), std::regex("nat-[0-9a-f]+"),
                            "nat-ID");
}

// What the rollback brings back, with generated ids set aside: a NAT gateway
// is named by its Elastic IP allocation (the road's temporary ones by their
// Name tag), a spoke gateway by its record without its public IP, and the
// scene's resources by their place in it.
Json stateOf(const DirectRoadScene& s) {
  std::map<std::string, std::string> sym = {{s.vpc, "vpc"}, {s.tgw, "tgw"}, {s.vgw, "vgw"}, {s.vgwOnly, "vgw-only"}};
  for (size_t i = 0; i < s.tables.size(); ++i) sym[s.tables[i]] = "table-" + std::to_string(i);
  for (size_t i = 0; i < s.nats.size(); ++i) {
    sym[s.nats[i].allocation] = "eip-" + std::to_string(i);
    sym[s.nats[i].subnet] = "public-subnet-" + std::to_string(i);
  }
  auto name = [&](const Json& id) {
    const std::string text = id.get<std::string>();
    return sym.count(text) ? sym[text] : text;
  };
  Json nats = s.ec2->paginate(
      "DescribeNatGateways",
      Json{{"Filter", Json::array({Json{{"Name", "vpc-id"}, {"Values", Json::array({s.vpc})}}})}}, "NatGateways");
  Json running = Json::array();
  for (const auto& g : nats) {
    std::string tag;
    for (const auto& t : g.value("Tags", Json::array()))
      if (t["Key"] == "Name") tag = t["Value"].get<std::string>();
    const bool temp = tag.rfind("temp-gw", 0) == 0;
    // Every Elastic IP of the gateway, its secondary ones too; a private one
    // has none and is named by its own id: it must stay the same gateway.
    Json allocations = Json::array();
    for (const auto& a : g["NatGatewayAddresses"])
      if (a.contains("AllocationId")) allocations.push_back(name(a["AllocationId"]));
    const std::string allocation = allocations.empty() ? "" : allocations[0].get<std::string>();
    if (!allocations.empty()) sym[g["NatGatewayId"].get<std::string>()] = temp ? tag : "nat@" + allocation;
    const std::string state = g["State"].get<std::string>();
    if (!temp && (state == "available" || state == "pending"))
      running.push_back(Json{{"allocation", allocation},
                             {"allocations", allocations},
                             {"private", allocations.empty() ? g["NatGatewayId"] : Json()},
                             {"subnet", name(g["SubnetId"])},
                             {"tags", g["Tags"]}});
  }
  std::sort(running.begin(), running.end());
  Json tables = Json::object();
  std::vector<std::string> ids = s.tables;
  ids.push_back(s.vgwOnly);
  for (const auto& id : ids) {
    Json routes = Json::object();
    for (const auto& [dest, target] : s.routes(id)) routes[dest] = name(target);
    Json vgws = Json::array();
    for (const auto& v : s.table(id).value("PropagatingVgws", Json::array())) vgws.push_back(name(v["GatewayId"]));
    tables[name(id)] = Json{{"routes", routes}, {"vgws", vgws}};
  }
  Json spokes = Json::object();
  for (const auto& g : s.controller->gateways()) {
    if (g.vpc_id != s.vpc) continue;
    Json j = g.toJson();
    j["vpc_id"] = "vpc";
    // The controller picks the zone of a plain subnet, and the address of
    // a gateway deployed without one.
    for (const char* left : {"public_ip", "new_address", "private_ip", "subnet_id", "zone"}) j.erase(left);
    // SNAT and custom routes are the primary gateway's.
    if (!g.primary.empty())
      for (const char* left : {"snat", "customized_cidrs"}) j.erase(left);
    spokes[g.name] = j;
  }
  // An Elastic IP the scene did not make that nothing holds: leaked.
  Json unattached = Json::array();
  for (const auto& a : s.ec2->paginate("DescribeAddresses", Json::object(), "Addresses"))
    if (!sym.count(a["AllocationId"].get<std::string>()) && !a.contains("AssociationId"))
      unattached.push_back(a["PublicIp"]);
  return Json{{"nat_gateways", running}, {"tables", tables}, {"spokes", spokes}, {"unattached_eips", unattached}};
}

// Counts the state-changing requests of both peers from now on.
void countChanges(DirectRoadScene& s) {
  testing::MotoServer::instance().interruptAt(0, "refuse");
  s.controller->interruptAt(0, "refuse");
}

void rewriteBackup(const DirectRoadScene& s, const std::string& relative, const std::function<void(Json&)>& edit) {
  const std::string path = s.backup(relative);
  Json record = Json::parse(readFile(path));
  edit(record);
  std::filesystem::remove(path);
  writeFileAtomic(path, record.dump());
}

const testing::LoggedRequest* lastRequest(const std::vector<testing::LoggedRequest>& log, const std::string& action) {
  for (auto it = log.rbegin(); it != log.rend(); ++it)
    if (it->action() == action) return &*it;
  return nullptr;
}

// The road's record, as a road that deployed `gw` on the first two NAT
// gateways' addresses writes it, showing `created` as the gateways it
// created.
void writeRoadRecord(const DirectRoadScene& s, const std::string& road, const std::string& gw, const Json& created) {
  const Json record = {{"run_id", "5f0c2b7e-9d14-4a3b-8c6e-1f2a3b4c5d6e"},
                       {"vpc", s.vpc},
                       {"road", road},
                       {"planned", Json::array({"temporaries", "finished"})},
                       {"plan", road == "replacing" ? Json{{"gw_name", gw}, {"old_spoke", gw}} : Json{{"gw_name", gw}}},
                       {"phases", Json::array()},
                       {"created", created},
                       {"eips", Json::array({s.nats[0].ip, s.nats[1].ip})}};
  writeFileAtomic(s.backup("road.json"), record.dump());
}

// The record of the run the last rollback set aside.
std::string lastSetAsideRecord(const DirectRoadScene& s) {
  std::string last;
  for (const auto& e : std::filesystem::directory_iterator(s.backup("set_aside")))
    if (last.empty() ||
        std::filesystem::last_write_time(e.path()) > std::filesystem::last_write_time(std::filesystem::path(last)))
      last = e.path().string();
  return joinPath(last, RoadRecord::kFileName);
}

// The direct road, then the rollback: the routes, the NAT gateways on their
// Elastic IPs and the earlier spoke with its HA gateway, SNAT, custom routes
// and transit attachment come back, and the run is set aside; a second
// rollback changes nothing and says so in one line.
TEST(Rollback, UndoesTheDirectRoadAndASecondRunChangesNothing) {
  struct Case {
    const char* name;
    int nats;
    std::vector<std::string> roadOptions;
    // The earlier spoke as the controller shows it before the road.
    std::function<void(testing::EmuGateway&)> spoke;
    // Backups as another writer or controller may leave them.
    std::function<void(const DirectRoadScene&)> backups;
    std::vector<std::string> zones = {};  // of the NAT gateways; default one each
  };
  const Case cases[] = {
      {"two NAT gateways, SNAT on", 2, {}, nullptr, nullptr},
      // Each table back on its own NAT gateway's address, not on the zone's last.
      {"three NAT gateways, two in one zone", 3, {}, nullptr, nullptr, {"us-east-1a", "us-east-1a", "us-east-1b"}},
      {"three NAT gateways, a high-performance spoke with SNAT off, custom routes as a list, a main-table "
       "association listed first, a reserved tag",
       3,
       {},
       [](testing::EmuGateway& g) {
         g.high_perf = true;
         g.snat = false;
       },
       [](const DirectRoadScene& s) {
         rewriteBackup(s, "gw/spoke1.txt", [](Json& gw) {
           gw["customized_cidr_list"] = Json::array({"10.0.0.0/8", "172.16.0.0/12"});
         });
         rewriteBackup(s, "rt/" + s.tables[0] + ".txt", [&](Json& t) {
           t["Associations"].insert(
               t["Associations"].begin(),
               Json{{"Main", true}, {"RouteTableAssociationId", "rtbassoc-0main"}, {"RouteTableId", s.tables[0]}});
         });
         rewriteBackup(s, "exitgate/" + s.nats[0].id + ".txt", [](Json& n) {
           n["Tags"].push_back(Json{{"Key", "aws:cloudformation:stack-name"}, {"Value", "net"}});
         });
       }},
      // The spoke the road created, by its record; the one the rollback
      // re-creates is known by the record on the rerun.
      {"two NAT gateways, the road's record",
       2,
       {},
       nullptr,
       [](const DirectRoadScene& s) {
         writeRoadRecord(s, "replacing", "spoke1", Json::array({"spoke1", "spoke1-hagw"}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirectRoadScene s(c.nats, true, c.zones);
    if (c.spoke) {
      auto gws = s.controller->gateways();
      for (auto& g : gws)
        if (g.vpc_id == s.vpc) c.spoke(g);
      s.controller->reset();
      s.controller->addGateways(gws);
    }
    const Json original = stateOf(s);
    ProgramRun road = s.run("trelmark", c.roadOptions, "yes\n");
    ASSERT_EQ(road.status, 0) << road.out << road.err;
    ASSERT_NE(stateOf(s), original);
    if (c.backups) c.backups(s);

    countChanges(s);
    ProgramRun r = s.run("rollback", {});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(stateOf(s), original) << r.out;
    // Routes are moved in place: a table never lacks one on the way.
    const Json operations = testing::MotoServer::instance().changes()["operations"];
    EXPECT_EQ(std::count(operations.begin(), operations.end(), Json("DeleteRoute")), 0) << operations;
    EXPECT_EQ(std::count(operations.begin(), operations.end(), Json("ReplaceRoute")), c.nats) << operations;
    EXPECT_THAT(r.out, HasSubstr(" Restoring route to 10.0.0.0/8 in " + s.tables[0] + "\n"));
    EXPECT_THAT(r.out, HasSubstr(" Enabling VGW route propagation for " + s.vgw + " in " + s.vgwOnly + "\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("test-controller-password")));
    EXPECT_THAT(shapeOf(r.out),
                HasSubstr(kBothTemporariesLeft + "\n"));
    // The spoke comes back on addresses the controller gives: each of its
    // gateways whose address went with it is named, with what must change.
    for (const auto& [name, was] : {std::pair{std::string("spoke1"), s.spokeIps[0]},
                                    std::pair{std::string("spoke1-hagw"), s.spokeIps[1]}}) {
      std::string now;
      for (const auto& g : s.controller->gateways())
        if (g.name == name) now = g.public_ip;
      const Json filters = Json::array({Json{{"Name", "public-ip"}, {"Values", Json::array({was})}}});
      const bool gone = s.ec2->paginate("DescribeAddresses", Json{{"Filters", filters}}, "Addresses").empty();
      const std::string clause = "; spoke gateway " + name + " is back on " + now + ", not on " + was +
                                 " as before the road: allowlists that name " + was + " must change to " + now;
      EXPECT_EQ(r.out.find(clause) != std::string::npos, gone && now != was) << name << r.out;
    }
    const auto log = s.controller->requests();
    const auto* create = lastRequest(log, "create_spoke_gw");
    ASSERT_TRUE(create);
    EXPECT_EQ(create->field("public_subnet"), c.spoke ? "10.0.200.0/26~~us-east-1a" : "10.0.200.0/26");
    EXPECT_EQ(create->field("ferox_mode"), c.spoke ? "on" : "off");
    EXPECT_FALSE(create->has("eip"));
    EXPECT_FALSE(create->has("reuse_eip"));
    // A list goes as one field per CIDR, in order.
    const auto* routes = lastRequest(log, "edit_gateway_custom_routes");
    ASSERT_TRUE(routes);
    std::vector<std::string> cidrs;
    for (const auto& [name, value] : routes->fields())
      if (name == "cidr") cidrs.push_back(value);
    const std::vector<std::string> sent = c.spoke ? std::vector<std::string>{"10.0.0.0/8", "172.16.0.0/12"}
                                                  : std::vector<std::string>{"10.0.0.0/8,172.16.0.0/12"};
    EXPECT_EQ(cidrs, sent);
    EXPECT_THAT(r.out, HasSubstr("Checking the backup to see if SNAT was enabled on the original spoke gateway: " +
                                 std::string(c.spoke ? "no" : "yes") + "\n"));
    // No reserved tag reaches AWS.
    EXPECT_EQ(s.ec2->paginate("DescribeNatGateways", Json::object(), "NatGateways").dump().find("aws:cloudformation"),
              std::string::npos);

    const std::string runId = Json::parse(readFile(lastSetAsideRecord(s)))["run_id"];
    EXPECT_FALSE(pathExists(s.backup("road.json")));

    countChanges(s);
    ProgramRun again = s.run("rollback", {});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(again.out, "Nothing to roll back in backups/" + s.vpc + ": the last run set aside, " + runId +
                             ", is in backups/" + s.vpc + "/set_aside/rolled_back-" + runId + "\n");
    EXPECT_EQ(stateOf(s), original);
    EXPECT_EQ(testing::MotoServer::instance().changes()["operations"], Json::array()) << again.out;
    EXPECT_EQ(s.controller->changes()["operations"], Json::array()) << again.out;
  }
}

// NAT gateways of every kind beside the road's: a private one carrying a
// partner range, and one with a secondary Elastic IP. A replacing road and
// then rollback give back every route table, NAT gateway (by all its Elastic
// IPs) and spoke as right before the road; the private gateway is none of
// the road's: named once, never changed, its routes left where they are.
TEST(Rollback, PrivateAndMultiAddressNatGatewaysComeBackAsTheyWere) {
  struct Layout {
    const char* name;
    // Adds to the scene; returns the private NAT gateway's id ("" when none).
    std::function<std::string(DirectRoadScene&)> make;
  };
  const Layout layouts[] = {
      {"a private NAT gateway carrying 100.64.0.0/10 (and an RFC 1918 range) beside two public ones",
       [](DirectRoadScene& s) {
         const std::string subnet = s.subnet("10.0.60.0/24", "us-east-1a");
         const std::string nat = s.ec2->call("CreateNatGateway", Json{{"SubnetId", subnet},
                                                                      {"ConnectivityType", "private"}})["NatGateway"]
                                     ["NatGatewayId"];
         for (const auto& rtb : s.tables)
           s.ec2->call("CreateRoute",
                       Json{{"RouteTableId", rtb}, {"DestinationCidrBlock", "100.64.0.0/10"}, {"NatGatewayId", nat}});
         s.ec2->call("CreateRoute", Json{{"RouteTableId", s.tables[1]},
                                         {"DestinationCidrBlock", "192.168.0.0/16"},
                                         {"NatGatewayId", nat}});
         return nat;
       }},
      {"a NAT gateway with a secondary Elastic IP",
       [](DirectRoadScene& s) {
         // NAT gateway 0 again, on its own address and a second one.
         s.ec2->call("DeleteNatGateway", Json{{"NatGatewayId", s.nats[0].id}});
         const std::string second = s.ec2->call("AllocateAddress", Json{{"Domain", "vpc"}})["AllocationId"];
         s.nats[0].id = s.ec2->call("CreateNatGateway", Json{{"SubnetId", s.nats[0].subnet},
                                                             {"AllocationId", s.nats[0].allocation},
                                                             {"SecondaryAllocationIds", {second}}})["NatGateway"]
                                                            ["NatGatewayId"];
         s.ec2->call("ReplaceRoute", Json{{"RouteTableId", s.tables[0]},
                                          {"DestinationCidrBlock", "0.0.0.0/0"},
                                          {"NatGatewayId", s.nats[0].id}});
         return std::string();
       }},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    DirectRoadScene s(2);
    const std::string privateNat = layout.make(s);
    const Json original = stateOf(s);
    const size_t from = testing::MotoServer::instance().requests().size();
    ProgramRun road = s.run("trelmark", {}, "yes\n");
    ASSERT_EQ(road.status, 0) << road.out << road.err;
    ASSERT_NE(stateOf(s), original);
    if (!privateNat.empty()) {
      const std::string line = " private NAT gateway " + privateNat + " left as it is\n";
      EXPECT_THAT(road.out, HasSubstr(line));
      EXPECT_EQ(road.out.find(line), road.out.rfind(line)) << road.out;
      for (const auto& rtb : s.tables) EXPECT_EQ(s.routes(rtb)["100.64.0.0/10"], privateNat) << rtb;
      EXPECT_EQ(s.routes(s.tables[1])["192.168.0.0/16"], privateNat);
    }

    ProgramRun r = s.run("rollback", {});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(stateOf(s), original) << r.out;
    // Not one change named the private gateway, on the road or back.
    if (!privateNat.empty()) {
      const Json log = testing::MotoServer::instance().requests();
      for (size_t i = from; i < log.size(); ++i) {
        if (!log[i]["operation"].is_string() || log[i]["operation"].get<std::string>().rfind("Describe", 0) == 0)
          continue;
        EXPECT_EQ(log[i]["params"].dump().find(privateNat), std::string::npos) << log[i].dump();
      }
    }
  }
}

// Without spoke backups (a road that only replaced the NAT gateways) the
// rollback restores the NAT gateways and routes, touches no spoke gateway and
// names what it leaves: the temporary NAT gateways, and no spoke, since none
// was deployed.
TEST(Rollback, WithoutSpokeBackupsRestoresTheNatGatewaysAndRoutesOnly) {
  DirectRoadScene s(2);
  const Json original = stateOf(s);
  ProgramRun road = s.run("trelmark", {"--replace-nat-gw-only"}, "yes\n");
  ASSERT_EQ(road.status, 0) << road.out << road.err;
  countChanges(s);
  ProgramRun r = s.run("rollback", {});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr(" No spoke backups found\n"));
  const std::string out = shapeOf(r.out);
  EXPECT_THAT(out, HasSubstr(kBothTemporariesLeft + "\n"));
  EXPECT_EQ(stateOf(s), original);
  EXPECT_EQ(s.controller->changes()["operations"], Json::array());
}

// Every controller gateway, whatever its VPC, as the controller shows it
// (addresses, SNAT, HA set, attachments).
Json allGateways(const DirectRoadScene& s) {
  Json out = Json::object();
  for (const auto& g : s.controller->gateways()) out[g.name] = g.toJson();
  return out;
}

// The greenfield record of the spoke the road was to deploy, naming `name`
// instead.
// A folder of an earlier version's greenfield road (no record of its run)
// whose spoke record names `name`.
void nameInGreenfieldRecord(const DirectRoadScene& s, const std::string& name) {
  std::filesystem::remove(s.backup(RoadRecord::kFileName));
  const std::string green = s.backup("greenfield/green.txt");
  Json record = Json::parse(readFile(green));
  record["gw_name"] = name;
  std::filesystem::remove(green);
  writeFileAtomic(s.backup("greenfield/" + name + ".txt"), record.dump());
}

// A road stopped before it deployed or replaced any spoke, then the rollback:
// a spoke gateway it finds by its records' names is removed only when it is
// in this VPC on one of the NAT-gateway backups' Elastic IPs. Another VPC's
// spoke of a greenfield record's name, the VPC's own spoke of that name on
// its own addresses, and the VPC's spoke that a road stopped at a refused
// detach backed up, stand as they were, addresses, SNAT, HA and attachments
// alike; the NAT gateways and routes come back and the last line names the
// temporary NAT gateways and only a spoke of this VPC that it left.
TEST(Rollback, LeavesEverySpokeTheRoadDidNotDeployAsItWas) {
  struct Case {
    const char* name;
    bool withSpoke;
    std::vector<std::string> roadOptions;
    std::function<void(DirectRoadScene&)> fault;  // before the road
    std::function<void(DirectRoadScene&)> after;  // on the road's folder
    std::string line;                             // a line of the rollback
    std::string leftSpoke = "";                   // a spoke its last line names
  };
  auto& moto = testing::MotoServer::instance();
  const Case cases[] = {
      {"a greenfield record naming another VPC's spoke",
       false,
       kGreenfield,
       [](DirectRoadScene& s) {
         // VPC A's spoke of one name with VPC B's greenfield road.
         auto shared = testing::spokeWithHa("shared", "vpc-0a0a0a0a0a0a0a0a0", "54.9.9.1", "54.9.9.2");
         shared[0].snat = true;
         shared[0].transit_gw = "transit1";
         s.controller->addGateways(shared);
         s.controller->fault("create_spoke_gw", "refuse", "busy", 1);
       },
       [](DirectRoadScene& s) { nameInGreenfieldRecord(s, "shared"); },
       " Leaving spoke gateway shared as it is: it is in vpc-0a0a0a0a0a0a0a0a0, not in "},
      {"a greenfield record naming the VPC's own spoke",
       true,
       kGreenfield,
       [](DirectRoadScene& s) { s.controller->fault("create_spoke_gw", "refuse", "busy", 1); },
       [](DirectRoadScene& s) { nameInGreenfieldRecord(s, "spoke1"); },
       " Leaving spoke gateway spoke1 as it is: it holds none of the Elastic IPs of the NAT gateway backups\n",
       "spoke1"},
      {"the VPC's spoke backed up, its detach refused",
       true,
       {},
       [](DirectRoadScene& s) { s.controller->fault("detach_spoke_from_transit_gw", "refuse", "busy", 1); },
       nullptr,
       " Spoke gateway spoke1 stands on its own addresses: putting back only what the direct road changed on it\n"},
      {"a greenfield road stopped at its second NAT gateway deletion",
       false,
       kGreenfield,
       [&](DirectRoadScene&) {
         moto.injectReply("DeleteNatGateway", 400,
                          "<Response><Errors><Error><Code>UnauthorizedOperation</Code><Message>no</Message></Error>"
                          "</Errors></Response>",
                          1, 1);
       },
       nullptr,
       "Creating NAT gateway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirectRoadScene s(2, c.withSpoke);
    c.fault(s);
    const Json original = stateOf(s);
    const Json gateways = allGateways(s);
    ProgramRun road = s.run("trelmark", c.roadOptions, "yes\n");
    ASSERT_NE(road.status, 0) << road.out << road.err;
    ASSERT_TRUE(isDirectory(s.backup("exitgate"))) << road.out;
    if (c.after) c.after(s);

    countChanges(s);
    ProgramRun r = s.run("rollback", {});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(stateOf(s), original) << r.out;
    EXPECT_EQ(allGateways(s), gateways) << r.out;
    EXPECT_EQ(s.controller->changes()["operations"], Json::array()) << r.out;
    EXPECT_THAT(r.out, HasSubstr(c.line));
    EXPECT_THAT(r.out, Not(HasSubstr("deployed")));
    const std::string out = shapeOf(r.out);
    const std::string spoke =
        c.leftSpoke.empty() ? ""
                            : "; spoke gateway " + c.leftSpoke + " of " + s.vpc +
                                  ", on none of the NAT gateways' Elastic IPs";
    EXPECT_THAT(out, HasSubstr(kBothTemporariesLeft + spoke + "\n"));
  }
}

// A table whose default route goes to the internet gateway and a narrower
// route to a NAT gateway: the rollback puts the narrow route back on its NAT
// gateway and leaves the default route on the internet gateway.
TEST(Rollback, ChangesOnlyTheRoutesThatWentToANatGateway) {
  DirectRoadScene s(2);
  const std::string igw = s.ec2->call("CreateInternetGateway", Json::object())["InternetGateway"]["InternetGatewayId"];
  s.ec2->call("AttachInternetGateway", Json{{"InternetGatewayId", igw}, {"VpcId", s.vpc}});
  const std::string rtb = s.ec2->call("CreateRouteTable", Json{{"VpcId", s.vpc}})["RouteTable"]["RouteTableId"];
  s.ec2->call("AssociateRouteTable",
              Json{{"RouteTableId", rtb}, {"SubnetId", s.subnet("10.0.150.0/24", s.nats[0].zone)}});
  s.ec2->call("CreateRoute", Json{{"RouteTableId", rtb}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"GatewayId", igw}});
  s.ec2->call("CreateRoute",
              Json{{"RouteTableId", rtb}, {"DestinationCidrBlock", "192.168.1.0/24"}, {"NatGatewayId", s.nats[0].id}});
  s.tables.push_back(rtb);
  const Json original = stateOf(s);
  ProgramRun road = s.run("trelmark", {}, "yes\n");
  ASSERT_EQ(road.status, 0) << road.out << road.err;
  ASSERT_NE(s.routes(rtb)["192.168.1.0/24"], s.nats[0].id);

  ProgramRun r = s.run("rollback", {});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(s.routes(rtb)["0.0.0.0/0"], igw) << r.out;
  EXPECT_EQ(stateOf(s), original) << r.out;
}

// The rollback after `holders` came up beside the road's gateways: it sends
// them nothing and ends with status 1.
ProgramRun rollbackBesideGateways(DirectRoadScene& s, const std::vector<testing::EmuGateway>& holders) {
  s.controller->addGateways(holders);
  const Json gateways = allGateways(s);
  countChanges(s);
  ProgramRun r = s.run("rollback", {});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(allGateways(s), gateways) << r.out;
  EXPECT_EQ(s.controller->changes()["operations"], Json::array()) << r.out;
  return r;
}

// A road stopped at a refused create_spoke_gw has deleted the backed-up
// spoke; then a gateway of its name came up elsewhere: deployed by hand in
// this VPC on another address (another account, no HA, other custom routes),
// or in another VPC. The rollback sends that gateway nothing, stays
// unfinished (the run active, a road refused) until the spoke is deployed as
// its line says, which the next rollback then finishes; it brings the
// routes and NAT gateways back, and ends with status 1, its last line naming
// the spoke it did not restore and why.
TEST(Rollback, ABackedUpSpokeWhoseNameAnotherGatewayHoldsIsNotRestored) {
  struct Case {
    const char* name;
    std::function<std::vector<testing::EmuGateway>(const DirectRoadScene&)> holder;
    std::string why;
  };
  const Case cases[] = {
      {"deployed by hand in this VPC",
       [](const DirectRoadScene& s) {
         auto gw = testing::spokeWithHa("spoke1", s.vpc, "54.7.7.7")[0];
         gw.account_name = "other-acct";
         gw.customized_cidrs = "192.168.0.0/16";
         return std::vector<testing::EmuGateway>{gw};
       },
       "its name is held by another gateway of VPC, on 54.7.7.7"},
      {"deployed in another VPC",
       [](const DirectRoadScene&) { return testing::spokeWithHa("spoke1", "vpc-0a0a0a0a0a0a0a0a0", "54.9.9.1", "54.9.9.2"); },
       "its name is held by a gateway in vpc-0a0a0a0a0a0a0a0a0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirectRoadScene s(2);
    Json original = stateOf(s);
    s.controller->fault("create_spoke_gw", "refuse", "busy", 1);
    ProgramRun road = s.run("trelmark", {}, "yes\n");
    ASSERT_EQ(road.status, 1) << road.out << road.err;
    ASSERT_FALSE(allGateways(s).contains("spoke1")) << road.out;
    const ProgramRun r = rollbackBesideGateways(s, c.holder(s));
    // Routes and NAT gateways as before the road.
    Json now = stateOf(s);
    for (Json* state : {&original, &now}) state->erase("spokes");
    EXPECT_EQ(now, original) << r.out;
    const std::string why = std::regex_replace(c.why, std::regex("VPC"), s.vpc);
    const std::string wayOn = "; its backup is in backups/" + s.vpc +
                              "/gw/spoke1.txt; the rollback is not finished: free the name and deploy spoke1 by hand "
                              "in " + s.vpc + " (account acct, subnet 10.0.200.0/26), then run rollback again: it "
                              "finishes the gateway's configuration\n";
    EXPECT_THAT(shapeOf(r.out),
                ::testing::EndsWith(kBothTemporariesLeft + "; spoke gateway spoke1 not restored: " + why + wayOn));
    // Unfinished, it stays the folder's run: a road stops before any change
    // naming rollback, and the next rollback ends 1 while the name is held.
    EXPECT_FALSE(pathExists(s.backup("set_aside")));
    countChanges(s);
    const ProgramRun roadBetween = s.run("trelmark", {}, "yes\n");
    EXPECT_EQ(roadBetween.status, 1) << roadBetween.out << roadBetween.err;
    EXPECT_THAT(roadBetween.err, HasSubstr("stopped part-way: run rollback again"));
    EXPECT_EQ(testing::MotoServer::instance().changes()["count"], 0);
    EXPECT_EQ(s.controller->changes()["count"], 0);
    const ProgramRun again = s.run("rollback", {});
    EXPECT_EQ(again.status, 1) << again.out << again.err;
    EXPECT_THAT(again.out, HasSubstr("spoke gateway spoke1 not restored: "));
    EXPECT_THAT(again.out, ::testing::EndsWith(wayOn));

    // Deployed by hand as the line says, with no HA gateway and attached to
    // nothing: the next rollback takes it for the spoke and finishes it.
    auto gateways = s.controller->gateways();
    gateways.erase(std::remove_if(gateways.begin(), gateways.end(),
                                  [](const testing::EmuGateway& g) { return g.name.rfind("spoke1", 0) == 0; }),
                   gateways.end());
    testing::EmuGateway byHand = testing::spokeWithHa("spoke1", s.vpc, "54.8.8.8")[0];
    byHand.subnet_cidr = "10.0.200.0/26";
    gateways.push_back(byHand);
    s.controller->reset();
    s.controller->addGateways(gateways);
    const ProgramRun finished = s.run("rollback", {});
    EXPECT_EQ(finished.status, 0) << finished.out << finished.err;
    const Json spoke = allGateways(s)["spoke1"];
    EXPECT_EQ(spoke["transit_gw"], "transit1") << spoke;
    EXPECT_EQ(spoke["domain"], "prod") << spoke;
    EXPECT_TRUE(allGateways(s).contains("spoke1-hagw"));
    EXPECT_FALSE(pathExists(s.backup("road.json")));
    const ProgramRun nothing = s.run("rollback", {});
    EXPECT_EQ(nothing.status, 0) << nothing.out << nothing.err;
    EXPECT_THAT(nothing.out, HasSubstr("Nothing to roll back"));
  }
}

// A gateway of a greenfield road's name is removed only when the road's
// record shows that road created it; without the record (an earlier
// version's road), only a primary that itself holds a NAT gateway's address,
// never one whose HA gateway alone holds one. A gateway it leaves on such an
// address stops the rollback before any change, naming the address.
TEST(Rollback, RemovesOnlyTheGatewaysTheRoadCreated) {
  struct Case {
    const char* name;
    std::function<void(DirectRoadScene&)> after;  // on the finished road
    bool removed;
  };
  const Case cases[] = {
      {"the record shows both created",
       [](DirectRoadScene& s) { writeRoadRecord(s, "greenfield", "green", Json::array({"green", "green-hagw"})); },
       true},
      {"the record shows none created",
       [](DirectRoadScene& s) { writeRoadRecord(s, "greenfield", "green", Json::array()); }, false},
      {"no record, the primary moved off its address",
       [](DirectRoadScene& s) {
         auto gws = s.controller->gateways();
         for (auto& g : gws)
           if (g.name == "green") g.public_ip = "54.8.8.8";
         testing::MotoServer::instance().releaseAddress(s.nats[0].ip);
         s.controller->reset();
         s.controller->addGateways(gws);
         std::filesystem::remove(s.backup("road.json"));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirectRoadScene s(2, false);
    const Json original = stateOf(s);
    ProgramRun road = s.run("trelmark", kGreenfield, "yes\n");
    ASSERT_EQ(road.status, 0) << road.out << road.err;
    c.after(s);
    const Json gateways = allGateways(s);
    const Json before = stateOf(s);

    countChanges(s);
    ProgramRun r = s.run("rollback", {});
    if (c.removed) {
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(stateOf(s), original) << r.out;
      EXPECT_THAT(r.out, HasSubstr(" Removing spoke gateway green and its HA gateway, which the direct road deployed"));
      EXPECT_EQ(Json::parse(readFile(lastSetAsideRecord(s)))["rolled_back"], "finished");
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(allGateways(s), gateways) << r.out;
    EXPECT_EQ(stateOf(s), before) << r.out;
    EXPECT_EQ(s.controller->changes()["count"], 0) << r.out;
    EXPECT_EQ(testing::MotoServer::instance().changes()["count"], 0) << r.out;
    EXPECT_THAT(r.err, HasSubstr("which this rollback does not remove; free the address and run rollback again"));
    EXPECT_THAT(r.out, Not(HasSubstr("Removing spoke gateway")));
    // No rollback began: a road may still go on.
    EXPECT_TRUE(!pathExists(s.backup("road.json")) ||
                !Json::parse(readFile(s.backup("road.json"))).contains("rolled_back"));
  }
}

// The last line offers for deletion by hand only the NAT gateways whose road
// tag names this VPC: the VPC's own gateway named temp-gw1, and one tagged
// with another VPC's road value, are brought back like the others and never
// offered.
TEST(Rollback, OffersOnlyTheRoadsOwnTemporaryNatGateways) {
  DirectRoadScene s(3);
  s.ec2->call("CreateTags", Json{{"Resources", Json::array({s.nats[1].id})},
                                 {"Tags", Json::array({Json{{"Key", "Name"}, {"Value", "temp-gw1"}}})}});
  s.ec2->call("CreateTags",
              Json{{"Resources", Json::array({s.nats[2].id})},
                   {"Tags", Json::array({Json{{"Key", "trelmark-direct-road"},
                                              {"Value", "vpc-0a0a0a0a0a0a0a0a0/run-1/temp-gw2"}}})}});
  const Json original = stateOf(s);
  ProgramRun road = s.run("trelmark", {}, "yes\n");
  ASSERT_EQ(road.status, 0) << road.out << road.err;
  ProgramRun r = s.run("rollback", {});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(stateOf(s), original) << r.out;
  // The road's own, by the tag it wrote, each with its Elastic IP and
  // allocation: what releasing it takes.
  std::map<std::string, std::string> own;
  for (const auto& g : s.ec2->paginate("DescribeNatGateways", Json::object(), "NatGateways"))
    for (const auto& t : g["Tags"])
      if (t["Key"] == "trelmark-direct-road" && t["Value"].get<std::string>().rfind(s.vpc + "/", 0) == 0)
        own[t["Value"].get<std::string>().substr(t["Value"].get<std::string>().rfind('/') + 1)] =
            g["NatGatewayId"].get<std::string>() + ") on Elastic IP " +
            g["NatGatewayAddresses"][0]["PublicIp"].get<std::string>() + " (" +
            g["NatGatewayAddresses"][0]["AllocationId"].get<std::string>();
  ASSERT_EQ(own.size(), 2u);
  EXPECT_THAT(withoutSpokeReaddressed(r.out), HasSubstr(" Left in place: the temporary NAT gateway temp-gw1 (" + own["temp-gw1"] +
                               "): no route uses it; the temporary NAT gateway temp-gw2 (" + own["temp-gw2"] +
                               "): no route uses it\n"));
}

Json addressOf(const DirectRoadScene& s, const std::string& allocation) {
  return s.ec2->call("DescribeAddresses", Json{{"AllocationIds", Json::array({allocation})}})["Addresses"][0];
}

// A greenfield road deploys its spoke gateway on the first two freed Elastic
// IPs, which the spoke then holds, as on AWS. The rollback removes that
// spoke, HA gateway first (detached first when the road attached it), before
// it re-creates the NAT gateways, and ends with every NAT gateway on its
// address and every route as before the road; a second one changes nothing.
TEST(Rollback, AGreenfieldRoadIsRolledBack) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    Json spokeChanges;
    // Spoke backups no run of this record took, left in gw/: never read.
    bool strayGwBackups = false;
  };
  const Case cases[] = {
      {"no transit gateway", {}, Json::array({"disable_spoke_ha", "delete_container"})},
      {"attached to a transit gateway",
       {"--transit-gw", "transit1"},
       Json::array({"detach_spoke_from_transit_gw", "disable_spoke_ha", "delete_container"})},
      {"spoke backups in gw/", {}, Json::array({"disable_spoke_ha", "delete_container"}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirectRoadScene s(3, false);
    const Json original = stateOf(s);
    std::vector<std::string> options = kGreenfield;
    options.insert(options.end(), c.options.begin(), c.options.end());
    ProgramRun road = s.run("trelmark", options, "yes\n");
    ASSERT_EQ(road.status, 0) << road.out << road.err;
    for (int i : {0, 1}) ASSERT_TRUE(addressOf(s, s.nats[i].allocation).contains("AssociationId")) << road.out;
    if (c.strayGwBackups) {
      const Json old{{"gw_name", "old"},         {"transit_gw_name", "transit1"}, {"account_name", "acct"},
                     {"vpc_size", "t3.small"},   {"vpc_id", s.vpc},              {"vpc_region", "us-east-1"},
                     {"gw_subnet_cidr", "10.0.200.0/26"}, {"customized_cidr_list", nullptr}};
      makeDirs(s.backup("gw"));
      writeFileAtomic(s.backup("gw/old.txt"), old.dump());
      writeFileAtomic(s.backup("gw/old-hagw.txt"), Json{{"gw_subnet_cidr", "10.0.201.0/26"}}.dump());
    }

    countChanges(s);
    ProgramRun r = s.run("rollback", {});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(stateOf(s), original) << r.out;
    EXPECT_EQ(s.controller->changes()["operations"], c.spokeChanges);
    const std::string removing = " Removing spoke gateway green and its HA gateway, which the direct road deployed, "
                                 "to free the NAT gateways' Elastic IPs\n";
    EXPECT_THAT(r.out, HasSubstr(removing));
    EXPECT_LT(r.out.find(removing), r.out.find("Creating NAT gateway")) << r.out;
    EXPECT_THAT(shapeOf(r.out),
                HasSubstr(kBothTemporariesLeft + "\n"));

    countChanges(s);
    ProgramRun again = s.run("rollback", {});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(stateOf(s), original);
    EXPECT_EQ(testing::MotoServer::instance().changes()["operations"], Json::array()) << again.out;
    EXPECT_EQ(s.controller->changes()["operations"], Json::array()) << again.out;
  }
}

// An address the rollback would re-create a NAT gateway on that something
// other than the road's spoke holds stops it before any change, naming the
// address and its holder: one free after the road taken by an instance, and
// one the spoke stood on moved onto an interface of the operator's (the
// controller still names it the spoke's).
TEST(Rollback, AnAddressHeldBySomethingElseStopsItBeforeAnyChange) {
  for (const size_t i : {size_t{2}, size_t{0}}) {
    SCOPED_TRACE(i == 2 ? "a free one taken" : "the spoke's moved");
    DirectRoadScene s(3, false);
    ProgramRun road = s.run("trelmark", kGreenfield, "yes\n");
    ASSERT_EQ(road.status, 0) << road.out << road.err;
    if (i == 2)
      ASSERT_TRUE(testing::MotoServer::instance().holdAddress(s.nats[2].ip, s.vpc, "10.0.60.0/26", "web-1"));
    else
      testing::MotoServer::instance().handChangeNow(testing::HandChange::toInterface(s.nats[0].ip, s.vpc));
    const std::string eni = addressOf(s, s.nats[i].allocation)["NetworkInterfaceId"];
    const Json before = stateOf(s);
    countChanges(s);
    ProgramRun r = s.run("rollback", {});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("Elastic IP " + s.nats[i].ip + " (" + s.nats[i].allocation +
                                 ") of NAT gateway backup backups/" + s.vpc + "/exitgate/" + s.nats[i].id +
                                 ".txt is held by network interface " + eni + " ("));
    EXPECT_EQ(stateOf(s), before);
    EXPECT_EQ(testing::MotoServer::instance().changes()["count"], 0);
    EXPECT_EQ(s.controller->changes()["count"], 0);
  }
}

// The road stopped after moving routes and before deleting any NAT gateway
// (no NAT-gateway backup yet): the rollback puts every route back on its own
// NAT gateway, which still stands, also where a zone has two.
TEST(Rollback, AfterARoadStoppedBeforeDeletingPutsRoutesBackOnTheStandingNatGateways) {
  DirectRoadScene s(3, true, {"us-east-1a", "us-east-1a", "us-east-1b"});
  auto& moto = testing::MotoServer::instance();
  const Json original = stateOf(s);
  // The third table's move refused.
  moto.injectReply("ReplaceRoute", 400,
                   "<Response><Errors><Error><Code>UnauthorizedOperation</Code><Message>no</Message></Error></Errors>"
                   "</Response>",
                   1, 2);
  ProgramRun road = s.run("trelmark", {}, "yes\n");
  ASSERT_EQ(road.status, 1) << road.out << road.err;
  ASSERT_FALSE(isDirectory(s.backup("exitgate")));
  ASSERT_NE(stateOf(s), original);
  ProgramRun r = s.run("rollback", {});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(stateOf(s), original) << r.out;
  countChanges(s);
  r = s.run("rollback", {});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(moto.changes()["operations"], Json::array()) << r.out;
}

// A rollback stopped half way is finished by a rerun that neither deletes the
// re-created spoke nor makes a NAT gateway twice.
TEST(Rollback, ARerunFinishesAPartialRollback) {
  for (const char* refused : {"create_spoke_gw", "enable_spoke_ha", "attach_spoke_to_transit_gw"}) {
    SCOPED_TRACE(refused);
    DirectRoadScene s(2);
    const Json original = stateOf(s);
    ProgramRun road = s.run("trelmark", {}, "yes\n");
    ASSERT_EQ(road.status, 0) << road.out << road.err;
    s.controller->fault(refused, "refuse", "busy", 1);
    ProgramRun first = s.run("rollback", {});
    EXPECT_EQ(first.status, 1) << first.out << first.err;
    EXPECT_THAT(first.out, HasSubstr("busy"));
    // Its last line names the way on that the rerun below follows (a refusal
    // may well meet the same request again: what to mend comes first).
    EXPECT_THAT(first.err, ::testing::EndsWith(" Stopped: rollback of " + s.vpc +
                                               "; mend what the controller refused, then rerun rollback to go on\n"));
    countChanges(s);
    ProgramRun second = s.run("rollback", {});
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_EQ(stateOf(s), original) << second.out;
    const auto changed = s.controller->changes()["operations"];
    EXPECT_EQ(std::count(changed.begin(), changed.end(), Json("delete_container")), 0) << changed;
    EXPECT_EQ(std::count(changed.begin(), changed.end(), Json("create_spoke_gw")),
              refused == std::string("create_spoke_gw") ? 1 : 0);
    for (const auto& n : s.nats) EXPECT_THAT(second.out, HasSubstr("already runs on " + n.allocation));
    for (const Json read = testing::MotoServer::instance().changes(); const auto& op : read["operations"])
      EXPECT_NE(op, "CreateNatGateway") << second.out;
  }
}

// Road, road, rollback: the second road replaced spoke1 standing on the
// first road's addresses (the VPC's original Elastic IPs); the rollback
// re-creates it without an address, so those two stay allocated, associated
// with nothing, and its last line names them to keep: the first road's
// rollback, the way on the same line names, re-creates its NAT gateways on
// them.
// The first road's temporaries still carry its tables: the line names each
// with the tables that use it as their egress, never as one to remove, and
// the way that puts those routes back (the first road, set aside by the
// second, moved back into place and rolled back); the second road's, which
// carry nothing now, are left for removal. Done as it says, the first road's
// tables are back on their own NAT gateways: that rollback finds spoke1 on
// the new addresses, ends 1 naming the plain rerun, which takes it and ends 0.
TEST(Rollback, ASpokeReCreatedWithoutItsAddressesNamesTheElasticIpsLeftAllocated) {
  DirectRoadScene s(2);
  ASSERT_EQ(s.run("trelmark", {}, "yes\n").status, 0);
  const std::string firstTemps[] = {s.natByName("temp-gw1"), s.natByName("temp-gw2")};
  // Two NAT gateways in subnets of their own, each the default route of a
  // private table, for the second road.
  for (int i = 0; i < 2; ++i) {
    const std::string subnet = s.subnet("10.0." + std::to_string(60 + i) + ".0/24", "us-east-1a");
    const std::string allocation = s.ec2->call("AllocateAddress", Json{{"Domain", "vpc"}})["AllocationId"];
    const std::string nat = s.ec2->call("CreateNatGateway", Json{{"SubnetId", subnet}, {"AllocationId", allocation}})
                                ["NatGateway"]["NatGatewayId"];
    const std::string rtb = s.ec2->call("CreateRouteTable", Json{{"VpcId", s.vpc}})["RouteTable"]["RouteTableId"];
    const std::string priv = s.subnet("10.0." + std::to_string(70 + i) + ".0/24", "us-east-1a");
    s.ec2->call("AssociateRouteTable", Json{{"RouteTableId", rtb}, {"SubnetId", priv}});
    s.ec2->call("CreateRoute", Json{{"RouteTableId", rtb}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", nat}});
  }
  const ProgramRun second = s.run("trelmark", {}, "yes\n");
  ASSERT_EQ(second.status, 0) << second.out << second.err;

  const ProgramRun back = s.run("rollback", {});
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  std::string left;
  for (const auto& n : s.nats) {
    const Json a = s.ec2->call("DescribeAddresses", Json{{"AllocationIds", Json::array({n.allocation})}})["Addresses"][0];
    EXPECT_FALSE(a.contains("AssociationId")) << a;
    left += (left.empty() ? "" : ", ") + n.allocation + " (" + n.ip + ")";
  }
  for (int i = 0; i < 2; ++i)
    EXPECT_THAT(withoutTemporaryAddresses(back.out),
                HasSubstr("the temporary NAT gateway temp-gw" + std::to_string(i + 1) + " (" + firstTemps[i] +
                          ") (the routes of " + s.tables[i] + " use it): their egress, not to remove while they use it"));
  for (const auto& [id, name] : s.natGateways())
    if (id != firstTemps[0] && id != firstTemps[1] && name.rfind("temp-gw", 0) == 0) {
      EXPECT_THAT(back.out, HasSubstr(name + " (" + id + ")"));
      EXPECT_THAT(back.out, Not(HasSubstr(id + ") (the routes")));
    }
  const std::string firstRun = Json::parse(readFile(s.backup("set_aside/" + [&] {
    for (const auto& e : std::filesystem::directory_iterator(s.backup("set_aside")))
      if (e.path().filename().string().rfind("finished-", 0) == 0) return e.path().filename().string();
    return std::string();
  }() + "/road.json")))["run_id"];
  EXPECT_THAT(back.out, ::testing::EndsWith("; the Elastic IPs " + left +
                                            " that spoke gateway spoke1 had right before the road are left allocated "
                                            "to the account, associated with nothing: keep them, the rollback of run " +
                                            firstRun + " re-creates its NAT gateways on them\n"));
  EXPECT_THAT(back.out, Not(HasSubstr("release-address --allocation-id <id>")));

  const std::smatch way = [&] {
    std::smatch m;
    std::regex_search(back.out, m, std::regex("move the record and backups in (\\S+) back into (\\S+), then run rollback"));
    return m;
  }();
  ASSERT_FALSE(way.empty()) << back.out;
  EXPECT_EQ(way[2].str(), "backups/" + s.vpc);
  for (const auto& e : std::filesystem::directory_iterator(s.dir.file(way[1].str())))
    std::filesystem::rename(e.path(), s.dir.file(way[2].str() + "/" + e.path().filename().string()));
  ProgramRun first = s.run("rollback", {});
  // A spoke it could not tell for the backed-up one is taken by the next
  // rollback, as its line says.
  EXPECT_EQ(first.status, 1) << first.out << first.err;
  EXPECT_THAT(first.out, ::testing::EndsWith("; the rollback is not finished: run rollback again: it takes spoke "
                                             "gateway spoke1, which stands in " + s.vpc + " on the backup's account "
                                             "acct and subnet 10.0.200.0/26, for the backed-up spoke and finishes "
                                             "the gateway's configuration\n"));
  first = s.run("rollback", {});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(s.routesOffTheirOwnAddresses(), "");
}

// The help says what the rollback undoes, what it asks, and that a mode's
// run is reverted by trelmark instead; it needs no other option.
TEST(Rollback, HelpSaysWhatItUndoesAndWhatItAsks) {
  testing::TempDir dir;
  ProgramRun r = testing::runProgram(std::string(TM_BINARY_DIR) + "/rollback", {"-h"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* part : {"Restore route tables from backup", "what trelmark without --yaml_file (the direct road)",
                           "  Enter Quillvane Controller Password: \n", "trelmark --yaml_file FILE --revert"})
    EXPECT_THAT(r.out, HasSubstr(part));
}

// A rollback stopped a second after its first CreateNatGateway (Ctrl-C, or
// kill -9) leaves NAT gateways pending on their Elastic IPs. The next
// rollback waits for them before its first change and takes them, without a
// second creation on an address, and ends with the VPC as it was; one that
// ended "failed" meanwhile is never taken: it is named with AWS's reason and
// the next rollback makes a new one. A NAT gateway that fails in the
// rollback's own wait fails that rollback with AWS's reason and the way on,
// and the rollback after it makes a new one.
// Its waits print "still waiting" lines.
TEST(Rollback, ARollbackStoppedWhileNatGatewaysArePendingIsFinishedByTheNext) {
  struct Case {
    int signal;  // 0: not stopped
    bool fails;
  };
  for (const Case& c : {Case{SIGINT, false}, Case{SIGKILL, false}, Case{SIGKILL, true}, Case{0, true}}) {
    SCOPED_TRACE(std::string(c.signal ? strsignal(c.signal) : "not stopped") + (c.fails ? ", a NAT gateway fails" : ""));
    DirectRoadScene s(2);
    auto& moto = testing::MotoServer::instance();
    const Json original = stateOf(s);
    ProgramRun road = s.run("trelmark", {}, "yes\n");
    ASSERT_EQ(road.status, 0) << road.out << road.err;
    moto.setNatLinger(c.signal ? 6 : 2);
    if (c.fails) moto.failNextNatGateway("Gateway.NotAttached", "Network " + s.vpc + " has no Internet gateway");
    auto env = s.env();
    env["TRELMARK_AWS_WAITER_DELAY"] = "0.25";
    env["TRELMARK_WAIT_PROGRESS_INTERVAL"] = "1";
    const std::string rollback = std::string(TM_BINARY_DIR) + "/rollback";
    const size_t before = moto.requests("CreateNatGateway").size();
    const std::string failure = "NAT gateway nat-[0-9a-f]+ in subnet-[0-9a-f]+ failed \\(Gateway.NotAttached\\): "
                                "Network " + s.vpc + " has no Internet gateway";

    ProgramRun next;
    if (c.signal) {
      pid_t pid = testing::startProgram(rollback, s.commonArgs(), s.dir.path(), env);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (moto.requests("CreateNatGateway").size() == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::this_thread::sleep_for(std::chrono::seconds(1));
      ::kill(pid, c.signal);
      ProgramRun stopped = testing::finishProgram(pid, s.dir.path());
      EXPECT_EQ(stopped.status, c.signal == SIGINT ? 130 : -1) << stopped.out << stopped.err;
    } else {
      next = testing::runProgram(rollback, s.commonArgs(), s.dir.path(), env);
      EXPECT_EQ(next.status, 1) << next.out << next.err;
      EXPECT_THAT(next.err, ::testing::ContainsRegex(failure));
      // It names the way on, as a wait that gave up does.
      EXPECT_THAT(next.err, ::testing::EndsWith(" Stopped: rollback of " + s.vpc + "; rerun rollback to go on\n"));
    }
    const size_t created = moto.requests("CreateNatGateway").size();
    ASSERT_GT(created, before);

    // What the stopped one left pending ends once the next is seen still waiting for it.
    next = c.signal ? testing::runProgramSaying(rollback, s.commonArgs(), s.dir.path(), env, "  still waiting for nat-",
                                                [&] { moto.endNatLingers(); })
                    : testing::runProgram(rollback, s.commonArgs(), s.dir.path(), env);
    ASSERT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_EQ(stateOf(s), original) << next.out;
    // The wait for what the stopped one left says how long it has lasted, as
    // the modes' waits do, and names a gateway that ended failed.
    if (c.signal) {
      EXPECT_THAT(next.out,
                  ::testing::ContainsRegex("[0-9]   still waiting for nat-[0-9a-f]+.* to be available, [0-9]+s"));
      if (c.fails) {
        EXPECT_THAT(next.out + next.err, ::testing::ContainsRegex(failure));
      }
    }
    // A failed gateway is made again; a pending one is only waited for.
    EXPECT_EQ(moto.requests("CreateNatGateway").size(), c.fails ? created + 1 : created) << next.out;
  }
}

// A rollback killed while the NAT gateways it re-created are pending, then
// one whose wait for them fails (AWS throttles it, or the waiter's attempts
// run out while they are still pending): that rollback cannot see, so it
// ends 1 before any change, naming the failure and the rerun; followed once
// they are available, the rollback ends 0 with the VPC as it was.
TEST(Rollback, AFailedWaitForPendingNatGatewaysStopsItBeforeAnyChange) {
  DirectRoadScene s(2);
  auto& moto = testing::MotoServer::instance();
  const Json original = stateOf(s);
  ASSERT_EQ(s.run("trelmark", {}, "yes\n").status, 0);
  moto.setNatLinger(15);
  const size_t before = moto.requests("CreateNatGateway").size();
  const pid_t pid =
      testing::startProgram(std::string(TM_BINARY_DIR) + "/rollback", s.commonArgs(), s.dir.path(), s.env());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (moto.requests("CreateNatGateway").size() < before + 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::kill(pid, SIGKILL);
  testing::finishProgram(pid, s.dir.path());
  moto.setNatLinger(0);
  const Json stopped = stateOf(s);
  for (const bool throttled : {true, false}) {
    SCOPED_TRACE(throttled ? "throttled" : "attempts run out");
    const ProgramRun r = s.runFailingWait("rollback", {}, throttled, "  waiting for nat-");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.err, ::testing::HasSubstr("**Error** the wait for NAT gateway(s) ["));
    EXPECT_THAT(r.err, ::testing::HasSubstr(throttled ? "RequestLimitExceeded" : "Max attempts exceeded"));
    EXPECT_THAT(r.err, ::testing::EndsWith(" Stopped: rollback of " + s.vpc + "; rerun rollback to go on\n"));
    EXPECT_EQ(stateOf(s), stopped);
  }
  moto.endNatLingers();
  auto env = s.env();
  env["TRELMARK_AWS_WAITER_DELAY"] = "0.5";
  const ProgramRun followed =
      testing::runProgram(std::string(TM_BINARY_DIR) + "/rollback", s.commonArgs(), s.dir.path(), env);
  EXPECT_EQ(followed.status, 0) << followed.out << followed.err;
  EXPECT_EQ(stateOf(s), original);
}

// Missing or unreadable backups, a refused login and bad options stop the
// rollback before any change, with the status of each cause.
TEST(Rollback, StopsBeforeAnyChange) {
  const std::string kNoBackups = "No backups found";
  struct Case {
    const char* name;
    std::function<void(DirectRoadScene&)> damage;
    std::vector<std::string> options;
    int status;
    std::string output;
  };
  auto removeNat = [](DirectRoadScene& s, int i) {
    std::filesystem::remove(s.backup("exitgate/" + s.nats[i].id + ".txt"));
  };
  // A record that names no backups (an earlier version's): a backup gone
  // from the folder is then found by what the rollback reads.
  // A record of an earlier version, which names no backups before their
  // changes: the folder's files are read as then.
  auto unnamed = [](DirectRoadScene& s) {
    rewriteBackup(s, "road.json", [](Json& r) {
      r.erase("backups");
      r.erase("format");
    });
  };
  std::optional<FolderLock> held;
  const Case cases[] = {
      {"no backups at all", [](DirectRoadScene& s) { std::filesystem::remove_all(s.backup("")); }, {}, 1, kNoBackups},
      {"no NAT gateway backups",
       [&](DirectRoadScene& s) {
         unnamed(s);
         std::filesystem::remove_all(s.backup("exitgate"));
       },
       {},
       1,
       kNoBackups},
      {"one NAT gateway backup",
       [&](DirectRoadScene& s) {
         unnamed(s);
         removeNat(s, 1);
       },
       {},
       1,
       "Not enough NAT gateway backups found\n"},
      {"a NAT gateway backup the record names, missing",
       [&](DirectRoadScene& s) { removeNat(s, 1); },
       {},
       1,
       "/road.json names are missing; put them back and run rollback again\n"},
      {"a NAT gateway backup without its subnet",
       [](DirectRoadScene& s) {
         rewriteBackup(s, "exitgate/" + s.nats[1].id + ".txt", [](Json& n) { n.erase("SubnetId"); });
       },
       {},
       1,
       "Not enough NAT gateway backups found\n"},
      {"a NAT gateway backup without tags",
       [](DirectRoadScene& s) {
         rewriteBackup(s, "exitgate/" + s.nats[0].id + ".txt", [](Json& n) { n.erase("Tags"); });
       },
       {},
       1,
       "Not enough NAT gateway backups found\n"},
      {"a NAT gateway backup that is not UTF-8",
       [&](DirectRoadScene& s) {
         removeNat(s, 0);
         writeFileAtomic(s.backup("exitgate/" + s.nats[0].id + ".txt"), "{\"SubnetId\": \"\xff\xfe\"}");
       },
       {},
       1,
       "Not enough NAT gateway backups found\n"},
      {"a spoke record without its size",
       [](DirectRoadScene& s) { rewriteBackup(s, "gw/spoke1.txt", [](Json& gw) { gw.erase("vpc_size"); }); },
       {},
       1,
       "vpc_size"},
      {"no HA record",
       [&](DirectRoadScene& s) {
         unnamed(s);
         std::filesystem::remove(s.backup("gw/spoke1-hagw.txt"));
       },
       {},
       1,
       "no HA gateway record"},
      // Restored onto the table its record names, it would change another one.
      {"a route-table backup of another table than its file's name",
       [](DirectRoadScene& s) {
         rewriteBackup(s, "rt/" + s.tables[1] + ".txt", [&](Json& t) { t["RouteTableId"] = s.tables[0]; });
       },
       {},
       1,
       "/rt/"},
      {"a route-table backup that is not JSON",
       [](DirectRoadScene& s) {
         std::filesystem::remove(s.backup("rt/" + s.tables[1] + ".txt"));
         writeFileAtomic(s.backup("rt/" + s.tables[1] + ".txt"), "{\"RouteTableId\": ");
       },
       {},
       1,
       "**Error**"},
      {"a record of another VPC",
       [](DirectRoadScene& s) { rewriteBackup(s, "road.json", [](Json& r) { r["vpc"] = "vpc-0a0a0a0a0a0a0a0a0"; }); },
       {},
       1,
       "road.json is the record of a road on vpc-0a0a0a0a0a0a0a0a0, not on vpc-"},
      {"a spoke backup the record names, missing",
       [](DirectRoadScene& s) {
         rewriteBackup(s, "road.json", [](Json& r) {
           r["backups"] = Json::array({"gw/spoke1.txt", "gw/spoke1-hagw.txt"});
         });
         std::filesystem::remove(s.backup("gw/spoke1.txt"));
       },
       {},
       1,
       "/gw/spoke1.txt that backups/"},
      // The cause and the way on, as any failure of the rollback.
      {"a refused login", nullptr, {"--controller-password", "wrong"}, 1, " Login failed\n"},
      {"the backup folder in use by another run",
       [&](DirectRoadScene& s) { held.emplace(s.dir.file("backups/" + s.vpc)); },
       {},
       1,
       " is in use by another run (pid " + std::to_string(::getpid()) + ")\n"},
      {"no VPC option", nullptr, {"--vpc"}, 2, "error: argument --vpc: expected one argument"},
      {"an empty VPC option",
       nullptr,
       {"--vpc", ""},
       1,
       "**Error** argument --vpc: the value is empty; give the VPC's id, such as --vpc vpc-0abc1234\n"},
      // Another region's or account's VPC, or none: before the lock and the login.
      {"another region",
       nullptr,
       {"--region", "us-west-2"},
       1,
       " not found in account 123456789012, region us-west-2\n"},
      {"an unknown VPC",
       nullptr,
       {"--vpc", "vpc-0000000000000000a"},
       1,
       "**Error** VPC vpc-0000000000000000a not found in account 123456789012, region us-east-1\n"},
  };
  DirectRoadScene s(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.seed();
    ProgramRun road = s.run("trelmark", {}, "yes\n");
    ASSERT_EQ(road.status, 0) << road.out << road.err;
    const Json before = stateOf(s);
    if (c.damage) c.damage(s);
    countChanges(s);
    ProgramRun r = s.run("rollback", c.options);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr(c.output));
    // The NAT-gateway backup stops print their line alone, without a time
    // stamp; "No backups found" on standard error, naming the folder searched.
    if (std::string(c.name).find("another table") != std::string::npos) {
      EXPECT_THAT(r.err, HasSubstr("**Error** backups/" + s.vpc + "/rt/" + s.tables[1] + ".txt: it holds route table " +
                                   s.tables[0] + ", not " + s.tables[1] + " as its name says: put the backup of " +
                                   s.tables[1] + " in its place"));
    }
    if (std::string(c.name) == "a refused login") {
      EXPECT_THAT(r.err, HasSubstr("**Error** controller login to "));
      EXPECT_THAT(r.err, ::testing::EndsWith(" Stopped: rollback of " + s.vpc +
                                             "; check --controller-user and the controller password "
                                             "(--controller-password, or the one typed at the prompt), then rerun "
                                             "rollback to go on\n"));
    }
    if (c.output == kNoBackups) {
      EXPECT_THAT(r.err, ::testing::StartsWith("No backups found in backups/" + s.vpc + "/exitgate\n"));
      // The --backupdir it looked in, and the way on.
      // Without the VPC's folder, a road that stopped before its first change
      // (it makes none) is the other cause.
      const std::string noFolder = "; it holds no folder " + s.vpc +
                                   ": if the road ran with this --backupdir, it stopped before its first change "
                                   "(such a road makes no folder) and there is nothing to undo";
      EXPECT_THAT(r.err, ::testing::EndsWith("/backups): run rollback with the --backupdir the road ran with (its "
                                             "default, backups, is under the directory the road ran in)" +
                                             (std::string(c.name) == "no backups at all" ? noFolder : "") + "\n"));
      EXPECT_THAT(r.err, HasSubstr("\nLooked in --backupdir backups (" + s.dir.path()));
      EXPECT_EQ(r.out, "");
    } else if (c.output.rfind("Not enough", 0) == 0) {
      EXPECT_EQ(r.out, c.output);
    }
    EXPECT_EQ(stateOf(s), before);
    EXPECT_EQ(testing::MotoServer::instance().changes()["count"], 0);
    EXPECT_EQ(s.controller->changes()["count"], 0);
    held.reset();
  }
}

// A rollback reads only its run's backups, of this VPC: files put into a
// recorded run's folders by hand (a route-table backup copied in under
// another table's id, a NAT-gateway backup whose subnet is another VPC's)
// are not read, named in one line, and the rollback ends as it would
// without them; in a folder without a record (an earlier version's), where
// every file is read, a backup of another VPC stops it with status 1 before
// any change, naming the file.
TEST(Rollback, ReadsOnlyItsRunsBackupsOfThisVpc) {
  struct Case {
    const char* name;
    bool recorded;
    bool table, nat;  // which foreign backup is put in
    std::string stop;  // "" when it ends 0
  };
  const Case cases[] = {
      {"both, into a recorded run's folders", true, true, true, ""},
      {"another VPC's NAT gateway, no record", false, false, true, "is in subnet "},
      {"another VPC's route table, no record", false, true, false, ", not of "},
  };
  DirectRoadScene s(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.seed();
    // A table of the VPC whose default route goes to the internet gateway,
    // and a subnet and an address of another VPC.
    const std::string igw = s.ec2->call("CreateInternetGateway", Json::object())["InternetGateway"]["InternetGatewayId"];
    s.ec2->call("AttachInternetGateway", Json{{"InternetGatewayId", igw}, {"VpcId", s.vpc}});
    const std::string publicTable = s.ec2->call("CreateRouteTable", Json{{"VpcId", s.vpc}})["RouteTable"]["RouteTableId"];
    s.ec2->call("CreateRoute", Json{{"RouteTableId", publicTable}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"GatewayId", igw}});
    const std::string otherVpc = s.ec2->call("CreateVpc", Json{{"CidrBlock", "10.9.0.0/16"}})["Vpc"]["VpcId"];
    const std::string otherSubnet =
        s.ec2->call("CreateSubnet", Json{{"VpcId", otherVpc}, {"CidrBlock", "10.9.1.0/24"}})["Subnet"]["SubnetId"];
    const Json address = s.ec2->call("AllocateAddress", Json{{"Domain", "vpc"}});

    ProgramRun road = s.run("trelmark", {}, "yes\n");
    ASSERT_EQ(road.status, 0) << road.out << road.err;
    if (!c.recorded) std::filesystem::remove(s.backup("road.json"));
    std::vector<std::string> foreign;
    if (c.table) {
      Json table = Json::parse(readFile(s.backup("rt/" + s.tables[0] + ".txt")));
      table["RouteTableId"] = publicTable;
      if (!c.recorded) table["VpcId"] = otherVpc;
      writeFileAtomic(s.backup("rt/" + publicTable + ".txt"), table.dump());
      foreign.push_back("backups/" + s.vpc + "/rt/" + publicTable + ".txt");
    }
    if (c.nat) {
      Json nat = Json::parse(readFile(s.backup("exitgate/" + s.nats[0].id + ".txt")));
      nat["NatGatewayId"] = "nat-0f0f0f0f0f0f0f0f0";
      nat["SubnetId"] = otherSubnet;
      nat["NatGatewayAddresses"][0]["AllocationId"] = address["AllocationId"];
      nat["NatGatewayAddresses"][0]["PublicIp"] = address["PublicIp"];
      writeFileAtomic(s.backup("exitgate/nat-0f0f0f0f0f0f0f0f0.txt"), nat.dump());
      foreign.push_back("backups/" + s.vpc + "/exitgate/nat-0f0f0f0f0f0f0f0f0.txt");
    }
    const auto publicRoutes = s.routes(publicTable);
    countChanges(s);
    const ProgramRun r = s.run("rollback", {});
    if (!c.stop.empty()) {
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_THAT(r.err, HasSubstr(foreign[0] + " " + (c.nat ? c.stop + otherSubnet : "is of " + otherVpc + c.stop)));
      EXPECT_EQ(testing::MotoServer::instance().changes()["count"], 0);
      EXPECT_EQ(s.controller->changes()["count"], 0);
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(" Not read, as backups/" + s.vpc + "/road.json does not name them: " +
                                 foreign[0] + ", " + foreign[1] + "\n"));
    EXPECT_EQ(s.routesOffTheirOwnAddresses(), "");
    EXPECT_EQ(s.routes(publicTable), publicRoutes);
    const Json inOther = s.ec2->paginate(
        "DescribeNatGateways",
        Json{{"Filter", Json::array({Json{{"Name", "vpc-id"}, {"Values", Json::array({otherVpc})}}})}}, "NatGateways");
    EXPECT_TRUE(inOther.empty()) << inOther;
  }
}

// An AWS error the route-table restore does not expect ends the run there
// with status 1; a route whose saved target is gone is passed over.
TEST(Rollback, AnUnexpectedAwsErrorOnARestoredRouteEndsWithStatus1) {
  DirectRoadScene s(2);
  ProgramRun road = s.run("trelmark", {}, "yes\n");
  ASSERT_EQ(road.status, 0) << road.out << road.err;
  testing::MotoServer::instance().injectReply(
      "CreateRoute", 400,
      "<Response><Errors><Error><Code>RouteLimitExceeded</Code><Message>too many</Message></Error></Errors>"
      "</Response>",
      1);
  ProgramRun r = s.run("rollback", {});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("RouteLimitExceeded"));
  EXPECT_THAT(r.out, HasSubstr("too many\nUnhandled exception. Exiting.\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Creating NAT gateway")));

  s.seed();
  road = s.run("trelmark", {}, "yes\n");
  ASSERT_EQ(road.status, 0) << road.out << road.err;
  testing::MotoServer::instance().injectReply(
      "CreateRoute", 400,
      "<Response><Errors><Error><Code>InvalidGatewayID.NotFound</Code><Message>gone</Message></Error></Errors>"
      "</Response>",
      1);
  r = s.run("rollback", {});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(s.routes(s.tables[0]).count("10.0.0.0/8"), 0u);
  EXPECT_THAT(r.out, Not(HasSubstr("Restoring route to 10.0.0.0/8")));
}

// AllocateAddress has no client token. Its reply lost after AWS allocated
// the address, the road takes the address it tagged for that use instead of
// allocating a second one; one allocated twice all the same (the look-up
// missed it) is released once the road has its temporary NAT gateways; one
// that a failed start leaves unused is released. The road, and the rollback
// after it, end as without the fault, with no Elastic IP left unattached.
TEST(Rollback, AnElasticIpIsAllocatedOncePerNeed) {
  const std::string noAddresses =
      "<DescribeAddressesResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><requestId>r</requestId>"
      "<addressesSet/></DescribeAddressesResponse>";
  struct Case {
    const char* name;
    std::function<void()> fault;
    int roadStatus;
    std::string line;  // a line of the road's output
  };
  auto& moto = testing::MotoServer::instance();
  const Case cases[] = {
      {"the first reply lost", [&] { moto.loseReply("AllocateAddress", 1); }, 0, "is allocated for temp-gw1 already"},
      {"the second reply lost", [&] { moto.loseReply("AllocateAddress", 2); }, 0, "is allocated for temp-gw2 already"},
      {"a reply lost and the look-up missing the address",
       [&] {
         moto.loseReply("AllocateAddress", 1);
         moto.injectReply("DescribeAddresses", 200, noAddresses, 1, 1);  // after the quota check's listing
       },
       0, "allocated for temp-gw1 and not in use"},
      {"the first NAT gateway refused",
       [&] {
         moto.injectReply("CreateNatGateway", 400,
                          "<Response><Errors><Error><Code>InvalidSubnet</Code><Message>no</Message></Error></Errors>"
                          "</Response>",
                          1);
       },
       1, "allocated for temp-gw1 and not in use"},
  };
  DirectRoadScene s(2);
  const Json original = stateOf(s);
  ProgramRun road = s.run("trelmark", {}, "yes\n");
  ASSERT_EQ(road.status, 0) << road.out << road.err;
  const Json end = stateOf(s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.seed();
    c.fault();
    road = s.run("trelmark", {}, "yes\n");
    ASSERT_EQ(road.status, c.roadStatus) << road.out << road.err;
    EXPECT_THAT(road.out, HasSubstr(c.line));
    EXPECT_EQ(stateOf(s), c.roadStatus == 0 ? end : original) << road.out;
    ProgramRun r = s.run("rollback", {});
    EXPECT_EQ(r.status, c.roadStatus) << r.out << r.err;
    EXPECT_EQ(stateOf(s), original) << r.out;
  }
}

// Runs `program` until the controller has received `action` (held there by
// a fault the caller set: "slow" carries it out, "hang" does not), then
// kills it (kill -9).
ProgramRun killedAt(DirectRoadScene& s, const std::string& program, const std::vector<std::string>& extra,
                    const std::string& action) {
  auto received = [&] {
    const auto log = s.controller->requests();
    return std::count_if(log.begin(), log.end(), [&](const auto& r) { return r.action() == action; });
  };
  const auto before = received();
  std::vector<std::string> args = s.commonArgs();
  args.insert(args.end(), extra.begin(), extra.end());
  const pid_t pid = testing::startProgram(std::string(TM_BINARY_DIR) + "/" + program, args, s.dir.path(), s.env(),
                                          "yes\n");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (received() == before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::kill(pid, SIGKILL);
  return testing::finishProgram(pid, s.dir.path());
}

// The VPC's spoke spoke1 replaced by hand by `name`, on other addresses, with
// the same HA gateway, SNAT, transit gateway and network domain.
void replaceSpokeByHand(DirectRoadScene& s, const std::string& name) {
  std::vector<testing::EmuGateway> kept;
  for (auto g : s.controller->gateways()) {
    if (g.name == "spoke1" || g.name == "spoke1-hagw") {
      const bool ha = !g.primary.empty();
      g.name = ha ? name + "-hagw" : name;
      if (ha) g.primary = name;
      g.public_ip = ha ? "54.2.2.2" : "54.2.2.1";
    }
    kept.push_back(g);
  }
  s.controller->reset();
  s.controller->addGateways(kept);
}

// Road, rollback, something changed by hand, a second road, its rollback:
// each road has backups of its own (the first rollback set its run aside),
// and the second rollback gives back the VPC as it was right before the
// second road: tables (no route left on a temporary NAT gateway), NAT
// gateways and spokes with HA, SNAT, transit gateway and network domain.
TEST(Rollback, EachRollbackGivesBackTheVpcAsRightBeforeItsRoad) {
  struct Case {
    const char* name;
    std::function<void(DirectRoadScene&)> byHand;  // after the first rollback
    std::vector<std::string> roadOptions;           // of the second road
    std::string stopAt;                             // the second road killed right after this action
    // On the second rollback's controller requests (from `from` on) and output.
    std::function<void(DirectRoadScene&, size_t from, const ProgramRun&)> check = nullptr;
    int nats = 2;
    std::vector<std::string> firstRoadOptions = {};
    std::function<void(DirectRoadScene&)> beforeFirstRoad = nullptr;
  };
  auto sentNothingTo = [](const std::string& name) {
    return [name](DirectRoadScene& s, size_t from, const ProgramRun& r) {
      const auto log = s.controller->requests();
      for (const auto& q : std::vector(log.begin() + from, log.end()))
        if (testing::ControllerEmulator::isStateChanging(q.action())) {
          EXPECT_TRUE(q.field("gw_name") != name && q.field("spoke_gw") != name) << q.action() << "\n" << r.out;
        }
    };
  };
  const Case cases[] = {
      // No route or gateway changed: the first road replaces the second and
      // third NAT gateways, the second road the first and second (each by a
      // tag). The second takes over the first road's temp-gw1, which keeps
      // that road's tag, in the second NAT gateway's subnet, and creates
      // temp-gw2 in the first's: its rollback names no route as moved.
      {"no hand change, the roads on NAT gateways by their tags",
       [](DirectRoadScene& s) {
         for (const auto& [id, name] : s.natGateways())
           if (name == "nat-0" || name == "nat-1")
             s.ec2->call("CreateTags", Json{{"Resources", Json::array({id})},
                                            {"Tags", Json::array({Json{{"Key", "Second"}, {"Value", "yes"}}})}});
       },
       {"--nat-gw-tag", "Second:yes"},
       "",
       [](DirectRoadScene&, size_t, const ProgramRun& r) {
         EXPECT_THAT(r.out, Not(HasSubstr("where the run left it")));
         // One plain clause for each temporary, none of which a route uses.
         EXPECT_THAT(withoutTemporaryAddresses(withoutSpokeReaddressed(r.out)),
                     ::testing::ContainsRegex(" Left in place: (the temporary NAT gateway temp-gw[12] \\(nat-[0-9a-f]+\\): "
                                              "no route uses it; ){2}the temporary NAT gateway temp-gw[12] "
                                              "\\(nat-[0-9a-f]+\\): no route uses it\n"));
       },
       3,
       {"--nat-gw-tag", "First:yes"},
       [](DirectRoadScene& s) {
         for (const size_t i : {1, 2})
           s.ec2->call("CreateTags", Json{{"Resources", Json::array({s.nats[i].id})},
                                          {"Tags", Json::array({Json{{"Key", "First"}, {"Value", "yes"}}})}});
       }},
      {"a private table edited by hand",
       [](DirectRoadScene& s) {
         s.ec2->call("CreateRoute", Json{{"RouteTableId", s.tables[1]},
                                         {"DestinationCidrBlock", "192.168.7.0/24"},
                                         {"NatGatewayId", s.routes(s.tables[1])["0.0.0.0/0"]}});
         s.ec2->call("DeleteRoute", Json{{"RouteTableId", s.tables[0]}, {"DestinationCidrBlock", "172.16.0.0/16"}});
       },
       {},
       ""},
      {"the spoke replaced by hand by another",
       [](DirectRoadScene& s) { replaceSpokeByHand(s, "aa-new"); },
       {},
       "",
       [](DirectRoadScene&, size_t, const ProgramRun& r) {
         EXPECT_THAT(r.out, Not(HasSubstr("spoke1")));
         EXPECT_THAT(r.out, HasSubstr("Deploying new spoke gateway aa-new"));
       }},
      {"the second road killed right after the detach", nullptr, {}, "detach_spoke_from_transit_gw"},
      {"the second road killed right after the HA disable", nullptr, {}, "disable_spoke_ha"},
      {"a greenfield road after the spoke was deleted by hand",
       [](DirectRoadScene& s) {
         auto gws = s.controller->gateways();
         std::erase_if(gws, [](const auto& g) { return g.name.rfind("spoke1", 0) == 0; });
         s.controller->reset();
         s.controller->addGateways(gws);
       },
       kGreenfield,
       "",
       sentNothingTo("spoke1")},
      {"a greenfield road after the spoke was changed by hand",
       [](DirectRoadScene& s) {
         auto gws = s.controller->gateways();
         for (auto& g : gws)
           if (g.name == "spoke1") g.customized_cidrs = "192.168.0.0/16";
         s.controller->reset();
         s.controller->addGateways(gws);
       },
       kGreenfield,
       "",
       sentNothingTo("spoke1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirectRoadScene s(c.nats);
    if (c.beforeFirstRoad) c.beforeFirstRoad(s);
    ProgramRun road = s.run("trelmark", c.firstRoadOptions, "yes\n");
    ASSERT_EQ(road.status, 0) << road.out << road.err;
    ProgramRun r = s.run("rollback", {});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    if (c.byHand) c.byHand(s);
    const Json before = stateOf(s);

    if (c.stopAt.empty()) {
      road = s.run("trelmark", c.roadOptions, "yes\n");
      ASSERT_EQ(road.status, 0) << road.out << road.err;
      // Fresh backups: none of the first road's is passed over.
      EXPECT_THAT(road.out, HasSubstr("Backup directory backups/" + s.vpc + "/rt doesn't exist, creating."));
    } else {
      s.controller->slow(c.stopAt, 30, 1);
      road = killedAt(s, "trelmark", c.roadOptions, c.stopAt);
      ASSERT_EQ(road.status, -1) << road.out << road.err;
      // The rerun refuses before any change.
      countChanges(s);
      ProgramRun rerun = s.run("trelmark", c.roadOptions, "yes\n");
      EXPECT_EQ(rerun.status, 1) << rerun.out << rerun.err;
      EXPECT_THAT(rerun.err, HasSubstr("run rollback to undo it"));
      EXPECT_EQ(testing::MotoServer::instance().changes()["count"], 0) << rerun.out;
      EXPECT_EQ(s.controller->changes()["count"], 0) << rerun.out;
    }
    ASSERT_NE(stateOf(s), before);

    const size_t from = s.controller->requests().size();
    r = s.run("rollback", {});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(stateOf(s), before) << r.out;
    if (c.check) c.check(s, from, r);
  }
}

// A rollback cut short right before its spoke's creation (killed there, or
// the creation refused) leaves the record without the spoke's address. The
// gateway of that name the next rollback finds is taken for the one it was
// re-creating only in this VPC with the backed-up spoke's account and subnet:
// one made by hand with another account and address gets no request, and
// the rollback ends 1 naming it.
TEST(Rollback, AGatewayOfTheSpokesNameAfterACutShortReCreationIsTheRollbacksOnlyByItsBackup) {
  struct Case {
    const char* name;
    bool kill;
    std::function<testing::EmuGateway(const DirectRoadScene&)> byHand;  // none: no gateway of that name
  };
  auto otherAccount = [](const DirectRoadScene& s) {
    auto gw = testing::spokeWithHa("spoke1", s.vpc, "54.7.7.7")[0];
    gw.account_name = "other-acct";
    return gw;
  };
  const Case cases[] = {
      {"killed, then one of another account and address", true, otherAccount},
      {"refused, then one of another account and address", false, otherAccount},
      {"killed, then none", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirectRoadScene s(2);
    const Json original = stateOf(s);
    ProgramRun road = s.run("trelmark", {}, "yes\n");
    ASSERT_EQ(road.status, 0) << road.out << road.err;
    ProgramRun first;
    if (c.kill) {
      s.controller->fault("create_spoke_gw", "hang", "", 1);
      first = killedAt(s, "rollback", {}, "create_spoke_gw");
    } else {
      s.controller->fault("create_spoke_gw", "refuse", "busy", 1);
      first = s.run("rollback", {});
    }
    ASSERT_NE(first.status, 0) << first.out << first.err;
    ASSERT_EQ(Json::parse(readFile(s.backup("road.json")))["restored_spoke"],
              (Json{{"gw_name", "spoke1"}, {"public_ip", nullptr}}));
    if (!c.byHand) {
      ProgramRun next = s.run("rollback", {});
      ASSERT_EQ(next.status, 0) << next.out << next.err;
      EXPECT_EQ(stateOf(s), original) << next.out;
      // The re-created spoke's address is in the record as soon as it stands.
      const std::string ip = Json::parse(readFile(lastSetAsideRecord(s)))["restored_spoke"]["public_ip"];
      for (const auto& g : s.controller->gateways())
        if (g.name == "spoke1") {
          EXPECT_EQ(ip, g.public_ip);
        }
      continue;
    }
    const ProgramRun r = rollbackBesideGateways(s, {c.byHand(s)});
    EXPECT_THAT(r.out, HasSubstr("; spoke gateway spoke1 not restored: its name is held by a gateway of " + s.vpc +
                                 " (account other-acct, subnet 10.0.50.0/26, on 54.7.7.7) that is not the one an "
                                 "earlier rollback began to re-create; its backup is in backups/" + s.vpc +
                                 "/gw/spoke1.txt; the rollback is not finished: "));
    Json now = stateOf(s), was = original;
    for (Json* state : {&was, &now}) state->erase("spokes");
    EXPECT_EQ(now, was) << r.out;
  }
}

// A road.json unreadable (cut in half) stops the rollback before any change,
// naming it; moved aside as that line says, the rollback reads the folder as
// an earlier version's (no record) and brings every route back.
TEST(Rollback, WithAnUnreadableRecordMovedAsideRollsBackByTheFolder) {
  DirectRoadScene s(2);
  const Json original = stateOf(s);
  ProgramRun road = s.run("trelmark", {}, "yes\n");
  ASSERT_EQ(road.status, 0) << road.out << road.err;
  const std::string text = readFile(s.backup("road.json"));
  std::filesystem::remove(s.backup("road.json"));
  writeFileAtomic(s.backup("road.json"), text.substr(0, text.size() / 2));
  const Json before = stateOf(s);

  countChanges(s);
  ProgramRun r = s.run("rollback", {});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("backups/" + s.vpc + "/road.json is not a record of the direct road ("));
  EXPECT_EQ(stateOf(s), before);
  EXPECT_EQ(testing::MotoServer::instance().changes()["count"], 0);
  EXPECT_EQ(s.controller->changes()["count"], 0);

  std::filesystem::rename(s.backup("road.json"), s.dir.file("road.json.unreadable"));
  r = s.run("rollback", {});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(stateOf(s), original) << r.out;
  EXPECT_EQ(s.routesOffTheirOwnAddresses(), "") << r.out;
  // The folder's run, with the record the rollback started for it, set aside.
  EXPECT_EQ(Json::parse(readFile(lastSetAsideRecord(s)))["rolled_back"], "finished");
  EXPECT_FALSE(isDirectory(s.backup("rt")));
}

// The direct road interrupted at each state-changing request of either peer
// (refused, or the process killed while the peer holds the reply), then the
// rollback: once the road has saved a route table it brings back the
// original state; before any backup it stops with status 1 and changes
// nothing.
// The direct road as the run and the rollback as its revert.
testing::ModeHooks roadHooks(DirectRoadScene& s) {
  testing::ModeHooks hooks;
  hooks.seed = [&](const std::string&) { s.seed(); };
  hooks.originalState = [&](const std::string&) { return stateOf(s); };
  hooks.endState = hooks.originalState;
  hooks.runArgs = [&](const std::string&) { return s.commonArgs(); };
  hooks.revertArgs = hooks.runArgs;
  hooks.peers = {testing::motoPeer(), testing::controllerPeer(*s.controller)};
  hooks.environment = [&] { return s.env(); };
  hooks.program = std::string(TM_BINARY_DIR) + "/trelmark";
  hooks.revertProgram = std::string(TM_BINARY_DIR) + "/rollback";
  hooks.input = "yes\n";
  // Before any backup there is nothing to roll back from; once routes are
  // saved, they go back onto the NAT gateways or their re-creations.
  hooks.revertRefused = [&](const std::string&) {
    return !isDirectory(s.backup("exitgate")) && !isDirectory(s.backup("rt"));
  };
  return hooks;
}

TEST(Rollback, AfterTheDirectRoadInterruptedAtAnyStep) {
  DirectRoadScene s(2);
  testing::InterruptionHarness harness(roadHooks(s), s.dir.path());
  harness.calibrate();
  for (size_t peer = 0; peer < 2; ++peer) {
    for (int k = 1; k <= harness.changes(peer); ++k) {
      harness.checkRevert(peer, k, testing::Interruption::Refuse);
      // A kill differs from a refusal once the request was carried out.
      harness.checkRevert(peer, k, testing::Interruption::Kill);
    }
  }
}

// The rollback of a finished road stopped at each of its state-changing
// requests of either peer (refused, or killed while the peer holds the
// reply): no table is left on nothing while no spoke gateway with SNAT on
// stands, and the rollback run again brings the original state back. Its AWS
// requests before the road's first NAT-gateway deletion in number are
// stopped by the reruns' test below.
TEST(Rollback, StoppedAtAnyStepItLeavesNoTableOnNothing) {
  DirectRoadScene s(2);
  testing::InterruptionHarness harness(roadHooks(s), s.dir.path());
  harness.calibrate();
  const auto& operations = harness.operations(0);
  const int stoppedByReruns =
      static_cast<int>(std::find(operations.begin(), operations.end(), "DeleteNatGateway") - operations.begin());
  for (size_t peer = 0; peer < 2; ++peer) {
    for (int k = peer == 0 ? stoppedByReruns + 1 : 1; k <= harness.revertChanges(peer); ++k) {
      harness.checkRevertStop(peer, k, testing::Interruption::Refuse);
      harness.checkRevertStop(peer, k, testing::Interruption::Kill);
    }
  }
}

// The direct road killed (kill -9) or refused at each of its AWS requests
// before its first NAT-gateway deletion, when no NAT-gateway backup exists
// and rollback has nothing to undo: rerun as its last line and docs/interrupted-runs.md
// say, it takes over the temporary NAT gateways and Elastic IPs the stopped
// run left (releasing the unused ones) and ends as an uninterrupted road;
// the rollback after it brings the original state back.
TEST(Rollback, TheDirectRoadStoppedBeforeItsNatGatewayBackupsIsFinishedByARerun) {
  DirectRoadScene s(2);
  testing::InterruptionHarness harness(roadHooks(s), s.dir.path());
  harness.calibrate();
  const auto& operations = harness.operations(0);
  for (int k = 1; k <= harness.changes(0) && operations[k - 1] != "DeleteNatGateway"; ++k) {
    harness.checkRerun(0, k, testing::Interruption::Kill);
    harness.checkRerun(0, k, testing::Interruption::Refuse);
  }
}

// Each change without a ClientToken of the direct road and of the rollback,
// its reply lost once: both end as without the loss.
TEST(Rollback, AChangeWhoseReplyWasLostIsDone) {
  DirectRoadScene s(2);
  testing::InterruptionHarness harness(roadHooks(s), s.dir.path());
  using testing::Then;
  harness.checkLostReplies({
      {"ReplaceRoute", 1, Then::Rerun},
      {"DeleteRoute", 1, Then::Rerun},
      {"DisableVgwRoutePropagation", 1, Then::Rerun},
      {"DeleteNatGateway", 1, Then::Rerun},
      {"ReplaceRoute", 1, Then::Revert},
      {"CreateRoute", 1, Then::Revert},
      {"EnableVgwRoutePropagation", 1, Then::Revert},
  });
}

// An earlier version's folder (no record of its run) may hold the
// NAT-gateway backups of two roads on one Elastic IP allocation: the
// rollback brings each allocation back once, from its newest backup,
// whichever of the two files the listing gives first.
TEST(Rollback, AnEarlierVersionsFolderRestoresEachElasticIpOnceFromItsNewestBackup) {
  DirectRoadScene s(2);
  const Json original = stateOf(s);
  ProgramRun road = s.run("trelmark", {}, "yes\n");
  ASSERT_EQ(road.status, 0) << road.out << road.err;
  std::filesystem::remove(s.backup("road.json"));
  // An older road's gateway on each allocation, its backup named to list
  // before the newer one's for the first and after it for the second.
  const std::string olderIds[] = {"nat-00000000000000000", "nat-fffffffffffffffff"};
  for (size_t i = 0; i < 2; ++i) {
    Json older = Json::parse(readFile(s.backup("exitgate/" + s.nats[i].id + ".txt")));
    older["NatGatewayId"] = olderIds[i];
    older["CreateTime"] = "2000" + older["CreateTime"].get<std::string>().substr(4);
    older["Tags"] = Json::array({Json{{"Key", "Name"}, {"Value", "older-road"}}});
    writeFileAtomic(s.backup("exitgate/" + olderIds[i] + ".txt"), older.dump());
  }
  ProgramRun r = s.run("rollback", {});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(stateOf(s), original) << r.out;
  for (size_t i = 0; i < 2; ++i)
    EXPECT_THAT(r.out, HasSubstr(" both hold " + s.nats[i].allocation + "; using backups/" + s.vpc + "/exitgate/" +
                                 s.nats[i].id + ".txt\n"));
}

// The VPC's main route table.
std::string mainTable(const DirectRoadScene& s) {
  const Json filters = Json::array({Json{{"Name", "vpc-id"}, {"Values", Json::array({s.vpc})}}});
  for (const auto& t : s.ec2->paginate("DescribeRouteTables", Json{{"Filters", filters}}, "RouteTables"))
    for (const auto& a : t.value("Associations", Json::array()))
      if (a.value("Main", false)) return t["RouteTableId"];
  return "";
}

// Tables whose associations say nothing of their NAT gateway's zone, added to
// the scene's: the main table (no explicit association) routing 0.0.0.0/0 to
// the second NAT gateway, the first table also serving a subnet of the second
// gateway's zone, and a table without association routing 10.20.0.0/16 to the
// first one.
void tablesOfAnyAssociation(DirectRoadScene& s) {
  const std::string main = mainTable(s);
  s.ec2->call("CreateRoute",
              Json{{"RouteTableId", main}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", s.nats[1].id}});
  s.ec2->call("AssociateRouteTable",
              Json{{"RouteTableId", s.tables[0]}, {"SubnetId", s.subnet("10.0.160.0/24", s.nats[1].zone)}});
  const std::string lone = s.ec2->call("CreateRouteTable", Json{{"VpcId", s.vpc}})["RouteTable"]["RouteTableId"];
  s.ec2->call("CreateRoute",
              Json{{"RouteTableId", lone}, {"DestinationCidrBlock", "10.20.0.0/16"}, {"NatGatewayId", s.nats[0].id}});
  s.tables.push_back(main);
  s.tables.push_back(lone);
}

// Each saved route goes back onto the NAT gateway on the Elastic IP of the
// gateway it used, whatever its table's associations: the main table, a table
// of two zones, a table without association; after a finished road, and
// after a road killed at its first DeleteNatGateway.
TEST(Rollback, RoutesGoBackByTheirOwnGatewayWhateverTheTablesAssociations) {
  DirectRoadScene s(2, true, {"us-east-1a", "us-east-1b"});
  tablesOfAnyAssociation(s);
  const Json original = stateOf(s);
  ProgramRun road = s.run("trelmark", {}, "yes\n");
  ASSERT_EQ(road.status, 0) << road.out << road.err;
  ASSERT_NE(s.routes(mainTable(s))["0.0.0.0/0"], s.nats[1].id);
  ProgramRun r = s.run("rollback", {});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(stateOf(s), original) << r.out;

  testing::ModeHooks hooks = roadHooks(s);
  hooks.seed = [&](const std::string&) {
    s.seed();
    tablesOfAnyAssociation(s);
  };
  testing::InterruptionHarness harness(hooks, s.dir.path());
  harness.calibrate();
  const auto& operations = harness.operations(0);
  const auto first = std::find(operations.begin(), operations.end(), "DeleteNatGateway");
  ASSERT_NE(first, operations.end());
  harness.checkRevert(0, static_cast<int>(first - operations.begin()) + 1, testing::Interruption::Kill);
}

// NAT gateways no route uses: a road over them backs up no route table, and
// its rollback brings them back on their Elastic IPs and the spoke as it
// was. A first road over the VPC's idle NAT gateways; and a second road, after
// a finished one, over two NAT gateways added without routes.
TEST(Rollback, ARoadOverNatGatewaysThatCarryNoRouteIsUndone) {
  DirectRoadScene s(2);
  for (const auto& t : s.tables)
    s.ec2->call("DeleteRoute", Json{{"RouteTableId", t}, {"DestinationCidrBlock", "0.0.0.0/0"}});
  for (const char* block : {"10.0.0.0/8", "172.16.0.0/16"})
    s.ec2->call("DeleteRoute", Json{{"RouteTableId", s.tables[0]}, {"DestinationCidrBlock", block}});
  for (const auto& t : {s.tables[0], s.vgwOnly})
    s.ec2->call("DisableVgwRoutePropagation", Json{{"RouteTableId", t}, {"GatewayId", s.vgw}});
  Json before = stateOf(s);
  ProgramRun road = s.run("trelmark", {}, "yes\n");
  ASSERT_EQ(road.status, 0) << road.out << road.err;
  ASSERT_FALSE(isDirectory(s.backup("rt")));
  ASSERT_NE(stateOf(s), before);
  ProgramRun r = s.run("rollback", {});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(stateOf(s), before) << r.out;

  s.seed();
  road = s.run("trelmark", {}, "yes\n");
  ASSERT_EQ(road.status, 0) << road.out << road.err;
  std::vector<std::string> added;
  for (int i = 0; i < 2; ++i) {
    const std::string subnet = s.subnet("10.0." + std::to_string(170 + i) + ".0/24", s.nats[i].zone);
    const std::string allocation = s.ec2->call("AllocateAddress", Json{{"Domain", "vpc"}})["AllocationId"];
    added.push_back(allocation);
    s.ec2->call("CreateNatGateway", Json{{"SubnetId", subnet}, {"AllocationId", allocation}});
  }
  before = stateOf(s);
  road = s.run("trelmark", {}, "yes\n");
  ASSERT_EQ(road.status, 0) << road.out << road.err;
  ASSERT_NE(stateOf(s), before);
  r = s.run("rollback", {});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(stateOf(s), before) << r.out;
  for (const auto& allocation : added) EXPECT_THAT(stateOf(s)["nat_gateways"].dump(), HasSubstr(allocation));
}

// Routes of every kind on NAT gateways, through a replacing road and its
// rollback, which ends with every route table, NAT gateway (by its Elastic
// IP) and spoke as right before the road. A route to a NAT gateway deleted
// before the road stays as it was, in a table the road moves and in one it
// backs up only for its RFC 1918 route, named once; routes to 192.168.0.0/16
// and to the NAT64 prefix on a NAT gateway go back onto its re-created
// gateway, never to the deleted one's id, which the peer refuses as AWS does.
TEST(Rollback, RoutesOfEveryKindOnNatGatewaysComeBackAsTheyWere) {
  struct Layout {
    const char* name;
    int nats;
    std::function<void(DirectRoadScene&)> build;
    std::vector<std::string> lines;  // of the rollback, each printed once
    std::function<void(DirectRoadScene&)> afterRoad = nullptr;
  };
  std::string dead;
  const auto deadBeforeTheRoad = [&](DirectRoadScene& s) {
    dead = s.nats[2].id;
    for (const char* block : {"10.9.0.0/24", "192.168.0.0/16"})
      s.ec2->call("CreateRoute",
                  Json{{"RouteTableId", s.tables[0]}, {"DestinationCidrBlock", block}, {"NatGatewayId", dead}});
    s.ec2->call("CreateRoute", Json{{"RouteTableId", s.tables[2]},
                                    {"DestinationCidrBlock", "172.16.0.0/12"},
                                    {"TransitGatewayId", s.tgw}});
    s.ec2->call("DeleteNatGateway", Json{{"NatGatewayId", dead}});
  };
  const std::vector<std::string> deadLines = {
      "route 10.9.0.0/24 in TABLE0 goes to DEAD, which was gone before the road",
      "route 192.168.0.0/16 in TABLE0 goes to DEAD, which was gone before the road",
      "route 0.0.0.0/0 in TABLE2 goes to DEAD, which was gone before the road"};
  const Layout layouts[] = {
      {"a NAT gateway deleted before the road", 3, deadBeforeTheRoad, deadLines},
      // Without a record that names its backups, AWS's word in the saved
      // routes tells a gateway gone before the road.
      {"a NAT gateway deleted before the road, an earlier version's folder", 3, deadBeforeTheRoad, deadLines,
       [&](DirectRoadScene& s) {
         std::filesystem::remove(s.backup("road.json"));
         for (const auto& t : {s.tables[0], s.tables[2]})
           rewriteBackup(s, "rt/" + t + ".txt", [&](Json& table) {
             for (auto& r : table["Routes"])
               if (r.value("NatGatewayId", "") == dead) r["State"] = "blackhole";
           });
       }},
      {"192.168.0.0/16 and NAT64 on a NAT gateway",
       2,
       [](DirectRoadScene& s) {
         s.ec2->call("CreateRoute", Json{{"RouteTableId", s.tables[1]},
                                         {"DestinationCidrBlock", "192.168.0.0/16"},
                                         {"NatGatewayId", s.nats[1].id}});
         s.ec2->call("CreateRoute", Json{{"RouteTableId", s.tables[1]},
                                         {"DestinationIpv6CidrBlock", "64:ff9b::/96"},
                                         {"NatGatewayId", s.nats[1].id}});
       },
       {}},
  };
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.name);
    DirectRoadScene s(l.nats);
    l.build(s);
    const Json original = stateOf(s);
    ProgramRun road = s.run("trelmark", {}, "yes\n");
    ASSERT_EQ(road.status, 0) << road.out << road.err;
    ASSERT_NE(stateOf(s), original);
    if (l.afterRoad) l.afterRoad(s);
    ProgramRun r = s.run("rollback", {});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(stateOf(s), original) << r.out;
    for (std::string line : l.lines) {
      line = std::regex_replace(line, std::regex("TABLE0"), s.tables[0]);
      line = std::regex_replace(line, std::regex("TABLE2"), s.tables.size() > 2 ? s.tables[2] : "");
      line = std::regex_replace(line, std::regex("DEAD"), dead);
      const size_t at = r.out.find(" " + line + "\n");
      EXPECT_NE(at, std::string::npos) << line << "\n" << r.out;
      if (at != std::string::npos) {
        EXPECT_EQ(r.out.find(" " + line + "\n", at + 1), std::string::npos) << line;
      }
    }
  }
}

// A NAT gateway added to the scene in `zone` on an address of its own, with a
// private table of its own whose default route goes through it.
void addNatGateway(DirectRoadScene& s, const std::string& zone) {
  const int i = static_cast<int>(s.nats.size());
  testing::NatInScene n;
  n.zone = zone;
  n.subnet = s.subnet("10.0." + std::to_string(i) + ".0/24", zone);
  const Json a = s.ec2->call("AllocateAddress", Json{{"Domain", "vpc"}});
  n.allocation = a["AllocationId"];
  n.ip = a["PublicIp"];
  n.id = s.ec2->call("CreateNatGateway",
                     Json{{"SubnetId", n.subnet}, {"AllocationId", n.allocation}})["NatGateway"]["NatGatewayId"];
  const std::string rtb = s.ec2->call("CreateRouteTable", Json{{"VpcId", s.vpc}})["RouteTable"]["RouteTableId"];
  s.ec2->call("AssociateRouteTable",
              Json{{"RouteTableId", rtb}, {"SubnetId", s.subnet("10.0." + std::to_string(100 + i) + ".0/24", zone)}});
  s.ec2->call("CreateRoute",
              Json{{"RouteTableId", rtb}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", n.id}});
  s.nats.push_back(n);
  s.tables.push_back(rtb);
}

// The NAT gateway standing in `subnet` other than the road's temporary ones;
// null when there is none, or more than one.
Json natGatewayIn(const DirectRoadScene& s, const std::string& subnet) {
  const Json filters = Json::array({Json{{"Name", "subnet-id"}, {"Values", Json::array({subnet})}},
                                    Json{{"Name", "state"}, {"Values", Json::array({"pending", "available"})}}});
  Json found = Json::array();
  for (const auto& g : s.ec2->paginate("DescribeNatGateways", Json{{"Filter", filters}}, "NatGateways"))
    if (g.value("Tags", Json::array()).dump().find("trelmark-direct-road") == std::string::npos) found.push_back(g);
  return found.size() == 1 ? found[0] : Json();
}

// The road keeps every Elastic IP of the NAT gateways it deletes allocated,
// and its finished line names those associated with nothing; an operator
// tidying unused addresses releases one. The rollback still brings every
// route and NAT gateway back: a gateway whose secondary address is gone comes
// back without it, one whose first address is gone on a new Elastic IP
// tagged as the rollback's own. A rollback stopped right after that
// allocation, its only change, stays begun and is finished by its rerun on
// the same address. The last line names each
// released address, the new one in its place and the allowlists to change.
TEST(Rollback, AnElasticIpReleasedAfterTheRoadIsLeftOutOrReplaced) {
  struct Case {
    const char* name;
    int nats;
    std::function<void(DirectRoadScene&)> layout;  // on the scene's first `nats` NAT gateways
    std::vector<std::string> roadOptions;
    int released;  // the NAT gateway whose address is released; -1: the one the rollback re-creates first
    bool first;    // its first address, else its secondary one
    bool stop;     // the rollback stopped right after the new address: its gateway's creation refused
  };
  std::string secondary;  // the allocation of the secondary address, once made
  // The last NAT gateway again, on its own address and a second one.
  const auto secondaryOnTheLast = [&](DirectRoadScene& s) {
    testing::NatInScene& n = s.nats.back();
    s.ec2->call("DeleteNatGateway", Json{{"NatGatewayId", n.id}});
    secondary = s.ec2->call("AllocateAddress", Json{{"Domain", "vpc"}})["AllocationId"];
    n.id = s.ec2->call("CreateNatGateway", Json{{"SubnetId", n.subnet},
                                                {"AllocationId", n.allocation},
                                                {"SecondaryAllocationIds", {secondary}}})["NatGateway"]["NatGatewayId"];
    s.ec2->call("ReplaceRoute",
                Json{{"RouteTableId", s.tables.back()}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", n.id}});
  };
  const Case cases[] = {
      {"a secondary address released", 3, secondaryOnTheLast, {}, 2, false, false},
      {"a first address released, its secondary kept", 3, secondaryOnTheLast, {}, 2, true, false},
      {"two NAT gateways in one zone, --replace-nat-gw-only, a first address released, the rollback stopped after "
       "the new address",
       2,
       [](DirectRoadScene& s) {
         addNatGateway(s, s.nats[0].zone);
         addNatGateway(s, s.nats[1].zone);
       },
       {"--replace-nat-gw-only"},
       -1,
       true,
       true},
  };
  auto& moto = testing::MotoServer::instance();
  DirectRoadScene s(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.seed();
    if (c.nats > 2) addNatGateway(s, "us-east-1c");
    c.layout(s);
    const Json original = stateOf(s);
    const ProgramRun road = s.run("trelmark", c.roadOptions, "yes\n");
    ASSERT_EQ(road.status, 0) << road.out << road.err;
    // The rollback re-creates the NAT gateways in the order of their backups'
    // names, the gateways' ids.
    const size_t index = c.released >= 0
                             ? static_cast<size_t>(c.released)
                             : std::min_element(s.nats.begin(), s.nats.end(), [](const auto& a, const auto& b) {
                                 return a.id < b.id;
                               }) - s.nats.begin();
    const testing::NatInScene gone = s.nats[index];
    const std::string allocation = c.first ? gone.allocation : secondary;
    const std::string ip = addressOf(s, allocation)["PublicIp"];
    EXPECT_THAT(road.out, ::testing::ContainsRegex(
                              " Kept for rollback, allocated and associated with nothing: the Elastic IPs [^\n]*" + ip +
                              " \\(" + allocation +
                              "\\)[^\n]* of the NAT gateways the road deleted; releasing one "
                              "changes what rollback gives back: [^\n]*\n$"));
    s.ec2->call("ReleaseAddress", Json{{"AllocationId", allocation}});

    const size_t allocations = moto.requests("AllocateAddress").size();
    if (c.stop) {
      moto.injectReply("CreateNatGateway", 400,
                       "<Response><Errors><Error><Code>UnauthorizedOperation</Code><Message>no</Message></Error>"
                       "</Errors></Response>");
      const ProgramRun stopped = s.run("rollback", {});
      EXPECT_EQ(stopped.status, 1) << stopped.out << stopped.err;
      // A refusal the same request meets again: what to grant comes first.
      EXPECT_THAT(stopped.err, ::testing::EndsWith(" Stopped: rollback of " + s.vpc +
                                                   "; grant what AWS refused to the credentials or the role in use "
                                                   "(--profile), then rerun rollback to go on\n"));
      ASSERT_EQ(moto.requests("AllocateAddress").size(), allocations + 1) << stopped.out;
      ASSERT_FALSE(natGatewayIn(s, gone.subnet).is_object()) << stopped.out;
      // The new address is a change: the rollback stays begun, and no road
      // starts over it.
      EXPECT_EQ(Json::parse(readFile(s.backup("road.json")))["rolled_back"], "begun") << stopped.out;
    }
    const ProgramRun r = s.run("rollback", {});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // One new address in all, whatever the stops.
    EXPECT_EQ(moto.requests("AllocateAddress").size(), allocations + (c.first ? 1 : 0)) << r.out;
    const Json back = natGatewayIn(s, gone.subnet);
    ASSERT_TRUE(back.is_object()) << r.out;
    const std::string backId = back["NatGatewayId"];
    std::string expected = original.dump();
    std::string line = "; Elastic IP " + ip + " (" + allocation + ") of NAT gateway " + gone.id +
                       " was released after the road: NAT gateway " + backId + " is back ";
    if (c.first) {
      const std::string fresh = back["NatGatewayAddresses"][0]["AllocationId"];
      ASSERT_NE(fresh, allocation);
      const Json address = addressOf(s, fresh);
      EXPECT_EQ(address["Tags"],
                Json::array({Json{{"Key", "trelmark-direct-road"}, {"Value", s.vpc + "/rollback/" + allocation}}}));
      line += "on the new Elastic IP " + address["PublicIp"].get<std::string>() + " (" + fresh +
              ") in its place; allowlists that name " + ip + " must change to " +
              address["PublicIp"].get<std::string>();
      expected = std::regex_replace(expected, std::regex("eip-" + std::to_string(index) + "\\b"), fresh);
    } else {
      line += "without it; allowlists that name " + ip + " must change";
      expected = std::regex_replace(expected, std::regex(",\"" + secondary + "\""), "");
    }
    // Every route back on its own NAT gateway, on the addresses it has left.
    Json want = Json::parse(expected);
    std::sort(want["nat_gateways"].begin(), want["nat_gateways"].end());
    EXPECT_EQ(stateOf(s), want) << r.out;
    EXPECT_THAT(withoutSpokeReaddressed(r.out), ::testing::EndsWith(line + "\n"));

    countChanges(s);
    const ProgramRun again = s.run("rollback", {});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_THAT(again.out, ::testing::StartsWith("Nothing to roll back in "));
    EXPECT_EQ(moto.changes()["operations"], Json::array()) << again.out;
  }
}

// The rollback lists the VPC's NAT gateways once for each of its steps, never
// once per NAT gateway it brings back: with pages that hold them all, a VPC
// of four NAT gateways costs as many DescribeNatGateways as one of two.
TEST(Rollback, ListsTheNatGatewaysOncePerStepWhateverTheirNumber) {
  auto& moto = testing::MotoServer::instance();
  DirectRoadScene s(2);
  std::vector<size_t> counts;
  for (int added : {0, 2}) {
    SCOPED_TRACE(added);
    s.seed();
    for (int i = 0; i < added; ++i) addNatGateway(s, i == 0 ? "us-east-1a" : "us-east-1c");
    const Json original = stateOf(s);
    const ProgramRun road = s.run("trelmark", {}, "yes\n");
    ASSERT_EQ(road.status, 0) << road.out << road.err;
    moto.setPageSize("DescribeNatGateways", 0);
    const size_t from = moto.requests("DescribeNatGateways").size();
    const ProgramRun r = s.run("rollback", {});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    counts.push_back(moto.requests("DescribeNatGateways").size() - from);
    EXPECT_EQ(stateOf(s), original) << r.out;
  }
  EXPECT_EQ(counts[0], counts[1]);
}

}  // namespace
}  // namespace trelmark
