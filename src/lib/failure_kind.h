#pragma once
// Tells the failures that end a command apart, for the one place that names
// the way on: a passing one (throttling, a 5xx, a dropped or cut connection,
// a wait run out) goes away by itself, so the rerun alone is the way on; a
// lasting one (the same request would be refused again: missing or refused
// credentials, a login refused, a 4xx other than throttling, a refusal of
// the controller, a setting that cannot work) first names what to mend, in
// the words of the command that failed (a mode's configuration keys, the
// direct road's options).
#include <exception>
#include <string>

namespace trelmark::failure_kind {

// How a command names what the operator sets.
struct Words {
  // The AWS set-up as the command takes it: "--profile and its credentials,
  // --region, the endpoint".
  std::string awsSetUp;
  // Where the region is set: "--region", "vpc.region".
  std::string region;
  // Where the controller login is set: "--controller-user and the password".
  std::string controllerLogin;
  // Where the credentials' role is set: "--profile", "vpc.role_name".
  std::string role;
};

// "" for a passing failure; for a lasting one what to mend, as the start of
// the way on: "<mend>, then " (a Lasting failure's own mend; "wait for it to
// end, then " where another run holds what this one needs; a throttled or
// 5xx AWS request, a connection that failed, a wait that ran out and every
// failure of no known kind pass).
std::string mendBeforeRerun(const std::exception& e, const Words& words);

}  // namespace trelmark::failure_kind
