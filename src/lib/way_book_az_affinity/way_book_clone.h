#pragma once
// Per-zone route tables: a NAT-routed route table shared by subnets of several
// availability zones keeps the subnets of its first zone, and every further
// zone gets a copy of the table of its own with that zone's subnets moved onto
// it. The clone command records every table it creates and every subnet it
// moves in its memento as soon as AWS has made the change, so neither a failed
// zone nor a stop leaves a clone that a revert does not know; a zone whose
// routes could not all be copied keeps its subnets on the shared table.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "aws/client.h"
#include "lib/way_book_az_affinity/waybook.h"
#include "package/json.h"
#include "package/memento.h"

namespace trelmark {

namespace way_book_clone {

// Copies the table, its tags and its routes into a new route table of the VPC
// (the model's own create path). `id` is the new table's id, none in a dry
// run or when the table could not be created; `allRoutes` is false when the
// table could not be created or a route of it could not be copied.
using CloneResult = Waybook::Created;
// `onCreated` gets the new table's id before its routes are copied.
// A route to one of `gatewayEndpoints` reaches the copy through the endpoint.
CloneResult clone_way_book(const aws::AwsClientPtr& ec2_client, const std::string& vpcId, const Waybook& rtb,
                           const std::function<void(const std::string&)>& onCreated = {},
                           const GatewayEndpoints& gatewayEndpoints = {});

// The route table a stopped run created for this copy before its record was
// kept, or none. Only a table that is unambiguously the tool's clone of this
// table for this zone qualifies: in the VPC, named as the copy, carrying
// exactly the copy's tags with the tool's route-table tag (`toolTag`,
// {"key", "value"}) among them, holding no association, no propagation and
// no route but the VPC's local ones and the copy's own, and named in no
// record (`recorded`). None without a tool tag, or when two tables qualify.
std::optional<std::string> find_unrecorded_clone(const aws::AwsClientPtr& ec2_client, const std::string& vpcId,
                                                 const Waybook& rtb, const Json& toolTag,
                                                 const std::set<std::string>& recorded);

// Copies the routes of the table into such a table, as clone_way_book would
// have into a new one.
CloneResult adopt_way_book(const aws::AwsClientPtr& ec2_client, const std::string& tableId, const Waybook& rtb,
                           const GatewayEndpoints& gatewayEndpoints = {});

// The VPC's endpoints as EC2 lists them (every page).
Json vpc_endpoints(const aws::AwsClientPtr& ec2_client, const std::string& vpcId);
// The gateway endpoints of such a listing.
GatewayEndpoints gateway_endpoints(const Json& endpoints);
// Takes the table off the route-table list of every endpoint of `endpoints`
// that holds it, so that nothing of the endpoint keeps the table (EC2 keeps
// a table an endpoint lists from being deleted). Nothing is sent in a dry
// run. Returns false when EC2 refused (logged as an alert).
bool leave_endpoints(const aws::AwsClientPtr& ec2_client, const std::string& tableId, const Json& endpoints);

// The routes of `table` (a DescribeRouteTables entry) that `copy` does not
// hold with the same destination and next hop, as "<destination> -> <next
// hop>", and the VGWs that propagate into `table` and not into `copy`, as
// "propagation of <vgw>". The VPC's local routes and propagated routes come
// with the table and its propagation, and are not compared.
std::vector<std::string> routes_copy_lacks(const Json& table, const Json& copy);

// The tables of `tables` (the VPC's DescribeRouteTables entries) that the
// clone gives further zones copies of, as they will stand once the routes
// to the NAT gateways of `cleaned` other than 0.0.0.0/0 are gone: routed to a
// NAT gateway and serving subnets (`subnets`: the VPC's DescribeSubnets
// entries; the main table's include those of no other table) of more than
// one zone.
std::vector<std::string> tables_to_clone(const Json& tables, const Json& subnets, const std::set<std::string>& cleaned);
// A route of such a table that no copy can be given as the table holds it.
struct RouteNoCopyTakes {
  std::string table, tableName, destination, target;
  std::string why;  // what stands in the way and the way on, as a line names them
};
// The routes of the tables `toClone` of `tables` other than their NAT
// routes (the NAT gateways' own look names those) that no copy can be
// given: a blackhole, a next hop EC2 lists under no member a route can be
// created with, an endpoint that is not listed, takes no route, or is not
// available (`endpoints`: the VPC's DescribeVpcEndpoints entries).
std::vector<RouteNoCopyTakes> routes_no_copy_takes(const Json& tables, const std::vector<std::string>& toClone,
                                                   const Json& endpoints);

// Points the subnet at the table: a new association when `assocId` is none,
// else the replacement of that association. Returns the new association id;
// none in a dry run or when AWS refused (logged as an alert).
std::optional<std::string> associate_way_book(const aws::AwsClientPtr& ec2_client, const std::string& rtbId,
                                              const std::optional<std::string>& assocId, const std::string& subnetId);

// Removes an explicit association, so the subnet follows the main table
// again. Returns false when AWS refused (logged as an alert); true otherwise,
// also in a dry run, where nothing is sent.
bool disassociate_way_book(const aws::AwsClientPtr& ec2_client, const std::string& assocId);

}  // namespace way_book_clone

class WaybookAzCloneMemento;

// Change record: {"rtbId": shared table, "cloneRtbId": new table,
// "associations": [{"assocId", "subnetId", "explicit"}, ...]}.
class WaybookAzCloneCmd {
 public:
  // toolTag: the tool's route-table tag ({"key", "value"}, or null), by
  // which a rerun knows a clone that a stopped run left unrecorded.
  explicit WaybookAzCloneCmd(aws::AwsClientPtr ec2_client, Json toolTag = nullptr)
      : ec2_client(std::move(ec2_client)), toolTag(std::move(toolTag)) {}

