// discovery_bench [--tables T] [--subnets S] [--endpoints E] [--runs R]
// Builds a VPC on the moto test peer (by default 500 route tables, 200
// subnets in three zones, 50 VPC endpoints), then discovers it with our
// discovery (route tables, subnets, endpoints) and makes the same reads with
// boto3, each side in a fresh process. Reports the requests each side sent
// (listing pages counted apart) beside the fewest that read everything, and
// each side's CPU (whole process, and the reads alone) and peak memory.
// Medians over the runs. Run by hand.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "aws/session.h"
#include "bench_process.h"
#include "lib/way_book_az_affinity/way_book_discovery.h"
#include "package/Globals.h"
#include "support/moto.h"

namespace {

using trelmark::Json;
using trelmark::bench::cpuSeconds;
using trelmark::bench::runSide;
using Side = trelmark::bench::SideRun;

// Runs in the child process that runSide starts, and prints the one JSON line that runSide parses
// as the reply.
int worker(const std::string& vpc) {
  auto ec2 = trelmark::aws::AwsSession::fromDefaultChain().client("ec2");
  // The CPU mark comes after the client is built, so reads_cpu covers discovery and the endpoint
  // listing only, not session or client start-up.
  double cpu0 = cpuSeconds();
  trelmark::Waybooks books(vpc);
  trelmark::DiscoveryLib::discoverWaybooks(ec2, vpc, books, {});
  const size_t endpoints = trelmark::DiscoveryLib::discoverEndpoint(ec2).size();
  // The number of subnets held on the main table's book; main prints it beside the count of
  // subnets left on the main table.
  size_t mainSubnets = books.get(*books.getMainWaybook())->getSubnetAzInfos()->size();
  Json out = {{"reads_cpu", cpuSeconds() - cpu0},
              {"tables", books.rTables.size()},
              {"main_subnets", mainSubnets},
              {"endpoints", endpoints}};
  std::cout << out.dump() << std::endl;
  return 0;
}

// Takes a copy, so sorting leaves the caller's vector in its order. An even count picks the upper
// middle value: for four runs it is the third smallest. runs is at least 1, so the vector holds at
// least one value.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Moves i past the value. atoi gives 0 for text that is not a number, which the clamp then raises
// to `least`: "--runs x" gives 1 run.
int intOption(int& i, int argc, char** argv, int least) {
  if (i + 1 >= argc) throw std::runtime_error(std::string(argv[i]) + " needs a number");
  return std::max(least, std::atoi(argv[++i]));
}

// Requests of one side, by kind, from the peer's log since `from`.
Json countRequests(const Json& log, size_t from) {
  // Every key starts at 0, so row's get<int> finds each column even when a side never sent that
  // kind of request.
  Json c = {{"DescribeRouteTables pages", 0}, {"DescribeRouteTables by id", 0},  {"DescribeSubnets pages", 0},
            {"DescribeSubnets by id", 0},     {"DescribeVpcEndpoints pages", 0}, {"total", 0}};
  for (size_t i = from; i < log.size(); ++i) {
    const Json& r = log[i];
    std::string op = r.value("operation", "");
    // A listing carries a query filter ("Filter.1.Name"); a request by id carries none and is
    // counted in the "by id" column.
    bool listing = r["params"].is_object() && r["params"].contains("Filter.1.Name");
    if (op == "DescribeRouteTables")
      c[listing ? "DescribeRouteTables pages" : "DescribeRouteTables by id"] =
          c[listing ? "DescribeRouteTables pages" : "DescribeRouteTables by id"].get<int>() + 1;
    if (op == "DescribeSubnets")
      c[listing ? "DescribeSubnets pages" : "DescribeSubnets by id"] =
          c[listing ? "DescribeSubnets pages" : "DescribeSubnets by id"].get<int>() + 1;
    if (op == "DescribeVpcEndpoints") c["DescribeVpcEndpoints pages"] = c["DescribeVpcEndpoints pages"].get<int>() + 1;
    // Counts every logged request from `from` on, including operations with no column, so the
    // total can exceed the sum of the columns.
    c["total"] = c["total"].get<int>() + 1;
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // The form in which runSide starts this same binary for our side.
    if (argc == 3 && std::strcmp(argv[1], "--worker") == 0) return worker(argv[2]);
    int tables = 500, subnets = 200, endpoints = 50, runs = 3;
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "--tables") == 0)
        tables = intOption(i, argc, argv, 2);
      else if (std::strcmp(argv[i], "--subnets") == 0)
        subnets = std::min(250, intOption(i, argc, argv, 1));
      else if (std::strcmp(argv[i], "--endpoints") == 0)
        endpoints = intOption(i, argc, argv, 0);
      else if (std::strcmp(argv[i], "--runs") == 0)
        runs = intOption(i, argc, argv, 1);
      else
        throw std::runtime_error("usage: discovery_bench [--tables T] [--subnets S<=250] [--endpoints E] [--runs R]");
    }

    auto& moto = trelmark::testing::MotoServer::instance();
    // Full pages, as AWS answers most listings: the peer's one-item pages
    // would measure its paging, not the client.
    moto.setPageSize("*", 0);
    auto ec2 = trelmark::testing::motoClient("ec2");
    const std::string vpc = ec2->call("CreateVpc", {{"CidrBlock", "10.40.0.0/16"}})["Vpc"]["VpcId"];
    const std::string igw = ec2->call("CreateInternetGateway")["InternetGateway"]["InternetGatewayId"];
    ec2->call("AttachInternetGateway", {{"InternetGatewayId", igw}, {"VpcId", vpc}});
    const char* zones[] = {"us-east-1a", "us-east-1b", "us-east-1c"};
    std::vector<std::string> subnetIds;
    for (int s = 0; s < subnets; ++s)
      subnetIds.push_back(ec2->call("CreateSubnet", {{"VpcId", vpc},
                                                     {"CidrBlock", "10.40." + std::to_string(s) + ".0/24"},
                                                     {"AvailabilityZone", zones[s % 3]}})["Subnet"]["SubnetId"]);
    // The NAT gateway needs an Elastic IP allocation. It stands in the first subnet, which exists
    // because subnets is at least 1.
    const std::string alloc = ec2->call("AllocateAddress", {{"Domain", "vpc"}})["AllocationId"];
    const std::string nat = ec2->call(
        "CreateNatGateway", {{"SubnetId", subnetIds[0]}, {"AllocationId", alloc}})["NatGateway"]["NatGatewayId"];
    // Three of four subnets have a table of their own; the rest use the main table.
    int associated = std::min(subnets * 3 / 4, tables - 1);
    for (int t = 0; t < tables - 1; ++t) {  // the main table is the last one
      std::string rtb = ec2->call("CreateRouteTable", {{"VpcId", vpc}})["RouteTable"]["RouteTableId"];
      Json route = {{"RouteTableId", rtb}, {"DestinationCidrBlock", "0.0.0.0/0"}};
      // Even tables route to the NAT gateway, odd ones to the internet gateway.
      route[t % 2 ? "GatewayId" : "NatGatewayId"] = t % 2 ? igw : nat;
      ec2->call("CreateRoute", route);
      // Table t is associated with subnet t. Because t < associated <= subnets * 3 / 4, the index
      // stays within subnetIds.
      if (t < associated) ec2->call("AssociateRouteTable", {{"RouteTableId", rtb}, {"SubnetId", subnetIds[t]}});
    }
    for (int e = 0; e < endpoints; ++e)
      ec2->call("CreateVpcEndpoint",
                {{"VpcId", vpc}, {"ServiceName", "com.amazonaws.us-east-1.s3"}, {"VpcEndpointType", "Gateway"}});

    const std::string self = ::realpath("/proc/self/exe", nullptr);
    const std::vector<std::string> ours = {self, "--worker", vpc};
    const std::vector<std::string> theirs = {TM_PYTHON, std::string(TM_SOURCE_DIR) + "/bench/boto3_discovery_bench.py",
                                             vpc};
    std::vector<double> oCpu, bCpu, oReads, bReads, oPeak, bPeak;
    Json oCount, bCount, oReply, bReply;
    for (int r = 0; r < runs; ++r) {
      // The log length before each side bounds its count to its own requests. The snapshot taken
      // after our side then serves as boto3's starting point.
      size_t before = moto.requests().size();
      Side o = runSide(ours);
      Json log = moto.requests();
      oCount = countRequests(log, before);
      before = log.size();
      Side b = runSide(theirs);
      bCount = countRequests(moto.requests(), before);
      // The replies and the request counts shown are those of the last run, not medians.
      oReply = o.reply, bReply = b.reply;
      oCpu.push_back(o.cpu), oReads.push_back(o.reply["reads_cpu"]), oPeak.push_back(static_cast<double>(o.peakKb));
      bCpu.push_back(b.cpu), bReads.push_back(b.reply["reads_cpu"]), bPeak.push_back(static_cast<double>(b.peakKb));
    }

    // One page per 100 route tables and per 1000 subnets or endpoints, with at least one endpoint
    // page even for zero endpoints. The defaults of 500, 200 and 50 give 5 + 1 + 1 = 7.
    const int fewest = (tables + 99) / 100 + (subnets + 999) / 1000 + std::max(1, (endpoints + 999) / 1000);
    auto row = [](const std::string& name, const Json& c) {
      char t[200];
      std::snprintf(t, sizeof t, "%-8s %13d %10d %13d %10d %14d %7d\n", name.c_str(),
                    c["DescribeRouteTables pages"].get<int>(), c["DescribeRouteTables by id"].get<int>(),
                    c["DescribeSubnets pages"].get<int>(), c["DescribeSubnets by id"].get<int>(),
                    c["DescribeVpcEndpoints pages"].get<int>(), c["total"].get<int>());
      return std::string(t);
    };
    char line[256];
    std::cout << "Discovery of " << vpc << " on moto at " << moto.endpoint() << ": " << tables
              << " route tables (main included), " << subnets << " subnets (" << subnets - associated
              << " on the main table), " << endpoints << " endpoints; median of " << runs << " runs\n"
              << "ours found " << oReply["tables"] << " managed-or-kept tables, " << oReply["main_subnets"]
              << " main-table subnets, " << oReply["endpoints"] << " endpoints; boto3 read " << bReply["tables"]
              << " tables, " << bReply["subnets"] << " subnets, " << bReply["endpoints"] << " endpoints\n\n"
              << "requests  rtb pages  rtb by id  subnet pages  subnet by id  endpoint pages   total\n"
              << row("ours", oCount) << row("boto3", bCount);
    // The fewest row sends no request by id, so those columns are 0.
    std::snprintf(line, sizeof line, "fewest    %9d %10d %13d %13d %15d %7d\n\n", (tables + 99) / 100, 0,
                  (subnets + 999) / 1000, 0, std::max(1, (endpoints + 999) / 1000), fewest);
    std::cout << line;
    // The ratios divide our medians by boto3's; peak memory is shown in MiB by dividing the
    // kilobyte medians by 1024.
    std::snprintf(line, sizeof line,
                  "          process CPU   reads CPU   peak memory\n"
                  "ours      %9.3f s  %8.3f s  %9.1f MiB\n"
                  "boto3     %9.3f s  %8.3f s  %9.1f MiB\n"
                  "ours/boto3 %8.3f    %8.3f    %9.3f\n",
                  median(oCpu), median(oReads), median(oPeak) / 1024, median(bCpu), median(bReads),
                  median(bPeak) / 1024, median(oCpu) / median(bCpu), median(oReads) / median(bReads),
                  median(oPeak) / median(bPeak));
    std::cout << line;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "discovery_bench: " << e.what() << "\n";
    return 1;
  }
}
