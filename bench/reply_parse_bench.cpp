// reply_parse_bench [--times N | --print] [--call | --paginate] [REPLY_FILE]
// Parses one recorded EC2 reply N times in-process, as a call does once its
// bytes are in (XML, depth check, the reply's JSON and its freeing), and
// prints the user-space instructions and CPU per parse. Instructions are what
// a loaded machine does not move; CPU is shown beside them. The default reply
// is DescribeRouteTables of 20 tables as the AWS test peer gives it
// (`aws_bench --save-reply FILE` records a new one). --print prints the
// parsed reply instead, to compare a change's output with the one before it.
// --call times the whole client call instead (parameters checked, request
// built and signed, reply parsed and freed) on a transport that hands back
// the recorded reply: the layer's own part of a call, without the network
// (the canned reply's copy, about 70 000 instructions, counted in).
// --paginate makes the call through the paging helper, as the tool's
// listings do (the recorded reply is one page).
// Run by hand.
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "aws/client.h"
#include "aws/http.h"
#include "aws/model.h"
#include "aws/protocol.h"
#include "bench_process.h"
#include "package/files.h"

namespace {

// A counter of this process's user-space instructions; -1 where the kernel
// does not allow one.
int instructionCounter() {
  perf_event_attr a{};
  a.type = PERF_TYPE_HARDWARE;
  a.size = sizeof a;
  a.config = PERF_COUNT_HW_INSTRUCTIONS;
  a.disabled = 1;
  a.exclude_kernel = 1;
  a.exclude_hv = 1;
  return static_cast<int>(::syscall(SYS_perf_event_open, &a, 0, -1, -1, 0));
}

long long readCounter(int fd) {
  long long n = 0;
  if (fd < 0 || ::read(fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) return -1;
  return n;
}

class CannedTransport : public trelmark::aws::HttpTransport {
 public:
  explicit CannedTransport(trelmark::aws::HttpResponse reply) : reply_(std::move(reply)) {}
  trelmark::aws::HttpResponse send(const trelmark::aws::HttpRequest&) override { return reply_; }

 private:
  trelmark::aws::HttpResponse reply_;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    int times = 2000;
    bool print = false, call = false, paginate = false;
    std::string file = std::string(TM_SOURCE_DIR) + "/bench/describe_route_tables_20.xml";
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "--times") == 0 && i + 1 < argc)
        times = std::max(1, std::atoi(argv[++i]));
      else if (std::strcmp(argv[i], "--print") == 0)
        print = true;
      else if (std::strcmp(argv[i], "--call") == 0)
        call = true;
      else if (std::strcmp(argv[i], "--paginate") == 0)
        call = paginate = true;
      else if (argv[i][0] != '-')
        file = argv[i];
      else
        throw std::runtime_error("usage: reply_parse_bench [--times N | --print] [--call | --paginate] [REPLY_FILE]");
    }
    const auto& model = trelmark::aws::ServiceModel::get("ec2");
    trelmark::aws::HttpResponse reply;
    reply.status = 200;
    reply.headers = {{"content-type", "text/xml"}, {"server", "Werkzeug/3.0.1 Python/3.11.2"}};
    reply.body = trelmark::readFile(file);
    trelmark::aws::setTransportForTests(std::make_shared<CannedTransport>(reply));
    trelmark::aws::AwsClient ec2("ec2", "us-east-1",
                                 trelmark::aws::AwsCredentials{"AKIDBENCH", "secret", "", std::nullopt});
    const trelmark::Json params = {{"Filters", trelmark::Json::array({{{"Name", "vpc-id"}, {"Values", {"vpc-1"}}}})}};
    auto once = [&] {
      if (paginate) return ec2.paginate("DescribeRouteTables", params, "RouteTables");
      return call ? ec2.call("DescribeRouteTables", params)
                  : trelmark::aws::parseResponse(model, "DescribeRouteTables", reply, 0);
    };
    trelmark::Json first = once();
    if (print) {
      std::cout << first.dump(1) << "\n";
      return 0;
    }
    size_t members = first.size();

    int counter = instructionCounter();
    if (counter >= 0) ::ioctl(counter, PERF_EVENT_IOC_ENABLE, 0);
    double cpu0 = trelmark::bench::cpuSeconds();
    for (int i = 0; i < times; ++i) members += once().size();
    double cpu = (trelmark::bench::cpuSeconds() - cpu0) / times;
    if (counter >= 0) ::ioctl(counter, PERF_EVENT_IOC_DISABLE, 0);
    long long instructions = readCounter(counter);

    const char* what = call ? "call" : "parse";
    std::printf("DescribeRouteTables reply of %zu bytes, %d times %s (%zu top-level members)\n", reply.body.size(),
                times, call ? "called" : "parsed", members / static_cast<size_t>(times + 1));
    if (instructions >= 0)
      std::printf("instructions per %-5s %12.0f\n", what, static_cast<double>(instructions) / times);
    else
      std::printf("instructions per %-5s   (no counter on this machine: use callgrind)\n", what);
    std::printf("CPU per %-5s          %12.3f ms\n", what, cpu * 1000);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "reply_parse_bench: " << e.what() << "\n";
    return 1;
  }
}
