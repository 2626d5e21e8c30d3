/*
 * Refreshes temporary keys on use. current() holds the source's mutex for the whole check and
 * refresh, so clients sharing one source run at most one refresh at a time. Keys with more than
 * fifteen minutes left, or with no expiry or no refresh function, are returned as they are. A
 * failed refresh is only logged while more than ten minutes remain; after that it becomes a
 * CredentialRefreshError.
 */
#include "aws/credentials.h"

#include <ctime>

#include "aws/error.h"
#include "package/logging.h"

namespace trelmark::aws {

namespace {

constexpr std::int64_t kAdvisorySeconds = 15 * 60;
constexpr std::int64_t kMandatorySeconds = 10 * 60;

}  // namespace

CredentialSource::CredentialSource(AwsCredentials fixed) : credentials_(std::move(fixed)) {}

CredentialSource::CredentialSource(AwsCredentials first, Refresh refresh, std::string origin)
    : credentials_(std::move(first)), refresh_(std::move(refresh)), origin_(std::move(origin)) {}

AwsCredentials CredentialSource::current() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Fixed keys and keys without an expiry are never refreshed.
  if (!refresh_ || !credentials_.expiry) return credentials_;
  const std::int64_t left = *credentials_.expiry - static_cast<std::int64_t>(std::time(nullptr));
  // With an expiry 1000 s ahead, 1000 > 900 and the held keys are returned; at 700 s left a
  // refresh is tried.
  if (left > kAdvisorySeconds) return credentials_;
  auto& log = logging::getLogger("trelmark.aws.credentials");
  log.debug("refreshing the temporary credentials of " + origin_ + " (" + std::to_string(left) + " s left)");
  try {
    AwsCredentials fresh = refresh_();
    // A reply lacking either key counts as a failed refresh and takes the same path as a thrown
    // error.
    if (fresh.access_key_id.empty() || fresh.secret_access_key.empty())
      throw AwsError("InvalidReply", "the refresh gave no keys");
    credentials_ = std::move(fresh);
  } catch (const std::exception& e) {
    // A refresh that fails at 700 s left logs a warning and keeps the old keys; at 500 s left it
    // throws.
    if (left > kMandatorySeconds) {
      log.warning("refreshing the temporary credentials of " + origin_ + " failed; the current ones serve for " +
                  std::to_string(left) + " s more: " + e.what());
      return credentials_;
    }
    // At zero or fewer seconds left, the text says the keys have expired instead of giving a
    // count.
    throw AwsError("CredentialRefreshError",
                   "The temporary credentials of " + origin_ +
                       (left > 0 ? " expire in " + std::to_string(left) + " s" : " have expired") +
                       " and could not be refreshed: " + e.what());
  }
  return credentials_;
}

}  // namespace trelmark::aws
