// The real programs against hostile stand-ins on loopback: a reply nested too
// deep, a body too large, a refusal that quotes the password across the cut
// of a message. Each ends the program with a clear error and status 1 (no
// signal), in bounded memory, and no part of the password shows anywhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "emulators/controller_certificates.h"
#include "package/reply_limits.h"
#include "programs/run_program.h"
#include "support/hostile_peer.h"
#include "support/moto.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using ::testing::HasSubstr;
using testing::HostilePeer;
using testing::HostileReply;
using ::testing::Not;
using testing::ProgramRun;

constexpr size_t kGiB = size_t{1} << 30;

void expectBoundedChildMemory() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  EXPECT_LT(usage.ru_maxrss, 512 * 1024) << "peak resident memory of a program in KiB";
}

TEST(HostilePeers, ControllerRepliesStopTheRollbackCleanly) {
  // No part may be a run of hex digits: a VPC id in the output could hold it.
  const std::string password = "Ctl-P4ss-UNIQUE-Xqz";
  const struct {
    const char* name;
    HostileReply reply;
    const char* error;
  } cases[] = {
      {"a login reply 10 000 lists deep", {200, "application/json", std::string(10000, '[')}, "nested deeper than 512"},
      {"a 1 GiB login reply", {200, "application/json", "", kGiB, true}, "larger than 64 MiB"},
      {"a 1 GiB chunked login reply", {200, "application/json", "", kGiB, false}, "larger than 64 MiB"},
      {"a refusal quoting the password across the cut",
       {502, "text/plain", std::string(194, '.') + " " + password + " is wrong\n"},
       "****"},
  };
  testing::TempDir dir;
  const testing::TestCertificates certs = testing::makeTestCertificates(dir.path());
  // The profile's account comes from the AWS test peer before the log-in.
  writeFileAtomic(dir.file("credentials"), "[default]\naws_access_key_id = testing\naws_secret_access_key = testing\n");
  auto env = testing::MotoServer::instance().environment();
  env["AWS_SHARED_CREDENTIALS_FILE"] = dir.file("credentials");
  env["TRELMARK_CONTROLLER_CA_BUNDLE"] = certs.caCert;
  // So is the VPC, which rollback looks up first.
  const std::string vpc =
      testing::motoClient("ec2")->call("CreateVpc", {{"CidrBlock", "10.0.0.0/16"}})["Vpc"]["VpcId"];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostilePeer peer(c.reply, certs.serverCert, certs.serverKey);
    ProgramRun r =
        testing::runProgram(TM_BINARY_DIR "/rollback",
                            {"--controller-ip", peer.address(), "--controller-user", "admin", "--controller-password",
                             password, "--profile", "default", "--region", "us-east-1", "--vpc", vpc},
                            dir.path(), env);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr(c.error));
    for (const char* part : {"Ctl-", "P4ss", "UNIQUE", "Xqz"}) EXPECT_THAT(r.out + r.err, Not(HasSubstr(part)));
  }
  expectBoundedChildMemory();
}

TEST(HostilePeers, AwsRepliesEndTheCallCleanly) {
  std::string deep = "<Response>";
  for (int i = 0; i < 300000; ++i) deep += "<a>";
  for (int i = 0; i < 300000; ++i) deep += "</a>";
  deep += "</Response>";
  const struct {
    const char* name;
    HostileReply reply;
    const char* error;
  } cases[] = {
      {"an error reply 300 000 elements deep", {400, "text/xml", deep}, "nested deeper than 512"},
      {"a 1 GiB chunked reply", {200, "text/xml", "", kGiB, false}, "larger than 64 MiB"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostilePeer peer(c.reply);
    ProgramRun r = testing::runProgram(TM_BINARY_DIR "/awscall", {"ec2", "DescribeVpcs"}, dir.path(),
                                       {{"AWS_ENDPOINT_URL", "http://" + peer.address()},
                                        {"AWS_ACCESS_KEY_ID", "AKIDTEST"},
                                        {"AWS_SECRET_ACCESS_KEY", "SECRET"},
                                        {"AWS_DEFAULT_REGION", "us-east-1"},
                                        {"AWS_CONFIG_FILE", dir.file("none")},
                                        {"AWS_SHARED_CREDENTIALS_FILE", dir.file("none")}});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr(c.error));
  }
  expectBoundedChildMemory();
}

}  // namespace
}  // namespace trelmark
