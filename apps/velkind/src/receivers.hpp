// The receivers file as velkind reads it: the policy's receivers (velkin_notice_policy/receivers.hpp),
// with what the text alone does not tell checked here (webhook URLs, programs, CA files) and the
// secret files read; and the receivers in force, replaced whole when the file is read again.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velkin_notice_policy/delivery.hpp"
#include "velkin_notice_policy/policy.hpp"
#include "velkin_notice_policy/receivers.hpp"
#include "velkin_notice_policy/threads.hpp"

namespace velkind {

// The policy's words, as velkind speaks them.
using velkin_notice_policy::Command;
using velkin_notice_policy::Delivery;
using velkin_notice_policy::kPayloadVersion;
using velkin_notice_policy::Receivers;
using velkin_notice_policy::ReceiverSpec;
using velkin_notice_policy::Thread;
using velkin_notice_policy::Threads;
using velkin_notice_policy::Told;
using velkin_notice_policy::Webhook;

// The receivers of the file at `path`, or its fault: "PATH: MESSAGE at line L column C" (or the
// file's, or a secret file's, I/O error).
[[nodiscard]] std::expected<Receivers, std::string> load_receivers(const std::string& path);

// The receivers in force, replaced whole when the file is read again (SIGHUP). Each user takes
// the current ones and keeps them for as long as it needs them, on any thread.
class ReceiversInForce {
 public:
  explicit ReceiversInForce(Receivers receivers) : current_(std::make_shared<const Receivers>(std::move(receivers))) {}
  [[nodiscard]] std::shared_ptr<const Receivers> current() const {
    const std::lock_guard lock(mutex_);
    return current_;
  }
  // Puts `receivers` in force; what changed, for the log: names added, removed and changed.
  struct Changes {
    std::vector<std::string> added, removed, changed;
    bool routes = false;  // the routes or the default changed
  };
  Changes replace(Receivers receivers);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Receivers> current_;
};

}  // namespace velkind