  // Clones the VPC's NAT-routed tables per zone. Works in the current undo
  // history: a completed clone memento on top ends the call at once; an
  // incomplete one is taken over and rewritten in place as the run goes on.
  void clone(const std::string& vpcId);
  // Moves the recorded subnets back and deletes the recorded new tables.
  // Throws after handling every record when a subnet could not be moved back
  // or a table not deleted, so the memento stays for another attempt; what an
  // earlier attempt already undid counts as undone.
  void restore(const Json& rtbChanges);

  std::shared_ptr<WaybookAzCloneMemento> _saveMemento(bool completed) const;

  aws::AwsClientPtr ec2_client;
  Json toolTag;
  Json rtbChanges = Json::array();

 private:
  // Writes the progress of this run as the newest memento of the history.
  void record(bool completed);
  // Brings the taken-over records up to AWS: a subnet that a clone holds but
  // its record lacks (a stop between the move and its record) is taken in,
  // and a clone that holds no subnet is deleted with its record, so that
  // its zone is cloned afresh.
  void takeOverRecords();
  // The new tables the records name.
  std::set<std::string> recordedClones() const;
  bool recorded_ = false;  // the newest memento is this run's (or the one taken over)
};

class WaybookAzCloneMemento : public Memento {
 public:
  WaybookAzCloneMemento(Json rtbChanges, bool completed) : rtbChanges(std::move(rtbChanges)), completed(completed) {}
  // Throws KeyError when a key is missing and TypeError for a wrong type.
  static MementoPtr fromDict(const Json& d);
  static constexpr const char* KIND = "WaybookAzCloneMemento";
  std::string kind() const override { return KIND; }
  // Restores with the EC2 client of the published client holder.
  void restore() override;
  Json toDict() const override { return Json{{"rtbChanges", rtbChanges}, {"completed", completed}}; }
  std::string describe(bool undoing) const override {
    return undoing ? "restoring the route tables cloned per zone" : "cloning the route tables per zone";
  }

  Json rtbChanges;
  bool completed;
};

void registerWaybookCloneMementos();

}  // namespace trelmark
