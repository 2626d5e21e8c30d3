// aws_bench [--calls N] [--runs R] [--tables T] [--save-reply FILE]
// Makes the same sequence of DescribeRouteTables calls against a moto test
// peer through our AWS layer and through boto3, each side in a fresh process,
// and reports each side's start-up CPU (process start to the first reply,
// client creation and model loading included) and client CPU per further
// call, with the ratio ours / boto3. Medians over the runs. Run by hand.
// A third side sends the same signed requests again through the transport
// alone (libcurl and the kernel, no signing or reply parsing): the part of
// our CPU per call that the layer's own work does not change.
// --save-reply writes the body of the VPC-filter reply to FILE instead, for
// reply_parse_bench.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "aws/http.h"
#include "aws/session.h"
#include "bench_process.h"
#include "package/files.h"
#include "support/moto.h"

namespace {

using trelmark::Json;
using trelmark::bench::cpuSeconds;

Json runSide(const std::vector<std::string>& argv) { return trelmark::bench::runSide(argv).reply; }

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The call sequence both sides make: call i alternates between the VPC
// filter and one table by id.
Json callParams(int i, const std::string& vpc, const std::string& rtb) {
  if (i % 2 == 0) return Json{{"Filters", Json::array({{{"Name", "vpc-id"}, {"Values", {vpc}}}})}};
  return Json{{"RouteTableIds", {rtb}}};
}

int worker(int calls, const std::string& vpc, const std::string& rtb) {
  double wall0 = wallSeconds();
  auto ec2 = trelmark::aws::AwsSession::fromDefaultChain().client("ec2");
  ec2->call("DescribeRouteTables", callParams(0, vpc, rtb));
  double startupCpu = cpuSeconds(), startupWall = wallSeconds() - wall0;
  double wall1 = wallSeconds();
  for (int i = 1; i < calls; ++i) ec2->call("DescribeRouteTables", callParams(i, vpc, rtb));
  Json out = {{"startup_cpu", startupCpu},
              {"startup_wall", startupWall},
              {"call_cpu", (cpuSeconds() - startupCpu) / (calls - 1)},
              {"call_wall", (wallSeconds() - wall1) / (calls - 1)}};
  std::cout << out.dump() << std::endl;
  return 0;
}

// Records the requests the client sends, then hands them to the real transport.
class Recorder : public trelmark::aws::HttpTransport {
 public:
  explicit Recorder(trelmark::aws::HttpTransport& real) : real_(real) {}
  trelmark::aws::HttpResponse send(const trelmark::aws::HttpRequest& r) override {
    sent.push_back(r);
    return real_.send(r);
  }
  std::vector<trelmark::aws::HttpRequest> sent;

