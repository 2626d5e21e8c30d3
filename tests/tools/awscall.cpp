// awscall SERVICE OPERATION ['JSON'] [--download FILE]
// Prints the JSON reply of one AWS call made through the project's AWS layer
// with the default credential chain and region. --download writes a GetObject
// content to FILE. An AWS error prints {"Code", "Message", "HTTPStatusCode", "Text"}
// and exits 1; a usage error exits 2.
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "aws/session.h"
#include "package/json_text.h"

namespace {

int usage() {
  std::cerr << "usage: awscall SERVICE OPERATION ['JSON'] [--download FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  std::string download;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--download") == 0) {
      if (i + 1 >= argc) return usage();
      download = argv[++i];
    } else {
      args.emplace_back(argv[i]);
    }
  }
  if (args.size() < 2 || args.size() > 3) return usage();
  trelmark::Json params = trelmark::Json::object();
  if (args.size() == 3) {
    try {
      params = trelmark::Json::parse(args[2]);
    } catch (const std::exception& e) {
      std::cerr << "awscall: parameters are not JSON: " << e.what() << "\n";
      return 2;
    }
    if (!params.is_object()) {
      std::cerr << "awscall: parameters must be a JSON object\n";
      return 2;
    }
  }
  try {
    auto client = trelmark::aws::AwsSession::fromDefaultChain().client(args[0]);
    trelmark::Json reply;
    if (!download.empty()) {
      if (args[1] != "GetObject" || !params.contains("Bucket") || !params.contains("Key")) return usage();
      reply = client->getObjectToFile(params["Bucket"].get<std::string>(), params["Key"].get<std::string>(), download);
    } else {
      reply = client->call(args[1], params);
    }
    std::cout << trelmark::dumpJson(reply, 2) << std::endl;
    return 0;
  } catch (const trelmark::aws::AwsError& e) {
    trelmark::Json error = {
        {"Code", e.code()}, {"Message", e.message()}, {"HTTPStatusCode", e.httpStatus()}, {"Text", e.what()}};
    std::cout << error.dump() << std::endl;
    std::cerr << "awscall: " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "awscall: " << e.what() << "\n";
    return 2;
  }
}
