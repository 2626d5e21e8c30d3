#pragma once
// An EC2 client that answers from handlers and records every call, for the
// request shapes that moto cannot show (each page's request, absent parameters).
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "aws/client.h"

namespace trelmark::testing {

class FakeEc2 : public aws::AwsClient {
 public:
  FakeEc2() : aws::AwsClient("ec2", "us-east-1", aws::AwsCredentials{}) {}

  Json call(const std::string& operation, const Json& params) const override {
    calls.emplace_back(operation, params);
    auto it = handlers.find(operation);
    if (it == handlers.end()) throw aws::AwsError("UnexpectedCall", operation);
    return it->second(params);
  }

  void on(const std::string& operation, Json reply) {
    handlers[operation] = [reply](const Json&) { return reply; };
  }

  std::vector<std::string> operations() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.first);
    return out;
  }

  std::map<std::string, std::function<Json(const Json&)>> handlers;
  mutable std::vector<std::pair<std::string, Json>> calls;
};

}  // namespace trelmark::testing