 private:
  trelmark::aws::HttpTransport& real_;
};

// The same call sequence, signed once by the client, then sent again through
// the transport alone; a signature stays valid for minutes.
int transportWorker(int calls, const std::string& vpc, const std::string& rtb) {
  trelmark::aws::HttpTransport& real = trelmark::aws::transport();
  auto recorder = std::make_shared<Recorder>(real);
  trelmark::aws::setTransportForTests(recorder);
  auto ec2 = trelmark::aws::AwsSession::fromDefaultChain().client("ec2");
  ec2->call("DescribeRouteTables", callParams(0, vpc, rtb));
  ec2->call("DescribeRouteTables", callParams(1, vpc, rtb));
  trelmark::aws::setTransportForTests(nullptr);
  double cpu0 = cpuSeconds(), wall0 = wallSeconds();
  for (int i = 1; i < calls; ++i) {
    int status = real.send(recorder->sent[static_cast<size_t>(i % 2)]).status;
    if (status != 200) throw std::runtime_error("transport worker: status " + std::to_string(status));
  }
  Json out = {{"call_cpu", (cpuSeconds() - cpu0) / (calls - 1)}, {"call_wall", (wallSeconds() - wall0) / (calls - 1)}};
  std::cout << out.dump() << std::endl;
  return 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int intOption(int& i, int argc, char** argv) {
  if (i + 1 >= argc) throw std::runtime_error(std::string(argv[i]) + " needs a number");
  return std::max(2, std::atoi(argv[++i]));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 5 && std::strcmp(argv[1], "--worker") == 0)
      return worker(std::max(2, std::atoi(argv[2])), argv[3], argv[4]);
    if (argc == 5 && std::strcmp(argv[1], "--transport-worker") == 0)
      return transportWorker(std::max(2, std::atoi(argv[2])), argv[3], argv[4]);
    int calls = 200, runs = 3, tables = 20;
    std::string saveReply;
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "--calls") == 0)
        calls = intOption(i, argc, argv);
      else if (std::strcmp(argv[i], "--runs") == 0)
        runs = intOption(i, argc, argv);
      else if (std::strcmp(argv[i], "--tables") == 0)
        tables = intOption(i, argc, argv);
      else if (std::strcmp(argv[i], "--save-reply") == 0 && i + 1 < argc)
        saveReply = argv[++i];
      else
        throw std::runtime_error("usage: aws_bench [--calls N] [--runs R] [--tables T] [--save-reply FILE]");
    }

    auto& moto = trelmark::testing::MotoServer::instance();
    // Full pages, as AWS answers most listings: the peer's one-item pages
    // would measure its paging, not the client.
    moto.setPageSize("*", 0);
    auto ec2 = trelmark::testing::motoClient("ec2");
    const std::string vpc = ec2->call("CreateVpc", {{"CidrBlock", "10.30.0.0/16"}})["Vpc"]["VpcId"];
    const std::string igw = ec2->call("CreateInternetGateway")["InternetGateway"]["InternetGatewayId"];
    std::string rtb;
    for (int t = 0; t < tables; ++t) {
      rtb = ec2->call("CreateRouteTable", {{"VpcId", vpc}})["RouteTable"]["RouteTableId"];
      for (int r = 0; r < 4; ++r)
        ec2->call("CreateRoute", {{"RouteTableId", rtb},
                                  {"DestinationCidrBlock", "172." + std::to_string(16 + r) + ".0.0/16"},
                                  {"GatewayId", igw}});
    }

    if (!saveReply.empty()) {
      trelmark::aws::HttpTransport& real = trelmark::aws::transport();
      auto recorder = std::make_shared<Recorder>(real);
      trelmark::aws::setTransportForTests(recorder);
      auto client = trelmark::aws::AwsSession::fromDefaultChain().client("ec2");
      client->call("DescribeRouteTables", callParams(0, vpc, rtb));
      trelmark::aws::setTransportForTests(nullptr);
      trelmark::writeFileAtomic(saveReply, real.send(recorder->sent.front()).body);
      return 0;
    }

    const std::string self = ::realpath("/proc/self/exe", nullptr);
    const std::vector<std::string> ours = {self, "--worker", std::to_string(calls), vpc, rtb};
    const std::vector<std::string> bare = {self, "--transport-worker", std::to_string(calls), vpc, rtb};
    const std::vector<std::string> theirs = {TM_PYTHON, std::string(TM_SOURCE_DIR) + "/bench/boto3_bench.py",
                                             std::to_string(calls), vpc, rtb};
    std::vector<double> oStart, oCall, bStart, bCall, oWall, bWall, tCall, tWall;
    for (int r = 0; r < runs; ++r) {
      Json o = runSide(ours), b = runSide(theirs), t = runSide(bare);
      oStart.push_back(o["startup_cpu"]), oCall.push_back(o["call_cpu"]), oWall.push_back(o["call_wall"]);
      bStart.push_back(b["startup_cpu"]), bCall.push_back(b["call_cpu"]), bWall.push_back(b["call_wall"]);
      tCall.push_back(t["call_cpu"]), tWall.push_back(t["call_wall"]);
    }
    auto ms = [](double s) {
      char t[32];
      std::snprintf(t, sizeof t, "%10.3f ms", s * 1000);
      return std::string(t);
    };
    auto ratio = [](double a, double b) {
      char t[32];
      std::snprintf(t, sizeof t, "%13.3f", b > 0 ? a / b : 0.0);
      return std::string(t);
    };
    std::cout << "DescribeRouteTables x" << calls << " against moto at " << moto.endpoint() << " (" << tables
              << " route tables), median of " << runs << " runs\n"
              << "               start-up CPU   CPU per call  wall per call\n"
              << "our layer   " << ms(median(oStart)) << "  " << ms(median(oCall)) << "  " << ms(median(oWall)) << "\n"
              << "boto3       " << ms(median(bStart)) << "  " << ms(median(bCall)) << "  " << ms(median(bWall)) << "\n"
              << "ours/boto3  " << ratio(median(oStart), median(bStart)) << "  " << ratio(median(oCall), median(bCall))
              << "  " << ratio(median(oWall), median(bWall)) << "\n"
              << "transport alone (the same signed requests, no parsing):\n"
              << "                             " << ms(median(tCall)) << "  " << ms(median(tWall)) << "\n"
              << "transport/boto3             " << ratio(median(tCall), median(bCall)) << "\n"
              << "goal: CPU ratios at most 0.100\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "aws_bench: " << e.what() << "\n";
    return 1;
  }
}
